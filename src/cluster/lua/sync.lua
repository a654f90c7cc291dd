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
