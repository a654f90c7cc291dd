-- What the scripts of signed-in users share.
local function user_nodes(a, u) return key('user-nodes', a, u) end
local function node_users(n) return P .. ':node-users:' .. n end
local function split(e)
  local l = string.match(e, '^(%d+):')
  if not l then return nil end
  return string.sub(e, #l + 2, #l + 1 + tonumber(l)), string.sub(e, #l + 2 + tonumber(l))
end
local function tell(a, u, online)
  redis.call('PUBLISH', bus, 'U' .. f(a) .. f(u) .. f('') .. f(online and 'online' or 'offline'))
end
-- Node n's sockets of user u gone: offline once no node has any.
local function drop(a, u, n)
  local k = user_nodes(a, u)
  redis.call('SREM', node_users(n), f(a) .. u)
  if redis.call('HDEL', k, n) == 1 and redis.call('HLEN', k) == 0 then tell(a, u, false) end
end
-- Node n has c sockets signed in as user u now: online at the cluster's
-- first, offline after its last.
local function set_count(a, u, n, c)
  if c <= 0 then return drop(a, u, n) end
  local k = user_nodes(a, u)
  local was = redis.call('HLEN', k)
  redis.call('HSET', k, n, c)
  redis.call('SADD', node_users(n), f(a) .. u)
  if was == 0 then tell(a, u, true) end
end
