local ch = ARGV[4]
return {redis.call('HLEN', key('subs', app, ch)), redis.call('HLEN', key('users', app, ch))}
