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
