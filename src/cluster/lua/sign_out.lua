set_count(app, ARGV[4], node, tonumber(ARGV[5]) or 0)
return 1
