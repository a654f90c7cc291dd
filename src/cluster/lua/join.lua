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
