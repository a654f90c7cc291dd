local ch = ARGV[4]
redis.call('SET', key('cache', app, ch), ARGV[5], 'PX', ARGV[6])
redis.call('DEL', key('cache-miss', app, ch))
redis.call('PUBLISH', bus, ARGV[7])
return 1
