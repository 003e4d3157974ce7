var data = [];
for (var i = 0; i < 2000; ++i) {
    data.push({id: i, name: 'item ' + i, price: i * 0.25, ok: true, tags: [i, 'k' + i]});
}
var text = JSON.stringify(data);
print(JSON.parse(text).length);
