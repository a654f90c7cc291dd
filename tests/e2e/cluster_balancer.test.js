'use strict';
// The cluster behind a load balancer, as it is deployed: nginx passes
// WebSocket upgrades and API requests round robin to three nodes; clients
// that land on different nodes see each other in a presence channel, and an
// event published through the balancer reaches each of them once.

const assert = require('node:assert/strict');
const PusherServer = require('pusher');
const {
  nginxMissing, eventually, startCluster, clusterTest, authEndpoint, pusherJs, subscribed, startBalancer,
} = require('./lib/cluster');

const connections = (text) => Number(/^tarvic_connections\{app="demo",app_id="1"\} (\d+)$/m.exec(text)?.[1] ?? 0);

clusterTest('pusher-js clients behind nginx land on different nodes and see each other', { skip: nginxMissing }, async (t) => {
  const cl = await startCluster(t);
  const lb = await startBalancer(cl.list.map((n) => n.port));
  const auth = await authEndpoint();
  t.after(async () => { auth.close(); await lb.stop(); });
  const authPort = auth.address().port;

  const count = 6;
  const channelName = 'presence-lobby';
  const channels = [];
  for (let i = 0; i < count; i++) {
    const client = cl.track(pusherJs(lb.port, authPort, `u${i}`));
    const ch = client.subscribe(channelName);
    await subscribed(ch);
    channels.push(ch);
  }
  const perNode = await Promise.all(cl.list.map(async (n) => connections(await n.metrics())));
  t.diagnostic(`connections per node: ${perNode.join(', ')}`);
  assert.equal(perNode.reduce((x, y) => x + y, 0), count);
  assert.ok(perNode.every((k) => k > 0), `every node has a client: ${perNode}`);

  for (const [i, ch] of channels.entries()) {
    await eventually(() => ch.members.count === count, { what: `client u${i} to see ${count} members, sees ${ch.members.count}` });
  }
  const ids = Array.from({ length: count }, (_, i) => `u${i}`).sort();
  for (const ch of channels) {
    const seen = [];
    ch.members.each((m) => seen.push(m.id));
    assert.deepEqual(seen.sort(), ids);
  }

  const got = channels.map(() => []);
  channels.forEach((ch, i) => ch.bind('hello', (d) => got[i].push(d)));
  const sentinels = channels.map((ch) => new Promise((resolve) => ch.bind('sentinel', resolve)));
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: lb.port, useTLS: false });
  const res = await api.trigger(channelName, 'hello', { via: 'nginx' });
  assert.equal(res.status, 200);
  await api.trigger(channelName, 'sentinel', {});
  await Promise.all(sentinels);
  for (const g of got) assert.deepEqual(g, [{ via: 'nginx' }]);
  // The answer to a query through the balancer comes from any node alike.
  for (let i = 0; i < cl.list.length; i++) {
    const r = await api.get({ path: `/channels/${channelName}`, params: { info: 'user_count,subscription_count' } });
    assert.deepEqual(await r.json(), { occupied: true, user_count: count, subscription_count: count });
  }
});
