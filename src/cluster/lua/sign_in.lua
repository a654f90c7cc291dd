set_count(app, ARGV[4], node, tonumber(ARGV[5]) or 0)
local out = {}
for i = 6, #ARGV do
  if redis.call('EXISTS', user_nodes(app, ARGV[i])) == 1 then out[#out + 1] = ARGV[i] end
end
return out
