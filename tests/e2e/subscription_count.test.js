'use strict';
// Subscription counting (an application's `subscription_count`): every
// subscriber of a channel that is not presence hears its count when a
// socket subscribes, unsubscribes or goes, in pusher-js as
// `pusher:subscription_count` and `channel.subscriptionCount`; the back end
// gets the subscription_count webhook; a channel of more than 100 tells at
// most one count per 5 s and its last count in the end; in a cluster the
// count is the cluster's.

const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const Pusher = require('pusher-js');
const { start, DEMO_APP } = require('./lib/server');
const { open, subscribe, expectEvent, drained } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');
const { Peer, eventually, startCluster, clusterTest, TAKEOVER_MS } = require('./lib/cluster');

const COUNTING = { ...DEMO_APP, subscription_count: true };

function pusherJs(port) {
  return new Pusher('demo-key', { wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true });
}

// The counts a pusher-js channel heard, as it hands them to the application.
function counts(channel) {
  const heard = [];
  channel.bind('pusher:subscription_count', (data) => heard.push(data.subscription_count));
  return heard;
}

const countsOf = (hooks, channel) => hooks.events().filter((e) => e.name === 'subscription_count' && e.channel === channel)
  .map((e) => e.subscription_count);

test('pusher-js hears the count of each subscribe, unsubscribe and disconnect, and the webhook follows', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...COUNTING, webhooks: { enabled: true, url: hooks.url } }] });
  const alice = pusherJs(server.port);
  const bob = pusherJs(server.port);
  const carol = pusherJs(server.port);
  t.after(async () => { for (const c of [alice, bob, carol]) c.disconnect(); await server.stop(); await hooks.close(); });
  // Each step waits for its webhook: those of different sockets may cross.
  const hooked = (n) => hooks.waitFor(() => countsOf(hooks, 'news').length === n, 10000, `webhook ${n}`);

  const a = alice.subscribe('news');
  const heardA = counts(a);
  await eventually(() => a.subscriptionCount === 1, { what: 'alice to hear 1' });
  await hooked(1);
  const b = bob.subscribe('news');
  const heardB = counts(b);
  await eventually(() => a.subscriptionCount === 2 && b.subscriptionCount === 2, { what: 'both to hear 2' });
  await hooked(2);
  const c = carol.subscribe('news');
  await eventually(() => a.subscriptionCount === 3 && c.subscriptionCount === 3, { what: 'alice and carol to hear 3' });
  await hooked(3);
  carol.unsubscribe('news');
  await eventually(() => heardA.at(-1) === 2 && heardB.length === 3, { what: 'alice and bob to hear 2 after an unsubscribe' });
  await hooked(4);
  bob.disconnect();
  await eventually(() => heardA.at(-1) === 1, { what: 'alice to hear 1 after a disconnect' });
  await hooked(5);
  assert.deepEqual(heardA, [1, 2, 3, 2, 1]);
  assert.deepEqual(heardB, [2, 3, 2]);

  // Presence channels are not counted.
  const presence = counts(alice.subscribe('presence-x'));
  alice.unsubscribe('news');
  await hooks.waitFor((e) => e.some((x) => x.name === 'channel_vacated' && x.channel === 'news'), 10000, 'channel_vacated');
  for (const h of hooks.hooks) assert.ok(h.valid, 'signed');
  // The count webhook follows channel_occupied, and 0 comes before channel_vacated.
  const order = hooks.events().filter((e) => e.channel === 'news').map((e) => e.name + (e.subscription_count ?? ''));
  assert.deepEqual(order, ['channel_occupied', 'subscription_count1', 'subscription_count2', 'subscription_count3',
    'subscription_count2', 'subscription_count1', 'subscription_count0', 'channel_vacated']);
  assert.deepEqual(presence, []);
});

test('the count is one exact frame after the reply, to the joining socket too; without the setting none', async (t) => {
  const server = await start({ apps: [COUNTING, { ...DEMO_APP, app_id: '2', key: 'quiet-key', secret: 'quiet-secret' }] });
  t.after(() => server.stop());
  const first = await open(server.port);
  const second = await open(server.port);
  t.after(() => { first.destroy(); second.destroy(); });
  subscribe(first, 'news');
  await expectEvent(first, 'pusher_internal:subscription_succeeded');
  assert.equal(await first.text(),
    '{"event":"pusher_internal:subscription_count","channel":"news","data":"{\\"subscription_count\\":1}"}\n');
  subscribe(second, 'news');
  await expectEvent(second, 'pusher_internal:subscription_succeeded');
  const two = '{"event":"pusher_internal:subscription_count","channel":"news","data":"{\\"subscription_count\\":2}"}\n';
  assert.equal(await second.text(), two);
  assert.equal(await first.text(), two);
  // A second subscribe of the same socket changes nothing.
  subscribe(second, 'news');
  await expectEvent(second, 'pusher_internal:subscription_succeeded');
  assert.equal(await drained(server.port, [first, second], 'news'), true);

  const app2 = { app_id: '2', key: 'quiet-key', secret: 'quiet-secret' };
  const quiet = [await open(server.port, 'quiet-key'), await open(server.port, 'quiet-key')];
  t.after(() => { for (const q of quiet) q.destroy(); });
  for (const q of quiet) {
    subscribe(q, 'news');
    await expectEvent(q, 'pusher_internal:subscription_succeeded');
  }
  assert.equal(await drained(server.port, quiet, 'news', { app: app2 }), true);
});

test('a channel of more than 100 tells at most one count per 5 s, and its last count in the end', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...COUNTING, webhooks: { enabled: true, url: hooks.url } }] });
  const peers = [];
  t.after(async () => { for (const p of peers) p.ws.terminate(); await server.stop(); await hooks.close(); });
  const watcher = await Peer.open(server.port);
  peers.push(watcher);
  await watcher.join('big');
  const more = await Promise.all(Array.from({ length: 104 }, () => Peer.open(server.port)));
  peers.push(...more);
  for (const p of more.slice(0, 100)) await p.join('big');
  await watcher.waitFor((m) => m.payload?.subscription_count === 101, { what: 'the count 101' });
  // Four more at once: the gate of 101 holds them; the last count follows
  // once the 5 s are over, alone.
  await Promise.all(more.slice(100).map((p) => p.join('big')));
  await watcher.waitFor((m) => m.payload?.subscription_count === 105, { ms: 15000, what: 'the count 105' });
  const told = watcher.of('pusher_internal:subscription_count', 'big').map((m) => m.payload.subscription_count);
  assert.deepEqual(told.slice(-2), [101, 105]);
  await hooks.waitFor(() => countsOf(hooks, 'big').includes(105), 10000, 'the webhook of 105');
  for (const held of [102, 103, 104]) assert.ok(!countsOf(hooks, 'big').includes(held), `${held} was not told`);
});

clusterTest('in a cluster every subscriber hears the cluster\'s count, and each webhook comes once', async (t) => {
  const cl = await startCluster(t, { settings: { subscription_count: true } });
  const [a, b, c] = cl.list;
  const pa = await cl.connect(a);
  const pb = await cl.connect(b);
  const pc = await cl.connect(c);
  const heard = (p) => p.of('pusher_internal:subscription_count', 'news').map((m) => m.payload.subscription_count);
  const hears = (p, list) => eventually(() => isDeepStrictEqual(heard(p), list), { what: `${JSON.stringify(list)} on ${p.id}` });
  await pa.join('news');
  await hears(pa, [1]);
  await pb.join('news');
  await hears(pa, [1, 2]);
  await pc.join('news');
  await hears(pa, [1, 2, 3]);
  await hears(pb, [2, 3]);
  await hears(pc, [3]);
  pb.leave('news');
  await hears(pa, [1, 2, 3, 2]);
  await hears(pc, [3, 2]);
  await pc.close();
  await hears(pa, [1, 2, 3, 2, 1]);
  await pa.close();
  await eventually(() => countsOf(cl.hooks, 'news').length >= 6, { what: 'a webhook per change' });
  await cl.hookSentinel();
  assert.deepEqual(countsOf(cl.hooks, 'news').sort(), [0, 1, 1, 2, 2, 3]);
  assert.equal(heard(pb).length, 2);
});

clusterTest('a big channel\'s gate holds on every node, and one node tells the last count', async (t) => {
  const cl = await startCluster(t, { settings: { subscription_count: true } });
  const watcher = await cl.connect(cl.list[0]);
  await watcher.join('big');
  const peers = [];
  for (let i = 0; i < 104; i++) peers.push(await cl.connect(cl.list[i % 3]));
  for (const p of peers.slice(0, 100)) await p.join('big');
  await watcher.waitFor((m) => m.payload?.subscription_count === 101, { what: 'the count 101' });
  await Promise.all(peers.slice(100).map((p) => p.join('big')));
  await watcher.waitFor((m) => m.payload?.subscription_count === 105, { ms: 15000, what: 'the count 105' });
  const told = watcher.of('pusher_internal:subscription_count', 'big').map((m) => m.payload.subscription_count);
  assert.deepEqual(told.slice(-2), [101, 105]);
  await eventually(() => countsOf(cl.hooks, 'big').includes(105), { what: 'the webhook of 105' });
  await cl.hookSentinel();
  const hooked = countsOf(cl.hooks, 'big');
  assert.equal(hooked.filter((n) => n === 105).length, 1);
  for (const held of [102, 103, 104]) assert.ok(!hooked.includes(held), `${held} was not told`);
});

clusterTest('a dead node\'s sockets taken out change the count everywhere, told once', async (t) => {
  const cl = await startCluster(t, { settings: { subscription_count: true } });
  const [a, b, c] = cl.list;
  const pa = await cl.connect(a);
  const pb = await cl.connect(b);
  const pc1 = await cl.connect(c);
  const pc2 = await cl.connect(c);
  for (const p of [pa, pb, pc1, pc2]) await p.join('news');
  const heard = (p) => p.of('pusher_internal:subscription_count', 'news').map((m) => m.payload.subscription_count);
  await eventually(() => heard(pa).at(-1) === 4 && heard(pb).at(-1) === 4, { what: '4 on a and b' });
  await c.sigkill();
  await eventually(() => heard(pa).at(-1) === 2 && heard(pb).at(-1) === 2, { ms: TAKEOVER_MS, what: '2 once c is taken out' });
  await cl.sentinel('news', [pa, pb]);
  await cl.hookSentinel();
  assert.deepEqual(heard(pa).slice(-2), [4, 2]);
  assert.equal(countsOf(cl.hooks, 'news').filter((n) => n === 2).length, 2);  // on the way up, and now
});
