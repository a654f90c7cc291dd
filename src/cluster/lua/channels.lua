local users = ARGV[4] == '1'
local out = {}
for _, ch in ipairs(redis.call('SMEMBERS', channels_key(app))) do
  out[#out + 1] = ch
  out[#out + 1] = users and redis.call('HLEN', key('users', app, ch)) or 0
end
return out
