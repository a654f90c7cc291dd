return redis.call('HKEYS', key('users', app, ARGV[4]))
