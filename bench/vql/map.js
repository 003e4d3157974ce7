var m = {};
for (var i = 0; i < 100000; ++i) {
    m['k' + i] = i;
}
var t = 0;
for (var i = 0; i < 100000; ++i) {
    t += m['k' + i];
}
print(t);
