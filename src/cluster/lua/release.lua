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
