'use strict';
// Cache channels in a three-node cluster: the cache lives in Redis, so a
// subscriber on any node gets what was published through another, right
// after its reply; an empty channel's cache_miss webhook goes once for the
// whole cluster; every node answers info=cache; while Redis is away a node
// falls back to what was published through it.

const assert = require('node:assert/strict');
const { eventually, startCluster, clusterTest } = require('./lib/cluster');

// The message that follows a peer's reply on `channel`.
async function afterReply(peer, channel) {
  const replied = await peer.waitFor((m) => m.event === 'pusher_internal:subscription_succeeded' && m.channel === channel,
    { what: `the reply on ${channel}` });
  const at = peer.messages.indexOf(replied);
  await peer.waitFor((m) => peer.messages.indexOf(m) > at && m.channel === channel, { what: `the welcome on ${channel}` });
  return peer.messages.slice(at + 1).find((m) => m.channel === channel);
}

clusterTest('a subscriber on one node gets the event cached through another, and one miss webhook', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;

  await a.api.trigger('cache-ticker', 'price', { v: 1 });
  const pc = await cl.connect(c);
  await pc.join('cache-ticker');
  const got = await afterReply(pc, 'cache-ticker');
  assert.deepEqual({ event: got.event, payload: got.payload }, { event: 'price', payload: { v: 1 } });
  // The next event arrives once, after the cached one.
  await b.api.trigger('cache-ticker', 'price', { v: 2 });
  // Every node answers the query from Redis.
  for (const n of cl.list) {
    const info = await n.query('/channels/cache-ticker', { info: 'cache' });
    assert.equal(info.cache.data, '{"v":2}', n.id);
    assert.ok(info.cache.ttl > 1790 && info.cache.ttl <= 1800, `${n.id}: ttl ${info.cache.ttl}`);
  }
  await cl.sentinel('cache-ticker', [pc], a);
  assert.deepEqual(pc.of('price').map((m) => m.payload.v), [1, 2]);
  assert.equal((await c.query('/channels/cache-none', { info: 'cache' })).cache, null);
  // A presence join, whose reply waits for the cluster's member list, gets
  // it after that reply.
  await c.api.trigger('presence-cache-hall', 'agenda', 'talks');
  const member = await cl.connect(b);
  await member.join('presence-cache-hall', { userId: 'm1' });
  assert.equal((await afterReply(member, 'presence-cache-hall')).payload, 'talks');

  // Subscribers on every node find the channel empty: each gets the miss,
  // the cluster sends one webhook.
  const peers = [await cl.connect(a), await cl.connect(b), await cl.connect(c), await cl.connect(a)];
  await Promise.all(peers.map((p) => p.join('private-cache-room')));
  for (const p of peers) assert.equal((await afterReply(p, 'private-cache-room')).event, 'pusher:cache_miss');
  await eventually(() => cl.hooksOf('cache_miss', 'private-cache-room').length === 1, { what: 'the cache_miss webhook' });
  // Filled through one node, the late subscriber on another gets it; the
  // mark is gone, but the channel is not empty, so no webhook follows.
  await b.api.trigger('private-cache-room', 'topic', 'rates');
  const late = await cl.connect(c);
  await late.join('private-cache-room');
  assert.equal((await afterReply(late, 'private-cache-room')).payload, 'rates');
  await cl.hookSentinel();
  assert.deepEqual(cl.hooksOf('cache_miss'), [{ name: 'cache_miss', channel: 'private-cache-room' }]);
});

clusterTest('publishes racing subscribes across nodes: each subscriber sees every event once, in order', async (t) => {
  const cl = await startCluster(t);
  const channel = 'cache-race';
  const peers = [];
  const publishing = (async () => {
    for (let n = 1; n <= 40; n++) await cl.list[n % 3].api.trigger(channel, 'n', n);
  })();
  for (let i = 0; i < 9; i++) {
    const p = await cl.connect(cl.list[i % 3]);
    peers.push(p);
    await p.join(channel);
  }
  await publishing;
  await cl.sentinel(channel, peers);
  for (const p of peers) {
    const seen = p.messages.filter((m) => m.channel === channel && m.event !== 'pusher_internal:subscription_succeeded'
      && m.event !== 'sentinel').map((m) => (m.event === 'pusher:cache_miss' ? 0 : m.payload));
    const rest = seen[0] === 0 ? seen.slice(1) : seen;
    const first = seen[0] === 0 ? 1 : seen[0];
    assert.deepEqual(rest, Array.from({ length: 41 - first }, (_, k) => first + k), `peer ${p.id}: ${seen}`);
  }
});

clusterTest('while Redis is away a node serves the cache of what was published through it', async (t) => {
  const cl = await startCluster(t);
  const [a] = cl.list;
  await cl.redis.kill();
  await eventually(async () => (await a.clusterUp()) === 0, { what: 'node a to serve alone' });
  await a.api.trigger('cache-local', 'e', 'kept');
  const p = await cl.connect(a);
  await p.join('cache-local');
  assert.equal((await afterReply(p, 'cache-local')).payload, 'kept');
  assert.equal((await a.query('/channels/cache-local', { info: 'cache' })).cache.data, 'kept');
});

clusterTest('with subscription counting the kept event comes right after the reply, and the count after it', async (t) => {
  const cl = await startCluster(t, { settings: { subscription_count: true } });
  const [a, , c] = cl.list;
  await a.api.trigger('cache-counted', 'price', { v: 1 });
  const pc = await cl.connect(c);
  await pc.join('cache-counted');
  assert.equal((await afterReply(pc, 'cache-counted')).event, 'price');
  await pc.waitFor((m) => m.event === 'pusher_internal:subscription_count' && m.channel === 'cache-counted', { what: 'the count' });
  assert.deepEqual(pc.messages.filter((m) => m.channel === 'cache-counted').map((m) => m.event),
    ['pusher_internal:subscription_succeeded', 'price', 'pusher_internal:subscription_count']);
});
