-- Lua has no JSON in its standard library: a small encoder and decoder as a script would carry.
local function encode(v, out)
    local kind = type(v)
    if kind == 'table' then
        if v[1] ~= nil or next(v) == nil then
            out[#out + 1] = '['
            for i = 1, #v do
                if i > 1 then out[#out + 1] = ',' end
                encode(v[i], out)
            end
            out[#out + 1] = ']'
        else
            out[#out + 1] = '{'
            local first = true
            for k, x in pairs(v) do
                if not first then out[#out + 1] = ',' end
                first = false
                out[#out + 1] = string.format('%q', k)
                out[#out + 1] = ':'
                encode(x, out)
            end
            out[#out + 1] = '}'
        end
    elseif kind == 'string' then
        out[#out + 1] = '"' .. v:gsub('[%c"\\]', function(c) return string.format('\\u%04x', c:byte()) end) .. '"'
    else
        out[#out + 1] = tostring(v)
    end
end

local function decode(text)
    local pos = 1
    local value
    local function skip() pos = text:find('[^ \t\r\n]', pos) or #text + 1 end
    function value()
        skip()
        local c = text:sub(pos, pos)
        if c == '[' then
            local a = {}
            pos = pos + 1
            skip()
            if text:sub(pos, pos) == ']' then pos = pos + 1 return a end
            while true do
                a[#a + 1] = value()
                skip()
                local d = text:sub(pos, pos)
                pos = pos + 1
                if d == ']' then return a end
            end
        elseif c == '{' then
            local m = {}
            pos = pos + 1
            skip()
            if text:sub(pos, pos) == '}' then pos = pos + 1 return m end
            while true do
                local k = value()
                skip()
                pos = pos + 1 -- ':'
                m[k] = value()
                skip()
                local d = text:sub(pos, pos)
                pos = pos + 1
                if d == '}' then return m end
            end
        elseif c == '"' then
            local e = text:find('"', pos + 1, true)
            local s = text:sub(pos + 1, e - 1)
            pos = e + 1
            return s
        elseif text:sub(pos, pos + 3) == 'true' then
            pos = pos + 4
            return true
        elseif text:sub(pos, pos + 4) == 'false' then
            pos = pos + 5
            return false
        else
            local s, e = text:find('^-?[%d.eE+-]+', pos)
            pos = e + 1
            return tonumber(text:sub(s, e))
        end
    end
    return value()
end

local data = {}
for i = 0, 1999 do
    data[#data + 1] = {id = i, name = 'item ' .. i, price = i * 0.25, ok = true, tags = {i, 'k' .. i}}
end
local out = {}
encode(data, out)
local text = table.concat(out)
print(#decode(text))
