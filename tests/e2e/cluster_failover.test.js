'use strict';
// A cluster losing a node: killed with SIGKILL (a survivor removes its
// state once its heartbeat stops), killed and started again at once under
// the same name, and stopped with SIGTERM (it removes its own state before
// it exits).

const assert = require('node:assert/strict');
const {
  HEARTBEAT_SECONDS, NODE_TIMEOUT_SECONDS, TAKEOVER_MS, SETTLE_MS, sleep, eventually, startCluster, clusterTest,
} = require('./lib/cluster');

const users = async (node, channel) => (await node.query(`/channels/${channel}/users`)).users.map((u) => u.id).sort();
const channels = async (node) => Object.keys((await node.query('/channels')).channels);
const subscriptions = async (node, channel) => (await node.query(`/channels/${channel}`, { info: 'subscription_count' })).subscription_count ?? 0;

clusterTest('a node killed with SIGKILL: a survivor removes its members, sockets and channels once', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const at = async (node, channel, userId) => { const p = await cl.connect(node); await p.join(channel, { userId }); return p; };
  // alice on A and dave on C stay; bob is only on B; carol is on A and B.
  const alice = await at(a, 'presence-k', 'alice');
  const dave = await at(c, 'presence-k', 'dave');
  await at(a, 'presence-k', 'carol');
  const bob = await at(b, 'presence-k', 'bob');
  await at(b, 'presence-k', 'carol');
  // B holds the only subscriber of `lonely`, and one of two of `shared`.
  await bob.join('lonely');
  await bob.join('shared');
  const keeper = await at(c, 'shared');
  await eventually(async () => (await users(a, 'presence-k')).length === 4, { what: 'four users' });
  await eventually(async () => (await subscriptions(c, 'presence-k')) === 5, { what: 'five presence sockets' });
  await eventually(async () => (await subscriptions(a, 'shared')) === 2 && (await channels(a)).includes('lonely'),
    { what: 'B\'s channels listed' });
  await cl.hooks.waitFor(() => cl.hooksOf('channel_occupied', 'lonely').length > 0, 10000, 'channel_occupied of lonely');

  const killedAt = Date.now();
  await b.sigkill();
  for (const p of [alice, dave]) {
    await p.waitFor((m) => m.event === 'pusher_internal:member_removed' && m.payload.user_id === 'bob',
      { ms: TAKEOVER_MS, what: 'member_removed of bob' });
  }
  t.diagnostic(`bob removed ${Date.now() - killedAt} ms after the kill`);
  await cl.hooks.waitFor(() => cl.hooksOf('member_removed', 'presence-k', 'bob').length > 0
    && cl.hooksOf('channel_vacated', 'lonely').length > 0, TAKEOVER_MS, 'the webhooks of B\'s state');
  await cl.sentinel('presence-k', [alice, dave], a);
  // Another survivor taking over as well would do it a heartbeat later at most.
  await sleep(SETTLE_MS + HEARTBEAT_SECONDS * 1000);

  for (const p of [alice, dave]) {
    assert.deepEqual(p.of('pusher_internal:member_removed').map((m) => m.payload.user_id), ['bob'], 'carol is still on A');
  }
  assert.equal(cl.hooksOf('member_removed', 'presence-k', 'bob').length, 1);
  assert.equal(cl.hooksOf('member_removed', 'presence-k', 'carol').length, 0);
  assert.equal(cl.hooksOf('channel_vacated', 'lonely').length, 1);
  assert.equal(cl.hooksOf('channel_vacated', 'shared').length, 0);
  assert.equal(cl.hooksOf('channel_vacated', 'presence-k').length, 0);

  for (const n of [a, c]) {
    assert.deepEqual(await users(n, 'presence-k'), ['alice', 'carol', 'dave'], `users from ${n.id}`);
    assert.deepEqual(await channels(n), ['presence-k', 'shared'], `channels from ${n.id}`);
    assert.equal(await subscriptions(n, 'presence-k'), 3);
    assert.equal(await subscriptions(n, 'shared'), 1);
    assert.deepEqual(await n.query('/channels/lonely'), { occupied: false });
  }
  // The survivors still publish to each other.
  await a.api.trigger('shared', 'after', { n: 1 });
  await keeper.waitFor((m) => m.event === 'after', { what: 'a publish on A after the kill' });
});

clusterTest('a node killed and started again at once under its name: the old process\'s sockets go', async (t) => {
  const cl = await startCluster(t, { ids: ['a', 'b'] });
  const [a, b] = cl.list;
  const alice = await cl.connect(a);
  await alice.join('presence-r', { userId: 'alice' });
  const bob = await cl.connect(b);
  await bob.join('presence-r', { userId: 'bob' });
  await bob.join('lonely');
  await eventually(async () => (await users(a, 'presence-r')).length === 2 && (await channels(a)).includes('lonely'),
    { what: 'bob and lonely listed' });
  await cl.hooks.waitFor(() => cl.hooksOf('channel_occupied', 'lonely').length > 0, 10000, 'channel_occupied of lonely');

  // As a supervisor restarts a crashed process, before the heartbeat key
  // of the old one has expired.
  await b.sigkill();
  const b2 = await cl.startNode('b');
  await eventually(async () => (await b2.clusterUp()) === 1, { what: 'the new b connected' });
  await alice.waitFor((m) => m.event === 'pusher_internal:member_removed' && m.payload.user_id === 'bob',
    { ms: TAKEOVER_MS, what: 'member_removed of bob' });
  await cl.hooks.waitFor(() => cl.hooksOf('member_removed', 'presence-r', 'bob').length > 0
    && cl.hooksOf('channel_vacated', 'lonely').length > 0, TAKEOVER_MS, 'the webhooks of the old process\'s sockets');
  await cl.sentinel('presence-r', [alice], a);
  await sleep(SETTLE_MS + HEARTBEAT_SECONDS * 1000);
  assert.deepEqual(alice.of('pusher_internal:member_removed').map((m) => m.payload.user_id), ['bob']);
  assert.equal(cl.hooksOf('member_removed', 'presence-r', 'bob').length, 1);
  assert.equal(cl.hooksOf('channel_vacated', 'lonely').length, 1);
  for (const n of [a, b2]) {
    assert.deepEqual(await users(n, 'presence-r'), ['alice'], `users from the ${n === a ? 'survivor' : 'new process'}`);
    assert.deepEqual(await channels(n), ['presence-r']);
  }

  // The new process is a full member of the cluster.
  const carol = await cl.connect(b2);
  const list = await carol.join('presence-r', { userId: 'carol' });
  assert.deepEqual([...list.presence.ids].sort(), ['alice', 'carol']);
  await alice.waitFor((m) => m.event === 'pusher_internal:member_added' && m.payload.user_id === 'carol', { what: 'member_added of carol' });
  await a.api.trigger('presence-r', 'hello', { to: 'carol' });
  await carol.waitFor((m) => m.event === 'hello', { what: 'a publish on A at the new b' });
});

clusterTest('a node stopped with SIGTERM takes its state with it before it exits', async (t) => {
  const cl = await startCluster(t);
  const [a, , c] = cl.list;
  const alice = await cl.connect(a);
  await alice.join('presence-t', { userId: 'alice' });
  const dave = await cl.connect(c);
  await dave.join('presence-t', { userId: 'dave' });
  await dave.join('only-c');
  await eventually(async () => (await users(a, 'presence-t')).length === 2, { what: 'two users' });
  await eventually(async () => (await channels(a)).includes('only-c'), { what: 'only-c listed' });

  const { code } = await c.sigterm();
  assert.equal(code, 0);
  // At once, not after node_timeout_seconds.
  assert.deepEqual(await users(a, 'presence-t'), ['alice']);
  assert.deepEqual(await channels(a), ['presence-t']);
  assert.deepEqual(await a.query('/channels/presence-t', { info: 'subscription_count,user_count' }),
    { occupied: true, subscription_count: 1, user_count: 1 });

  await alice.waitFor((m) => m.event === 'pusher_internal:member_removed' && m.payload.user_id === 'dave', { what: 'member_removed of dave' });
  await cl.hooks.waitFor(() => cl.hooksOf('member_removed', 'presence-t', 'dave').length > 0
    && cl.hooksOf('channel_vacated', 'only-c').length > 0, 10000, 'the webhooks of the shutdown');
  await cl.sentinel('presence-t', [alice], a);
  // Past the time a survivor would take over a node that stopped beating.
  await sleep(SETTLE_MS + (NODE_TIMEOUT_SECONDS + HEARTBEAT_SECONDS) * 1000);
  assert.equal(alice.of('pusher_internal:member_removed').length, 1);
  assert.equal(cl.hooksOf('member_removed', 'presence-t', 'dave').length, 1);
  assert.equal(cl.hooksOf('channel_vacated', 'only-c').length, 1);
  assert.equal(cl.hooksOf('channel_vacated', 'presence-t').length, 0);
});
