var a = [];
for (var i = 0; i < 100000; ++i) {
    a.push(i);
}
var t = 0;
for (var i = 0; i < 100000; ++i) {
    t += a[i];
}
print(t);
