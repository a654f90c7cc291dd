'use strict';
// The cluster without Redis, or one node without it: Redis killed and
// started again empty (the nodes serve their own sockets meanwhile and write
// their state again once it is back), and one node cut off alone, past the
// node timeout (the others take it for dead, and it is announced again when
// it is back) and briefly (what changed meanwhile is announced once); a
// Redis that refuses the node's credentials; and when a node tells the
// service manager it is ready, with Redis and without it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {
  HEARTBEAT_SECONDS, TAKEOVER_MS, SETTLE_MS, sleep, eventually, startCluster, clusterTest, Redis, get,
} = require('./lib/cluster');
const { start, refusingPort } = require('./lib/server');
const { notifyListener, notifySkip } = require('./lib/notify');

const users = async (node, channel) => (await node.query(`/channels/${channel}/users`)).users.map((u) => u.id).sort();
const channels = async (node) => Object.keys((await node.query('/channels')).channels);
const subscriptions = async (node, channel) => (await node.query(`/channels/${channel}`, { info: 'subscription_count' })).subscription_count ?? 0;
const members = (peer, event) => peer.of(`pusher_internal:${event}`).map((m) => m.payload.user_id);

clusterTest('Redis killed mid-run: the nodes serve their own sockets, then write their state again', async (t) => {
  const cl = await startCluster(t, { ids: ['a', 'b'] });
  const [a, b] = cl.list;
  const pa = await cl.connect(a);
  const pb = await cl.connect(b);
  for (const [p, user] of [[pa, 'ua'], [pb, 'ub']]) {
    await p.join('news');
    await p.join('presence-r', { userId: user });
  }
  await eventually(async () => (await users(a, 'presence-r')).length === 2, { what: 'two users' });

  await cl.redis.kill();
  for (const n of cl.list) await eventually(async () => (await n.clusterUp()) === 0, { what: `tarvic_cluster_up 0 on ${n.id}` });
  // Local publishes reach local subscribers; the API answers 200.
  for (const [n, p, k] of [[a, pa, 1], [b, pb, 2]]) {
    const res = await n.api.trigger('news', 'local', { k });
    assert.equal(res.status, 200);
    await p.waitFor((m) => m.event === 'local' && m.payload.k === k, { what: `the local publish on ${n.id}` });
  }
  // A socket joins during the outage.
  const late = await cl.connect(b);
  await late.join('presence-r', { userId: 'late' });

  await cl.redis.restart();
  for (const n of cl.list) await eventually(async () => (await n.clusterUp()) === 1, { what: `tarvic_cluster_up 1 on ${n.id}` });
  for (const n of cl.list) {
    await eventually(async () => JSON.stringify(await users(n, 'presence-r')) === '["late","ua","ub"]', { what: `the users again from ${n.id}` });
    await eventually(async () => (await subscriptions(n, 'news')) === 2, { what: `news subscriptions again from ${n.id}` });
    assert.deepEqual(await channels(n), ['news', 'presence-r']);
  }
  // Across the nodes again, both ways.
  await a.api.trigger('news', 'again', { from: 'a' });
  await pb.waitFor((m) => m.event === 'again' && m.payload.from === 'a', { what: 'a publish on A at B' });
  await b.api.trigger('news', 'again', { from: 'b' });
  await pa.waitFor((m) => m.event === 'again' && m.payload.from === 'b', { what: 'a publish on B at A' });

  for (const n of cl.list) {
    const port = cl.redis.port;
    const lost = n.stderr.match(new RegExp(`cluster: Redis at 127\\.0\\.0\\.1:${port} unavailable: `, 'g')) ?? [];
    assert.equal(lost.length, 1, `one unavailable line on ${n.id}`);
    const joined = n.stderr.match(new RegExp(`cluster: connected to Redis at 127\\.0\\.0\\.1:${port} as node ${n.id}\\b`, 'g')) ?? [];
    assert.ok(joined.length >= 2, `connected again on ${n.id}`);
    assert.ok((await n.metric('tarvic_cluster_reconnects_total')) >= 1);
  }
});

clusterTest('a Redis that stops answering is taken for gone: the nodes serve alone, then come back', async (t) => {
  const cl = await startCluster(t, { ids: ['a', 'b'] });
  const [a, b] = cl.list;
  const pa = await cl.connect(a);
  const pb = await cl.connect(b);
  for (const [p, user] of [[pa, 'ua'], [pb, 'ub']]) {
    await p.join('news');
    await p.join('presence-h', { userId: user });
  }
  await eventually(async () => (await users(a, 'presence-h')).length === 2, { what: 'two users' });

  cl.redis.pause();
  // The publish waits until the node has noticed the hang, then goes to
  // the subscriber on that node.
  const res = await a.api.trigger('news', 'during', {});
  assert.equal(res.status, 200);
  await pa.waitFor((m) => m.event === 'during', { what: 'the publish during the hang' });
  for (const n of cl.list) await eventually(async () => (await n.clusterUp()) === 0, { ms: TAKEOVER_MS, what: `tarvic_cluster_up 0 on ${n.id}` });

  cl.redis.resume();
  for (const n of cl.list) await eventually(async () => (await n.clusterUp()) === 1, { ms: TAKEOVER_MS, what: `tarvic_cluster_up 1 on ${n.id}` });
  for (const n of cl.list) {
    await eventually(async () => JSON.stringify(await users(n, 'presence-h')) === '["ua","ub"]', { ms: TAKEOVER_MS, what: `the users from ${n.id}` });
    await eventually(async () => (await subscriptions(n, 'news')) === 2, { what: `news subscriptions from ${n.id}` });
  }
  await b.api.trigger('news', 'after', {});
  await pa.waitFor((m) => m.event === 'after', { what: 'a publish on b at a after the hang' });
  for (const n of cl.list) {
    const lost = n.stderr.match(new RegExp(`cluster: Redis at 127\\.0\\.0\\.1:${cl.redis.port} unavailable: `, 'g')) ?? [];
    assert.equal(lost.length, 1, `one unavailable line on ${n.id}`);
  }
});

clusterTest('a node cut off from Redis past the timeout is taken for dead, and announced again when it is back', async (t) => {
  const cl = await startCluster(t, { ids: ['a', 'b'], relayed: ['b'] });
  const [a, b] = cl.list;
  const alice = await cl.connect(a);
  const bob = await cl.connect(b);
  for (const [p, user] of [[alice, 'alice'], [bob, 'bob']]) {
    await p.join('news');
    await p.join('presence-p', { userId: user });
  }
  await eventually(async () => (await users(a, 'presence-p')).length === 2, { what: 'two users' });
  await alice.waitFor((m) => m.event === 'pusher_internal:member_added', { what: 'member_added of bob' });

  cl.relays.b.cut();
  await eventually(async () => (await b.clusterUp()) === 0, { what: 'tarvic_cluster_up 0 on b' });
  assert.equal(await a.clusterUp(), 1);
  await alice.waitFor((m) => m.event === 'pusher_internal:member_removed' && m.payload.user_id === 'bob',
    { ms: TAKEOVER_MS, what: 'member_removed of bob, taken for dead' });
  assert.deepEqual(await users(a, 'presence-p'), ['alice']);
  // b serves its own socket alone meanwhile.
  const res = await b.api.trigger('news', 'local', {});
  assert.equal(res.status, 200);
  await bob.waitFor((m) => m.event === 'local', { what: 'the local publish on b' });

  cl.relays.b.restore();
  await eventually(async () => (await b.clusterUp()) === 1, { ms: TAKEOVER_MS, what: 'tarvic_cluster_up 1 on b' });
  await alice.waitFor((m) => m.event === 'pusher_internal:member_added' && m.payload.user_id === 'bob' && members(alice, 'member_added').length === 2,
    { ms: TAKEOVER_MS, what: 'bob announced again' });
  for (const n of cl.list) {
    await eventually(async () => JSON.stringify(await users(n, 'presence-p')) === '["alice","bob"]', { what: `both users from ${n.id}` });
    await eventually(async () => (await subscriptions(n, 'news')) === 2, { what: `both news subscriptions from ${n.id}` });
  }
  await a.api.trigger('news', 'again', { from: 'a' });
  await bob.waitFor((m) => m.event === 'again', { what: 'a publish on a at b' });
  await cl.sentinel('presence-p', [alice, bob], b);
  assert.deepEqual(members(alice, 'member_removed'), ['bob']);
  assert.deepEqual(members(alice, 'member_added'), ['bob', 'bob']);
  // alice never left, and bob's own membership is no news to him.
  assert.deepEqual(members(bob, 'member_removed'), []);
  assert.deepEqual(members(bob, 'member_added'), []);
  assert.equal(cl.hooksOf('member_removed', 'presence-p', 'bob').length, 1);
  assert.equal(cl.hooksOf('member_added', 'presence-p', 'bob').length, 2);
});

clusterTest('a node cut off from Redis briefly: a member that left meanwhile is removed once it is back', async (t) => {
  // A node timeout far past the cut: nobody takes b for dead.
  const cl = await startCluster(t, { ids: ['a', 'b'], relayed: ['b'], heartbeat: HEARTBEAT_SECONDS, timeout: 20 });
  const [a, b] = cl.list;
  const at = async (node, channel, userId) => { const p = await cl.connect(node); await p.join(channel, { userId }); return p; };
  const alice = await at(a, 'presence-s', 'alice');
  const bob = await at(b, 'presence-s', 'bob');
  const eve = await at(b, 'presence-s', 'eve');
  await eve.join('lonely');
  await eventually(async () => (await users(a, 'presence-s')).length === 3 && (await channels(a)).includes('lonely'),
    { what: 'three users and lonely' });
  await eventually(() => alice.of('pusher_internal:member_added').length === 2, { what: 'bob and eve announced' });

  cl.relays.b.cut();
  await eventually(async () => (await b.clusterUp()) === 0, { what: 'tarvic_cluster_up 0 on b' });
  await eve.close();
  // b took eve out of its own channels.
  await eventually(async () => (await subscriptions(b, 'presence-s')) === 1, { what: 'eve gone on b' });
  cl.relays.b.restore();
  await eventually(async () => (await b.clusterUp()) === 1, { what: 'tarvic_cluster_up 1 on b' });
  await alice.waitFor((m) => m.event === 'pusher_internal:member_removed' && m.payload.user_id === 'eve', { what: 'member_removed of eve' });
  for (const n of cl.list) {
    await eventually(async () => JSON.stringify(await users(n, 'presence-s')) === '["alice","bob"]', { what: `users from ${n.id}` });
    await eventually(async () => JSON.stringify(await channels(n)) === '["presence-s"]', { what: `channels from ${n.id}` });
  }
  await cl.sentinel('presence-s', [alice, bob], a);
  assert.deepEqual(members(alice, 'member_removed'), ['eve']);
  assert.deepEqual(members(alice, 'member_added'), ['bob', 'eve'], 'nobody announced twice');
  t.diagnostic(`bob told of eve's leaving ${members(bob, 'member_removed').length} time(s)`);
  // b told bob itself when eve left; the announcement after the outage may
  // tell him again.
  assert.ok(members(bob, 'member_removed').length >= 1 && members(bob, 'member_removed').every((u) => u === 'eve'),
    JSON.stringify(members(bob, 'member_removed')));
  assert.deepEqual(members(bob, 'member_added'), ['eve']);
  assert.ok(cl.hooksOf('channel_vacated', 'lonely').length >= 1);
});

clusterTest('credentials Redis refuses are one ERROR per outage, and the node stays out of the cluster', async (t) => {
  const redis = await new Redis({ args: ['--requirepass', 'right-password'] }).start();
  t.after(() => redis.stop());
  const cases = [
    { what: 'a wrong password', url: `redis://:wrong-password@127.0.0.1:${redis.port}`, reason: 'AUTH refused: WRONGPASS' },
    { what: 'no password', url: redis.url, reason: 'SCRIPT LOAD: NOAUTH' },
  ];
  const nodes = await Promise.all(cases.map((c) => start({
    metrics: true,
    args: ['-logtostderr'],
    extra: `cluster:\n  redis_url: ${JSON.stringify(c.url)}\n  heartbeat_seconds: ${HEARTBEAT_SECONDS}`,
  })));
  t.after(() => Promise.all(nodes.map((n) => n.stop())));
  const unavailable = new RegExp(`^(\\w)\\d{4} .*\\] cluster: Redis at 127\\.0\\.0\\.1:${redis.port} unavailable: (.*)$`, 'gm');
  for (const [i, c] of cases.entries()) {
    const node = nodes[i];
    await eventually(() => node.stderr.match(unavailable), { what: `the unavailable line for ${c.what}` });
    const up = /^tarvic_cluster_up\{node="[^"]+"\} (\d+)$/m.exec((await get(node.metricsPort, '/metrics')).body);
    assert.equal(up?.[1], '0', `tarvic_cluster_up for ${c.what}`);
  }
  // The nodes try again meanwhile, and say nothing more of the same outage.
  await sleep(3 * SETTLE_MS);
  for (const [i, c] of cases.entries()) {
    const lines = [...nodes[i].stderr.matchAll(unavailable)];
    assert.equal(lines.length, 1, `one line for ${c.what}: ${nodes[i].stderr}`);
    assert.equal(lines[0][1], 'E', `an ERROR for ${c.what}`);
    assert.ok(lines[0][2].startsWith(c.reason), lines[0][2]);
  }
});

clusterTest('a node is ready for the service manager once it has joined, or serves alone when Redis stays away', { skip: notifySkip }, async (t) => {
  const redis = await new Redis().start();
  const away = await refusingPort();
  t.after(async () => { away.close(); await redis.stop(); });
  const cases = [
    { what: 'with Redis', url: redis.url, up: '1' },
    // The node waits a bounded time for Redis, then serves alone.
    { what: 'without Redis', url: `redis://127.0.0.1:${away.port}`, up: '0', reloadEarly: true },
  ];
  await Promise.all(cases.map(async (c) => {
    const listener = await notifyListener();
    t.after(() => listener.stop());
    const node = await start({
      metrics: true,
      env: { NOTIFY_SOCKET: listener.socketPath },
      extra: `cluster:\n  redis_url: ${JSON.stringify(c.url)}\n  heartbeat_seconds: ${HEARTBEAT_SECONDS}`,
    });
    t.after(() => node.stop());
    if (c.reloadEarly) {
      // A reload while the node still waits for Redis tells the service
      // manager nothing: it has not heard READY=1 yet.
      fs.writeFileSync(node.configPath, 'apps: [');
      process.kill(node.pid, 'SIGHUP');
      await eventually(async () => /^tarvic_config_last_reload_successful 0$/m.test((await get(node.metricsPort, '/metrics')).body),
        { what: 'the reload before READY=1' });
    }
    assert.equal(await listener.next(`READY=1 ${c.what}`), 'READY=1');
    const up = /^tarvic_cluster_up\{node="[^"]+"\} (\d+)$/m.exec((await get(node.metricsPort, '/metrics')).body);
    assert.equal(up?.[1], c.up, `tarvic_cluster_up when ready ${c.what}`);
    assert.deepEqual(listener.states, ['READY=1'], `the states told ${c.what}`);
  }));
});
