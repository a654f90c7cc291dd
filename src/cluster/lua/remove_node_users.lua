local dead, limit, live = ARGV[4], tonumber(ARGV[5]), ARGV[6] == '1'
if not live and redis.call('EXISTS', P .. ':heartbeat:' .. dead) == 1 then return 0 end
local nu = node_users(dead)
for _, e in ipairs(redis.call('SRANDMEMBER', nu, limit)) do
  local a, u = split(e)
  if a then drop(a, u, dead) else redis.call('SREM', nu, e) end
end
return redis.call('SCARD', nu) > 0 and 1 or 0
