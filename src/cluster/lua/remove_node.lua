local dead, limit, live = ARGV[4], tonumber(ARGV[5]), ARGV[6] == '1'
if not live and redis.call('EXISTS', P .. ':heartbeat:' .. dead) == 1 then return {0} end
local nc = node_channels(dead)
local out = {0}
for _, e in ipairs(redis.call('SPOP', nc, limit)) do
  local l = string.match(e, '^(%d+):')
  if l then
    local a = string.sub(e, #l + 2, #l + 1 + tonumber(l))
    local ch = string.sub(e, #l + 2 + tonumber(l))
    local all = redis.call('HGETALL', key('subs', a, ch))
    for i = 1, #all, 2 do
      if parse(all[i + 1]) == dead then
        local u = take(a, ch, all[i], all[i + 1], '')
        if u ~= '' then
          out[#out + 1] = a; out[#out + 1] = ch; out[#out + 1] = u; out[#out + 1] = 0
        end
      end
    end
    redis.call('HDEL', key('nodes', a, ch), dead)
    if vacate_if_empty(a, ch) == 1 then
      out[#out + 1] = a; out[#out + 1] = ch; out[#out + 1] = ''; out[#out + 1] = 1
    end
  end
end
if redis.call('SCARD', nc) == 0 then
  redis.call('SREM', P .. ':nodes', dead)
else
  out[1] = 1
end
return out
