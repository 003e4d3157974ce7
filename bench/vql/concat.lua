-- A Lua string is immutable: `s = s .. 'x'` is what a script writes.
local s = ''
for i = 1, 100000 do
    s = s .. 'x'
end
print(#s)
