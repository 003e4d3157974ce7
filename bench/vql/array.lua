local a = {}
for i = 0, 99999 do
    a[#a + 1] = i
end
local t = 0
for i = 1, #a do
    t = t + a[i]
end
print(t)
