'use strict';
// Three nodes sharing one Redis, driven by real clients: an event published
// anywhere reaches every subscriber once and in order, presence is per user
// across the nodes, webhooks come once for the whole cluster, and every node
// answers the queries for all of them.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { isDeepStrictEqual } = require('node:util');
const {
  OTHER_APP, eventually, clusterMetric, startCluster, clusterTest, authEndpoint, pusherJs, subscribed,
} = require('./lib/cluster');
const { yamlApps } = require('./lib/server');

// Fails unless every node of `nodes` answers the query `p` with `expected`
// (user lists compared in any order), waiting for that within a deadline.
async function sameEverywhere(nodes, p, params, expected) {
  const norm = (x) => (Array.isArray(x.users) ? { ...x, users: [...x.users].sort((u, v) => (u.id < v.id ? -1 : 1)) } : x);
  return eventually(async () => {
    const answers = await Promise.all(nodes.map((n) => n.query(p, params)));
    if (!answers.every((x) => isDeepStrictEqual(norm(x), expected))) throw new Error(JSON.stringify(answers));
    return answers;
  }, { what: `${p} ${JSON.stringify(params)} to be ${JSON.stringify(expected)} on ${nodes.map((n) => n.id)}` });
}

clusterTest('an event published on one node reaches every subscriber on every node once', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  for (const n of cl.list) {
    assert.match(n.stderr, new RegExp(`cluster: connected to Redis at 127\\.0\\.0\\.1:${cl.redis.port} as node ${n.id}\\b`));
  }

  const pa = await cl.connect(a);
  const pb1 = await cl.connect(b);
  const pb2 = await cl.connect(b);
  const pc = await cl.connect(c);
  const all = [pa, pb1, pb2, pc];
  for (const p of all) await p.join('news');

  await a.api.trigger('news', 'headline', { n: 1 });
  await cl.sentinel('news', all, c);
  const where = ['a', 'b', 'b', 'c'];
  for (const [k, p] of all.entries()) assert.deepEqual(p.of('headline').map((m) => m.payload), [{ n: 1 }], `the socket on ${where[k]}`);

  // The excluded socket is on another node than the publish; its
  // neighbour there still gets the event.
  await a.api.trigger('news', 'headline', { n: 2 }, { socket_id: pb1.id });
  await cl.sentinel('news', all, b);
  assert.deepEqual(pb1.of('headline').map((m) => m.payload.n), [1]);
  for (const p of [pa, pb2, pc]) assert.deepEqual(p.of('headline').map((m) => m.payload.n), [1, 2]);

  // Data of every kind of character, near the largest allowed, on a
  // channel of every kind of character in its name, arrives as it was sent.
  const odd = 'private-a;b=c@d,e.f_g-0';
  const oddPeers = [await cl.connect(b), await cl.connect(c)];
  for (const p of oddPeers) await p.join(odd);
  const text = `ü€😀:\n"\\ 5:abc|${'x'.repeat(9000)}`;
  await a.api.trigger(odd, 'blob', { text });
  for (const p of oddPeers) {
    const m = await p.waitFor((x) => x.event === 'blob', { what: 'the large event' });
    assert.equal(m.channel, odd);
    assert.equal(m.payload.text, text);
  }

  // The same channel name in another application is another channel.
  const stranger = await cl.connect(b, OTHER_APP.key);
  await stranger.join('news');
  await a.api.trigger('news', 'headline', { n: 3 });
  await c.apiOf(OTHER_APP).trigger('news', 'elsewhere', {});
  await stranger.waitFor((m) => m.event === 'elsewhere', { what: 'the other application\'s event' });
  await cl.sentinel('news', all, a);
  assert.deepEqual(stranger.of('headline'), []);
  for (const p of all) assert.deepEqual(p.of('elsewhere'), []);

  // Client events: from a socket on A to the others on A, B and C, never
  // back to the sender, and in the order it sent them.
  const sender = await cl.connect(a);
  const others = [await cl.connect(a), await cl.connect(b), await cl.connect(c)];
  for (const p of [sender, ...others]) await p.join('private-chat');
  for (let i = 0; i < 20; i++) sender.send({ event: 'client-typing', channel: 'private-chat', data: { i } });
  for (const p of others) {
    await eventually(() => p.of('client-typing').length >= 20, { what: '20 client events' });
  }
  await cl.sentinel('private-chat', [sender, ...others], b);
  const expected = Array.from({ length: 20 }, (_, i) => i);
  for (const p of others) assert.deepEqual(p.of('client-typing').map((m) => m.payload.i), expected);
  assert.deepEqual(sender.of('client-typing'), []);

  // The bus's traffic is counted per node: a published to it, every node
  // heard from it, and nobody lost Redis.
  for (const n of cl.list) {
    const text = await n.metrics();
    assert.equal(clusterMetric(text, 'tarvic_cluster_up', n.id), 1);
    assert.equal(clusterMetric(text, 'tarvic_cluster_reconnects_total', n.id), 0);
    assert.ok(clusterMetric(text, 'tarvic_cluster_messages_in_total', n.id) >= 4, `messages in on ${n.id}`);
    assert.ok(clusterMetric(text, 'tarvic_cluster_messages_out_total', n.id) >= (n === a ? 4 : 1), `messages out on ${n.id}`);
  }
});

// Batches and `info` through one node: the events reach the sockets on the
// others, each socket left out only where its own event names it, and the
// counts are the cluster's.
clusterTest('a batch published on one node reaches every node, and info counts the whole cluster', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const [pb, pc, pc2] = [await cl.connect(b), await cl.connect(c), await cl.connect(c)];
  for (const p of [pb, pc]) await p.join('news');
  await pb.join('presence-crew', { userId: 'u1' });
  await pc.join('presence-crew', { userId: 'u1' });
  await pc2.join('presence-crew', { userId: 'u2' });
  await sameEverywhere([a], '/channels/news', { info: 'subscription_count' }, { occupied: true, subscription_count: 2 });
  await sameEverywhere([a], '/channels/presence-crew', { info: 'user_count,subscription_count' },
    { occupied: true, user_count: 2, subscription_count: 3 });

  let res = await a.api.triggerBatch([
    { channel: 'news', name: 'one', data: '1', info: 'subscription_count' },
    { channel: 'presence-crew', name: 'two', data: '2', socket_id: pc.id, info: 'user_count,subscription_count' },
    { channel: 'news', name: 'three', data: '3' },
  ]);
  assert.deepEqual(await res.json(), { batch: [{ subscription_count: 2 }, { user_count: 2, subscription_count: 3 }, {}] });
  res = await a.api.trigger(['news', 'presence-crew'], 'four', '4', { info: 'user_count,subscription_count' });
  assert.deepEqual(await res.json(),
    { channels: { news: { subscription_count: 2 }, 'presence-crew': { user_count: 2, subscription_count: 3 } } });

  await cl.sentinel('news', [pb, pc], c);
  await cl.sentinel('presence-crew', [pb, pc, pc2], b);
  const heard = (p, channel) => p.messages.filter((m) => m.channel === channel && !m.event.startsWith('pusher')).map((m) => m.event);
  for (const p of [pb, pc]) assert.deepEqual(heard(p, 'news'), ['one', 'three', 'four', 'sentinel']);
  for (const p of [pb, pc2]) assert.deepEqual(heard(p, 'presence-crew'), ['two', 'four', 'sentinel']);
  assert.deepEqual(heard(pc, 'presence-crew'), ['four', 'sentinel'], 'the socket named by socket_id');
});

clusterTest('events published alternately on two nodes arrive everywhere in order', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const watchers = [await cl.connect(c), await cl.connect(a), await cl.connect(b)];
  for (const p of watchers) await p.join('ordered');
  const count = 200;
  // Each publish is answered before the next one goes, to the other node.
  for (let i = 0; i < count; i++) await (i % 2 ? b : a).api.trigger('ordered', 'n', { i });
  for (const p of watchers) await eventually(() => p.of('n').length >= count, { what: `${count} events` });
  await cl.sentinel('ordered', watchers, c);
  const expected = Array.from({ length: count }, (_, i) => i);
  for (const [k, p] of watchers.entries()) {
    assert.deepEqual(p.of('n').map((m) => m.payload.i), expected, `the socket on ${['c', 'a', 'b'][k]}`);
  }
});

// An encrypted channel across the nodes: the SDK encrypts through node a,
// pusher-js on b and c decrypts what the bus carried byte for byte, and a
// client event there is refused on any node.
clusterTest('an encrypted channel: ciphertext relayed across the nodes, client events refused (pusher-js)', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const encryptionMasterKeyBase64 = require('node:crypto').randomBytes(32).toString('base64');
  const auth = await authEndpoint(undefined, { encryptionMasterKeyBase64 });
  t.after(() => auth.close());
  const channelName = 'private-encrypted-vault';
  const clients = [b, c].map((n) => cl.track(pusherJs(n.port, auth.address().port, `u-${n.id}`)));
  const channels = clients.map((p) => p.subscribe(channelName));
  await Promise.all(channels.map((ch) => subscribed(ch)));
  const got = channels.map((ch) => new Promise((resolve) => ch.bind('secret', resolve)));
  const PusherServer = require('pusher');
  const api = new PusherServer({ appId: cl.app.app_id, key: cl.app.key, secret: cl.app.secret, host: '127.0.0.1',
    port: a.port, useTLS: false, encryptionMasterKeyBase64 });
  await api.trigger(channelName, 'secret', { word: 'swordfish', text: 'ü€😀' });
  for (const data of await Promise.all(got)) assert.deepEqual(data, { word: 'swordfish', text: 'ü€😀' });

  // pusher-js refuses to send client events here; a raw one from node c's
  // socket is refused by the server.
  const raw = await cl.connect(c);
  await raw.join(channelName);
  raw.send({ event: 'client-peek', channel: channelName, data: {} });
  const refusal = await raw.waitFor((m) => m.event === 'pusher:error', { what: 'the refusal' });
  assert.deepEqual(refusal.payload, { code: null, message: 'Client events are not supported on encrypted channels' });
});

clusterTest('presence is per user across the nodes (pusher-js)', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const auth = await authEndpoint();
  t.after(() => auth.close());
  const authPort = auth.address().port;
  const client = (node, user) => cl.track(pusherJs(node.port, authPort, user));
  const channelName = 'presence-team';

  // bob, on C, watches the others come and go.
  const bob = client(c, 'bob').subscribe(channelName);
  await subscribed(bob);
  const added = [];
  const removed = [];
  bob.bind('pusher:member_added', (m) => added.push(m.id));
  bob.bind('pusher:member_removed', (m) => removed.push(m.id));
  const sentinel = async (channels) => {
    const got = channels.map((ch) => new Promise((resolve) => {
      const f = () => { ch.unbind('sentinel', f); resolve(); };
      ch.bind('sentinel', f);
    }));
    await a.api.trigger(channelName, 'sentinel', {});
    await Promise.all(got);
  };

  // alice on A, then on B: one member, announced once.
  const alice1 = client(a, 'alice');
  const aliceOnA = alice1.subscribe(channelName);
  await subscribed(aliceOnA);
  const alice2 = client(b, 'alice');
  const aliceOnB = alice2.subscribe(channelName);
  const listB = await subscribed(aliceOnB);
  assert.equal(listB.count, 2);
  assert.deepEqual(Object.keys(listB.members).sort(), ['alice', 'bob']);

  // carol joins from every node in turn; each node's list is the same.
  const carols = [];
  for (const n of [a, b, c]) {
    const ch = client(n, 'carol').subscribe(channelName);
    const list = await subscribed(ch);
    assert.deepEqual(Object.keys(list.members).sort(), ['alice', 'bob', 'carol'], `the list from node ${n.id}`);
    assert.deepEqual(list.members.carol, { name: 'carol' });
    carols.push(ch);
  }
  await sentinel([bob, ...carols]);
  assert.deepEqual(added, ['alice', 'carol'], 'each user announced once');
  for (const ch of [bob, aliceOnA, aliceOnB, ...carols]) assert.equal(ch.members.count, 3);

  // One of alice's sockets goes: she stays a member.
  alice1.disconnect();
  await eventually(async () => (await c.query(`/channels/${channelName}`, { info: 'subscription_count' })).subscription_count === 5,
    { what: 'the subscription count to drop to 5' });
  await sentinel([bob, ...carols]);
  assert.deepEqual(removed, [], 'no member_removed while alice has a socket on B');
  assert.equal(bob.members.count, 3);

  // Her last socket goes: removed once, on every node.
  alice2.disconnect();
  await eventually(() => removed.length > 0, { what: 'member_removed of alice' });
  for (const ch of carols) await eventually(() => ch.members.count === 2, { what: 'carol to see alice leave' });
  await sentinel([bob, ...carols]);
  assert.deepEqual(removed, ['alice']);
  assert.equal(bob.members.get('alice'), null);
});

clusterTest('webhooks come once for the whole cluster', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const count = (name, channel, user) => cl.hooksOf(name, channel, user).length;
  const subscriptions = async (channel) => (await a.query(`/channels/${channel}`, { info: 'subscription_count' })).subscription_count ?? 0;

  // Three sockets on three nodes join at the same moment: one channel_occupied.
  const room = [await cl.connect(a), await cl.connect(b), await cl.connect(c)];
  await Promise.all(room.map((p) => p.join('room')));
  await cl.hooks.waitFor(() => count('channel_occupied', 'room') > 0, 10000, 'channel_occupied');
  await cl.hookSentinel();
  assert.equal(count('channel_occupied', 'room'), 1);

  // One leaves: the channel stays occupied.
  await room[0].close();
  await eventually(async () => (await subscriptions('room')) === 2, { what: 'two subscriptions left' });
  await cl.hookSentinel();
  assert.equal(count('channel_vacated', 'room'), 0);
  // The last two leave at the same moment, on two nodes: one channel_vacated.
  await Promise.all([room[1].close(), room[2].close()]);
  await cl.hooks.waitFor(() => count('channel_vacated', 'room') > 0, 10000, 'channel_vacated');
  await cl.hookSentinel();
  assert.equal(count('channel_vacated', 'room'), 1);

  // One user on two nodes, and another on the third: member_added once each.
  const u1a = await cl.connect(a);
  const u1b = await cl.connect(b);
  const u2c = await cl.connect(c);
  await Promise.all([u1a.join('presence-hooks', { userId: 'u1' }), u1b.join('presence-hooks', { userId: 'u1' })]);
  await u2c.join('presence-hooks', { userId: 'u2' });
  await cl.hooks.waitFor(() => count('member_added', 'presence-hooks', 'u2') > 0, 10000, 'member_added of u2');
  await cl.hookSentinel();
  assert.equal(count('member_added', 'presence-hooks', 'u1'), 1);
  assert.equal(count('member_added', 'presence-hooks', 'u2'), 1);
  assert.equal(count('channel_occupied', 'presence-hooks'), 1);

  // u1's socket on A goes: no member_removed; the one on B goes: one.
  await u1a.close();
  await eventually(async () => (await subscriptions('presence-hooks')) === 2, { what: 'two subscriptions left' });
  await cl.hookSentinel();
  assert.equal(count('member_removed', 'presence-hooks', 'u1'), 0);
  await u1b.close();
  await cl.hooks.waitFor(() => count('member_removed', 'presence-hooks', 'u1') > 0, 10000, 'member_removed of u1');
  await cl.hookSentinel();
  assert.equal(count('member_removed', 'presence-hooks', 'u1'), 1);
  assert.equal(count('member_removed', 'presence-hooks', 'u2'), 0);
  assert.equal(count('channel_vacated', 'presence-hooks'), 0);

  // A client event that reaches sockets on two other nodes: one client_event.
  const talk = [await cl.connect(a), await cl.connect(b), await cl.connect(c)];
  for (const p of talk) await p.join('private-talk');
  talk[0].send({ event: 'client-said', channel: 'private-talk', data: { w: 'hi' } });
  for (const p of talk.slice(1)) await p.waitFor((m) => m.event === 'client-said', { what: 'the client event' });
  await cl.hooks.waitFor(() => count('client_event', 'private-talk') > 0, 10000, 'client_event');
  await cl.hookSentinel();
  assert.deepEqual(cl.hooksOf('client_event', 'private-talk').map((e) => [e.event, e.socket_id]), [['client-said', talk[0].id]]);
  assert.ok(cl.hooks.hooks.every((h) => h.valid), 'every webhook signed');
});

clusterTest('every node answers the queries for the whole cluster', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const nodes = cl.list;
  const at = async (node, channel, opts) => { const p = await cl.connect(node); await p.join(channel, opts); return p; };
  await at(a, 'presence-q1', { userId: 'u1' });
  await at(b, 'presence-q1', { userId: 'u1' });
  const u2 = await at(c, 'presence-q1', { userId: 'u2' });
  await at(b, 'presence-q2', { userId: 'u3' });
  await at(a, 'private-q3');
  await at(c, 'private-q3');
  await at(c, 'q4');

  const list = await sameEverywhere(nodes, '/channels', {},
    { channels: { 'presence-q1': {}, 'presence-q2': {}, 'private-q3': {}, q4: {} } });
  assert.deepEqual(Object.keys(list[0].channels), ['presence-q1', 'presence-q2', 'private-q3', 'q4'], 'sorted');
  await sameEverywhere(nodes, '/channels', { filter_by_prefix: 'presence-', info: 'user_count' },
    { channels: { 'presence-q1': { user_count: 2 }, 'presence-q2': { user_count: 1 } } });
  await sameEverywhere(nodes, '/channels', { filter_by_prefix: 'private-' }, { channels: { 'private-q3': {} } });
  await sameEverywhere(nodes, '/channels/presence-q1', { info: 'subscription_count,user_count' },
    { occupied: true, user_count: 2, subscription_count: 3 });
  await sameEverywhere(nodes, '/channels/private-q3', { info: 'subscription_count' }, { occupied: true, subscription_count: 2 });
  await sameEverywhere(nodes, '/channels/q4', { info: 'subscription_count' }, { occupied: true, subscription_count: 1 });
  await sameEverywhere(nodes, '/channels/nobody-here', { info: 'subscription_count' }, { occupied: false });
  await sameEverywhere(nodes, '/channels/presence-q1/users', {}, { users: [{ id: 'u1' }, { id: 'u2' }] });
  // The other application's channels are its own.
  const other = await cl.connect(a, OTHER_APP.key);
  await other.join('q4');
  for (const n of nodes) {
    await eventually(async () => {
      const res = await n.apiOf(OTHER_APP).get({ path: '/channels', params: {} });
      return isDeepStrictEqual(await res.json(), { channels: { q4: {} } });
    }, { what: `the other application's channels from ${n.id}` });
  }
  await sameEverywhere(nodes, '/channels/q4', { info: 'subscription_count' }, { occupied: true, subscription_count: 1 });

  // u2 leaves: every node follows.
  await u2.close();
  await sameEverywhere(nodes, '/channels/presence-q1', { info: 'subscription_count,user_count' },
    { occupied: true, user_count: 1, subscription_count: 2 });
  await sameEverywhere(nodes, '/channels/presence-q1/users', {}, { users: [{ id: 'u1' }] });
  await sameEverywhere(nodes, '/channels', { filter_by_prefix: 'presence-', info: 'user_count' },
    { channels: { 'presence-q1': { user_count: 1 }, 'presence-q2': { user_count: 1 } } });
});

clusterTest('a member list carries each user\'s info from their earliest socket in the cluster', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const channel = 'presence-info';
  const first = await cl.connect(a);
  await first.join(channel, { userId: 'alice', userInfo: { v: 1 } });
  const second = await cl.connect(b);
  await second.join(channel, { userId: 'alice', userInfo: { v: 2 } });
  // A look from every node, as the same other user.
  const lookers = [];
  const look = async (node) => {
    const p = await cl.connect(node);
    lookers.push(p);
    return (await p.join(channel, { userId: 'watcher', userInfo: {} })).presence;
  };
  for (const n of [a, b, c]) {
    const list = await look(n);
    assert.deepEqual([...list.ids].sort(), ['alice', 'watcher'], `ids from ${n.id}`);
    assert.equal(list.count, 2);
    assert.deepEqual(list.hash.alice, { v: 1 }, `alice's info from ${n.id}`);
  }

  // A client event on a presence channel reaches every node naming the
  // sender's user, as its node encoded it; its one webhook names the user too.
  second.send({ event: 'client-wave', channel, data: { hi: 1 } });
  for (const p of [first, ...lookers]) {
    const { payload, ...wave } = await p.waitFor((x) => x.event === 'client-wave', { what: 'the client event' });
    assert.deepEqual(wave, { event: 'client-wave', channel, data: { hi: 1 }, user_id: 'alice' });
  }
  await cl.hooks.waitFor(() => cl.hooksOf('client_event', channel).length > 0, 10000, 'client_event');
  await cl.hookSentinel();
  assert.deepEqual(cl.hooksOf('client_event', channel).map((e) => [e.socket_id, e.user_id]), [[second.id, 'alice']]);

  // The earliest socket unsubscribes: the next one's info is alice's now.
  first.leave(channel);
  await eventually(async () => (await a.query(`/channels/${channel}`, { info: 'subscription_count' })).subscription_count === 4,
    { what: 'the first socket gone' });
  for (const n of [c, a]) assert.deepEqual((await look(n)).hash.alice, { v: 2 }, `alice's info from ${n.id}`);
  await cl.sentinel(channel, lookers, b);
  for (const p of lookers) assert.deepEqual(p.of('pusher_internal:member_removed'), [], 'alice still has a socket');
});

clusterTest('each node reloads its own applications: an added one is served across the cluster', async (t) => {
  const cl = await startCluster(t);
  const [a, b, c] = cl.list;
  const other = await cl.connect(c, OTHER_APP.key);
  const added = { name: 'added', app_id: '9', key: 'added-key', secret: 'added-secret', enabled: true };
  // `other` goes and `added` comes, on every node.
  for (const n of cl.list) {
    const text = fs.readFileSync(n.configPath, 'utf8');
    fs.writeFileSync(n.configPath, `${text.slice(0, text.indexOf('apps:\n'))}apps:\n${yamlApps([cl.app, added])}\n`);
    process.kill(n.pid, 'SIGHUP');
  }
  await other.ended();
  assert.deepEqual(other.messages.at(-1).payload, { code: 4003, message: 'Application disabled' });
  const apiOfAdded = b.apiOf(added);
  await eventually(() => apiOfAdded.get({ path: '/channels' }).then((r) => r.status === 200), { what: 'the added application' });
  const listeners = [];
  for (const n of [a, c]) {
    await eventually(() => n.apiOf(added).get({ path: '/channels' }).then((r) => r.status === 200), { what: `added on ${n.id}` });
    const p = await cl.connect(n, added.key);
    await p.join('fresh');
    listeners.push(p);
  }
  await apiOfAdded.trigger('fresh', 'hello', { from: 'b' });
  for (const p of listeners) assert.deepEqual((await p.waitFor((m) => m.event === 'hello')).payload, { from: 'b' });
  assert.deepEqual(await b.apiOf(added).get({ path: '/channels' }).then((r) => r.json()), { channels: { fresh: {} } });
});
