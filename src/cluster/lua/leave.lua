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
