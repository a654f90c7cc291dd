local ch = ARGV[4]
local n = redis.call('HLEN', key('subs', app, ch))
local told = redis.call('GET', key('count-told', app, ch))
if told == tostring(n) then return {0, n, 0} end
return tell_count({}, app, ch, ARGV[5], ARGV[6])
