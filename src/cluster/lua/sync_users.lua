local want = {}
for i = 4, #ARGV, 3 do want[f(ARGV[i]) .. ARGV[i + 1]] = true end
for _, e in ipairs(redis.call('SMEMBERS', node_users(node))) do
  if not want[e] then
    local a, u = split(e)
    if a then drop(a, u, node) else redis.call('SREM', node_users(node), e) end
  end
end
for i = 4, #ARGV, 3 do set_count(ARGV[i], ARGV[i + 1], node, tonumber(ARGV[i + 2]) or 0) end
return 1
