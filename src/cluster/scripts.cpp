#include "cluster/scripts.hpp"

#include <string>

namespace tarvic::cluster {

namespace {

// What every script shares.
constexpr std::string_view kPrelude = R"lua(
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
)lua";

constexpr std::string_view kJoin = R"lua(
local ch, sock, presence, user = ARGV[4], ARGV[5], ARGV[6] == '1', ARGV[7]
local subs = key('subs', app, ch)
local before = redis.call('HGET', subs, sock)
if not presence then
  if before then return {0, 0, 0, '', 0, 0, 0, 0} end
  local occupied = redis.call('HLEN', subs) == 0 and 1 or 0
  put(app, ch, sock, node)
  local out = tell_count({occupied, 0, 0, '', 0}, app, ch, ARGV[11], ARGV[12])
  out[#out + 1] = occupied == 1 and unhold(app, ch) or 0
  out[#out + 1] = 0
  out[#out + 1] = 0
  return out
end
-- The member limit (ARGV[10], 0: none): a user who is not a member yet is
-- refused, and nothing changes, when the channel has that many users once
-- the socket has left as another user whose last socket it is.
local most = tonumber(ARGV[10]) or 0
local users_key = key('users', app, ch)
if most > 0 and redis.call('HEXISTS', users_key, user) == 0 then
  local users = redis.call('HLEN', users_key)
  if before then
    local _, _, buser = parse(before)
    if buser and tonumber(redis.call('HGET', users_key, buser) or '0') == 1 then users = users - 1 end
  end
  if users >= most then return {0, 0, 0, '', 0, 0, 0, 1} end
end
local occupied, added, replaced, old, seq = 0, 0, 0, '', 0
local same = false
if before then
  local _, bseq, buser = parse(before)
  if buser == user then
    -- The same member again: its info as sent now, its place kept.
    same = true
    redis.call('HSET', subs, sock, entry(node, bseq, user, ARGV[8]))
  else
    old = take(app, ch, sock, before, sock)
    if old ~= '' then replaced = 1 end
  end
else
  occupied = redis.call('HLEN', subs) == 0 and 1 or 0
end
if not same then added, seq = put(app, ch, sock, node, user, ARGV[8], ARGV[9]) end
if added == 0 then
  -- Told nobody: the joining node still learns where the bus stands.
  seq = next_sequence()
  redis.call('PUBLISH', bus, 'S' .. f(tostring(seq)) .. f(app) .. f(ch) .. f('') .. f(''))
end
local best = {}
local all = redis.call('HGETALL', subs)
for i = 1, #all, 2 do
  local _, s, u, info = parse(all[i + 1])
  if u and (not best[u] or s < best[u][1]) then best[u] = {s, info} end
end
local out = {occupied, added, replaced, old, seq}
for u, b in pairs(best) do
  out[#out + 1] = u
  out[#out + 1] = b[2]
end
-- Then whether the join took out a held channel_vacated, member_removed,
-- and last the member limit's refusal.
out[#out + 1] = occupied == 1 and unhold(app, ch) or 0
out[#out + 1] = added == 1 and unhold(app, ch, user) or 0
out[#out + 1] = 0
return out
)lua";

constexpr std::string_view kLeave = R"lua(
local ch, sock = ARGV[4], ARGV[5]
local before = redis.call('HGET', key('subs', app, ch), sock)
if not before then return {0, 0, ''} end
local removed = take(app, ch, sock, before, '')
local out = {removed ~= '' and 1 or 0, vacate_if_empty(app, ch), removed}
-- ARGV[6]: a token to hold the removals under, or ''.
local hold = ARGV[6] or ''
if hold ~= '' and out[2] == 1 then redis.call('SET', held_key(app, ch), hold, 'PX', HELD_PX) end
if hold ~= '' and removed ~= '' then redis.call('SET', held_key(app, ch, removed), hold, 'PX', HELD_PX) end
-- ARGV[7], ARGV[8]: the subscription count message's head and tail.
return tell_count(out, app, ch, ARGV[7], ARGV[8])
)lua";

constexpr std::string_view kRemoveNode = R"lua(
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
)lua";

constexpr std::string_view kSync = R"lua(
local ch, presence = ARGV[4], ARGV[5] == '1'
local width = presence and 4 or 1
local subs = key('subs', app, ch)
local want = {}
for i = 6, #ARGV, width do want[ARGV[i]] = true end
local had = redis.call('HLEN', subs)
local present, removed, added = {}, {}, {}
local all = redis.call('HGETALL', subs)
for i = 1, #all, 2 do
  present[all[i]] = true
  if parse(all[i + 1]) == node and not want[all[i]] then
    local u = take(app, ch, all[i], all[i + 1], '')
    if u ~= '' then removed[#removed + 1] = u end
  end
end
for i = 6, #ARGV, width do
  if not present[ARGV[i]] then
    if presence then
      local a = put(app, ch, ARGV[i], node, ARGV[i + 1], ARGV[i + 2], ARGV[i + 3])
      -- A user back takes out its held member_removed, as a join does.
      if a == 1 and unhold(app, ch, ARGV[i + 1]) == 0 then added[#added + 1] = ARGV[i + 1] end
    else
      put(app, ch, ARGV[i], node)
    end
  end
end
local now = redis.call('HLEN', subs)
local vacated = 0
if now == 0 then
  vacate_if_empty(app, ch)
  if had > 0 then vacated = 1 end
end
local occupied = (had == 0 and now > 0) and 1 or 0
-- The same for a held channel_vacated: neither webhook goes out.
if occupied == 1 and unhold(app, ch) == 1 then occupied = 0 end
local out = {occupied, vacated, #added}
for _, u in ipairs(added) do out[#out + 1] = u end
for _, u in ipairs(removed) do out[#out + 1] = u end
return out
)lua";

constexpr std::string_view kChannels = R"lua(
local users = ARGV[4] == '1'
local out = {}
for _, ch in ipairs(redis.call('SMEMBERS', channels_key(app))) do
  out[#out + 1] = ch
  out[#out + 1] = users and redis.call('HLEN', key('users', app, ch)) or 0
end
return out
)lua";

constexpr std::string_view kCounts = R"lua(
local ch = ARGV[4]
return {redis.call('HLEN', key('subs', app, ch)), redis.call('HLEN', key('users', app, ch))}
)lua";

constexpr std::string_view kUsers = R"lua(
return redis.call('HKEYS', key('users', app, ARGV[4]))
)lua";

constexpr std::string_view kRelease = R"lua(
local ch, vacated, u, token = ARGV[4], ARGV[5] == '1', ARGV[6], ARGV[7]
local k = vacated and held_key(app, ch) or held_key(app, ch, u)
local v = redis.call('GET', k)
-- No key: Redis lost the hold (emptied meanwhile). The removal goes out
-- unless the channel (the user) is there again, written back or joined.
if not v then
  redis.call('SET', k, '', 'PX', HELD_PX)
  if vacated and redis.call('HLEN', key('subs', app, ch)) > 0 then return 0 end
  if not vacated and redis.call('HEXISTS', key('users', app, ch), u) == 1 then return 0 end
  return 1
end
if v ~= token then return 0 end
redis.call('SET', k, '', 'KEEPTTL')
return 1
)lua";

constexpr std::string_view kCachePublish = R"lua(
local ch = ARGV[4]
redis.call('SET', key('cache', app, ch), ARGV[5], 'PX', ARGV[6])
redis.call('DEL', key('cache-miss', app, ch))
redis.call('PUBLISH', bus, ARGV[7])
return 1
)lua";

constexpr std::string_view kCacheLookup = R"lua(
local ch, subscribing = ARGV[4], ARGV[5] == '1'
local k = key('cache', app, ch)
local message, ttl, first, seq = redis.call('GET', k), 0, 0, 0
if message then
  ttl = redis.call('PTTL', k)
else
  message = ''
  if subscribing and redis.call('SET', key('cache-miss', app, ch), '1', 'NX', 'PX', ARGV[6]) then first = 1 end
end
if subscribing then
  -- The subscriber's node waits for this on the bus: every event published
  -- before the look has then been handed to it.
  seq = next_sequence()
  redis.call('PUBLISH', bus, 'S' .. f(tostring(seq)) .. f(app) .. f(ch) .. f('') .. f(''))
end
return {message, ttl, first, seq}
)lua";

// What the scripts of signed-in users share.
constexpr std::string_view kUserHelpers = R"lua(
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
)lua";

constexpr std::string_view kSignIn = R"lua(
set_count(app, ARGV[4], node, tonumber(ARGV[5]) or 0)
local out = {}
for i = 6, #ARGV do
  if redis.call('EXISTS', user_nodes(app, ARGV[i])) == 1 then out[#out + 1] = ARGV[i] end
end
return out
)lua";

constexpr std::string_view kSignOut = R"lua(
set_count(app, ARGV[4], node, tonumber(ARGV[5]) or 0)
return 1
)lua";

constexpr std::string_view kRemoveNodeUsers = R"lua(
local dead, limit, live = ARGV[4], tonumber(ARGV[5]), ARGV[6] == '1'
if not live and redis.call('EXISTS', P .. ':heartbeat:' .. dead) == 1 then return 0 end
local nu = node_users(dead)
for _, e in ipairs(redis.call('SRANDMEMBER', nu, limit)) do
  local a, u = split(e)
  if a then drop(a, u, dead) else redis.call('SREM', nu, e) end
end
return redis.call('SCARD', nu) > 0 and 1 or 0
)lua";

constexpr std::string_view kSyncUsers = R"lua(
local want = {}
for i = 4, #ARGV, 3 do want[f(ARGV[i]) .. ARGV[i + 1]] = true end
for _, e in ipairs(redis.call('SMEMBERS', node_users(node))) do
  if not want[e] then
    local a, u = split(e)
    if a then drop(a, u, node) else redis.call('SREM', node_users(node), e) end
  end
end
for i = 4, #ARGV, 3 do set_count(ARGV[i], ARGV[i + 1], node, tonumber(ARGV[i + 2]) or 0) end
return 1
)lua";

constexpr std::string_view kCount = R"lua(
local ch = ARGV[4]
local n = redis.call('HLEN', key('subs', app, ch))
local told = redis.call('GET', key('count-told', app, ch))
if told == tostring(n) then return {0, n, 0} end
return tell_count({}, app, ch, ARGV[5], ARGV[6])
)lua";

std::string Whole(std::string_view body) { return std::string(kPrelude) + std::string(body); }

std::string Users(std::string_view body) { return Whole(std::string(kUserHelpers) + std::string(body)); }

}  // namespace

std::string_view ScriptText(Script script) {
  static const std::string texts[] = {Whole(kJoin),     Whole(kLeave),  Whole(kRemoveNode), Whole(kSync),
                                      Whole(kChannels), Whole(kCounts), Whole(kUsers), Whole(kRelease),
                                      Whole(kCachePublish), Whole(kCacheLookup),
                                      Users(kSignIn),   Users(kSignOut), Users(kRemoveNodeUsers),
                                      Users(kSyncUsers), Whole(kCount)};
  return texts[static_cast<int>(script)];
}

}  // namespace tarvic::cluster
