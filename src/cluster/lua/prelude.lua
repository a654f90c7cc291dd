-- What every script shares.
local P, node, app = ARGV[1], ARGV[2], ARGV[3]
local bus = P .. ':bus'
local function f(x) return #x .. ':' .. x end
local function key(kind, a, ch) return P .. ':' .. kind .. ':' .. f(a) .. ':' .. ch end
local function channels_key(a) return P .. ':channels:' .. f(a) end
local function node_channels(n) return P .. ':node-channels:' .. n end
local function next_sequence() return redis.call('INCR', P .. ':sequence') end

-- A socket's entry: its node; on a presence channel also its join sequence,
-- its user ID and its encoded user info.
local function entry(n, seq, u, info) return n .. '\n' .. seq .. '\n' .. #u .. '\n' .. u .. info end
local function parse(v)
  local n, s, l = string.match(v, '^([^\n]*)\n(%d+)\n(%d+)\n')
  if not n then return v, nil, nil, nil end
  local h = #n + #s + #l + 3
  local len = tonumber(l)
  return n, tonumber(s), string.sub(v, h + 1, h + len), string.sub(v, h + len + 1)
end

-- Takes a socket (entry v) out of a channel; returns the user whose last
-- socket it was, or ''. The member_removed message goes on the bus.
local function take(a, ch, sock, v, except)
  redis.call('HDEL', key('subs', a, ch), sock)
  local n, _, u = parse(v)
  local nodes = key('nodes', a, ch)
  if redis.call('HINCRBY', nodes, n, -1) <= 0 then
    redis.call('HDEL', nodes, n)
    redis.call('SREM', node_channels(n), f(a) .. ch)
  end
  if not u then return '' end
  local users = key('users', a, ch)
  if redis.call('HINCRBY', users, u, -1) > 0 then return '' end
  redis.call('HDEL', users, u)
  redis.call('PUBLISH', bus, 'R' .. f(tostring(next_sequence())) .. f(a) .. f(ch) .. f(except) .. f(u))
  return u
end

-- Puts a socket that is not in the channel into it; returns whether it is
-- the user's first socket, and the join's sequence (presence). The
-- member_added message goes on the bus.
local function put(a, ch, sock, n, u, info, data)
  local subs = key('subs', a, ch)
  if redis.call('HLEN', subs) == 0 then redis.call('SADD', channels_key(a), ch) end
  if redis.call('HINCRBY', key('nodes', a, ch), n, 1) == 1 then
    redis.call('SADD', node_channels(n), f(a) .. ch)
  end
  if not u then
    redis.call('HSET', subs, sock, n)
    return 0, 0
  end
  local seq = next_sequence()
  redis.call('HSET', subs, sock, entry(n, seq, u, info))
  if redis.call('HINCRBY', key('users', a, ch), u, 1) ~= 1 then return 0, seq end
  redis.call('PUBLISH', bus, 'A' .. f(tostring(seq)) .. f(a) .. f(ch) .. f(sock) .. f(data))
  return 1, seq
end

-- A channel left without sockets is not occupied any more.
local function vacate_if_empty(a, ch)
  if redis.call('HLEN', key('subs', a, ch)) > 0 then return 0 end
  redis.call('DEL', key('nodes', a, ch), key('users', a, ch))
  redis.call('DEL', key('count-told', a, ch))
  redis.call('SREM', channels_key(a), ch)
  return 1
end

-- Removals held for a return (delay_removals): a key per held
-- channel_vacated and member_removed, holding the token of the leave that
-- holds it. The holding node sends the webhook at the end of the delay if
-- its token is still there; a join that brings the channel (the user) back
-- first takes the hold out, and neither webhook is sent. A hold taken out
-- (by a return or by its release) stays as an empty value, so that a
-- release finding no key at all knows Redis lost it and sends the removal.
-- The keys outlive the 3 s delay by a margin, and then go by themselves.
local HELD_PX = 13000
local function held_key(a, ch, u)
  if u == nil then return key('held-vacated', a, ch) end
  return key('held-member', a, f(ch)) .. u
end
local function unhold(a, ch, u)
  local k = held_key(a, ch, u)
  local v = redis.call('GET', k)
  if not v or v == '' then return 0 end
  redis.call('SET', k, '', 'KEEPTTL')
  return 1
end
-- Subscription counting: the channel's count after a change goes on the bus
-- as an event (head .. count .. tail, to every subscriber on every node),
-- unless the channel has more than 100 subscriptions and told a count less
-- than 5 s ago (the gate). Appends to `out` whether it was told, the count,
-- and the milliseconds after which to check again (0: no need); without a
-- `head` (counting is off: empty or not given) 0, 0, 0.
local function tell_count(out, a, ch, head, tail)
  local told, n, wait = 0, 0, 0
  if head and head ~= '' then
    n = redis.call('HLEN', key('subs', a, ch))
    local gate = key('count-gate', a, ch)
    if n > 100 and not redis.call('SET', gate, '1', 'PX', 5000, 'NX') then
      wait = math.max(1, redis.call('PTTL', gate))
    else
      told = 1
      if n > 0 then
        redis.call('SET', key('count-told', a, ch), n)
        redis.call('PUBLISH', bus, 'E' .. f(a) .. f(ch) .. f('') .. f(head .. n .. tail))
      else
        -- Nobody to tell; the 0 is kept a while, the channel being gone.
        redis.call('SET', key('count-told', a, ch), 0, 'PX', 60000)
      end
    end
  end
  out[#out + 1] = told
  out[#out + 1] = n
  out[#out + 1] = wait
  return out
end
