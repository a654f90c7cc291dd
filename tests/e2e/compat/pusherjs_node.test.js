'use strict';
// pusher-js 8 in Node and the `pusher` server SDK against the real server,
// used as an application uses them: subscriptions authorised by a back end
// of our own, presence, client events, publishing, channel queries,
// webhooks, and the client's reconnect when the server goes away.

const test = require('node:test');
const assert = require('node:assert/strict');
const PusherServer = require('pusher');
const { start, DEMO_APP } = require('../lib/server');
const { receiver } = require('../lib/webhooks');
const { sdk, backend, client, deadline, connected, subscribed, next, nextError, until, record, settled } = require('./helpers');

// A server and a back end; everything a test opens is closed after it.
async function setup(t, opts = {}, backOpts = {}) {
  const server = await start(opts);
  const back = await backend(backOpts);
  const clients = [];
  t.after(async () => {
    for (const c of clients) c.disconnect();
    await server.stop();
    await back.close();
  });
  const open = (user, extra) => { const c = client(server.port, back, user, extra); clients.push(c); return c; };
  return { server, back, open, api: sdk(server.port) };
}

test('subscriptions: public without auth, private and presence signed by the back end, refusals', async (t) => {
  const { back, open } = await setup(t);
  const alice = open('alice');
  const socketId = await connected(alice);
  assert.match(socketId, /^\d+\.\d+$/);

  await subscribed(alice.subscribe('news'));
  await subscribed(alice.subscribe('private-orders'));
  const members = await subscribed(alice.subscribe('presence-lobby'));
  assert.deepEqual(back.requests.map((r) => [r.channel, r.socketId]),
    [['private-orders', socketId], ['presence-lobby', socketId]], 'public channels ask the back end nothing');
  assert.equal(members.count, 1);
  assert.deepEqual(members.me, { id: 'alice', info: { name: 'ALICE' } });

  // A signature under another secret: the server refuses it with a
  // pusher:error, the socket stays open and a later good subscription works.
  const forged = await backend({ secret: 'not-the-secret' });
  t.after(() => forged.close());
  const eve = open('eve', { channelAuthorization: { endpoint: forged.authUrl, transport: 'ajax', headers: { 'X-User': 'eve' } } });
  const eveId = await connected(eve);
  for (const channel of ['private-orders', 'presence-lobby']) {
    const error = nextError(eve);
    eve.subscribe(channel);
    assert.deepEqual(await error, { code: null, message: `Auth value for subscription to ${channel} is invalid` });
    eve.unsubscribe(channel);
  }
  await subscribed(eve.subscribe('news'));
  assert.equal(eve.connection.state, 'connected');
  assert.equal(eve.connection.socket_id, eveId);
});

test('presence: one user on two connections is one member, in the client and in the channel queries', async (t) => {
  const { open, api } = await setup(t);
  const bob = open('bob');
  const bobChannel = bob.subscribe('presence-team');
  await subscribed(bobChannel);
  const added = [], removed = [];
  bobChannel.bind('pusher:member_added', (m) => added.push(m));
  bobChannel.bind('pusher:member_removed', (m) => removed.push(m));

  const alice1 = open('alice');
  await subscribed(alice1.subscribe('presence-team'));
  await until(() => added.length === 1, 5000, 'alice announced');
  const alice2 = open('alice');
  const seenBySecond = await subscribed(alice2.subscribe('presence-team'));
  assert.equal(seenBySecond.count, 2);
  const listed = [];
  seenBySecond.each((m) => listed.push(m));
  assert.deepEqual(listed.sort((a, b) => a.id.localeCompare(b.id)),
    [{ id: 'alice', info: { name: 'ALICE' } }, { id: 'bob', info: { name: 'BOB' } }]);

  const channelInfo = async () => (await api.get({ path: '/channels/presence-team', params: { info: 'user_count,subscription_count' } })).json();
  assert.deepEqual(await channelInfo(), { occupied: true, user_count: 2, subscription_count: 3 });
  const users = await (await api.get({ path: '/channels/presence-team/users' })).json();
  assert.deepEqual(users.users.map((u) => u.id).sort(), ['alice', 'bob']);

  // Her first connection goes: she is still there, nobody is told.
  alice1.disconnect();
  await until(async () => (await channelInfo()).subscription_count === 2, 5000, 'the socket gone');
  assert.equal(bobChannel.members.count, 2);
  assert.equal(removed.length, 0);
  assert.deepEqual(added.map((m) => m.id), ['alice']);

  alice2.disconnect();
  await until(() => removed.length === 1, 5000, 'alice removed');
  assert.deepEqual(removed[0], { id: 'alice', info: { name: 'ALICE' } });
  assert.equal(bobChannel.members.count, 1);
  assert.deepEqual(await channelInfo(), { occupied: true, user_count: 1, subscription_count: 1 });
});

test('client events reach the other subscribers, never the sender', async (t) => {
  const { open, api } = await setup(t);
  const [alice, bob, carol] = ['alice', 'bob', 'carol'].map((u) => open(u));
  for (const channel of ['private-chat', 'presence-chat']) {
    const [a, b, c] = await Promise.all([alice, bob, carol].map(async (p) => { const ch = p.subscribe(channel); await subscribed(ch); return ch; }));
    const seenByAlice = record(a);
    const atBob = next(b, 'client-typing');
    const atCarol = next(c, 'client-typing');
    a.trigger('client-typing', { who: 'alice', text: 'héllo 👋 <b>' });
    const got = await Promise.all([atBob, atCarol]);
    for (const g of got) assert.deepEqual(g.data, { who: 'alice', text: 'héllo 👋 <b>' });
    await settled(api, [a], channel);
    assert.deepEqual(seenByAlice, [], `the sender hears nothing on ${channel}`);
    // pusher-js hands the sender's user_id of a presence client event to
    // the handler as metadata, taken from the message's "user_id" member;
    // a private channel's handler gets empty metadata.
    const metadata = channel.startsWith('presence-') ? { user_id: 'alice' } : {};
    for (const g of got) assert.deepEqual(g.metadata, metadata, `the metadata on ${channel}`);
  }
});

test('client events the server refuses', async (t) => {
  const cases = [
    { name: 'an application without client events', app: { ...DEMO_APP, user_events: false }, channel: 'private-x',
      message: 'To send client events, you must enable this feature in the Settings.' },
    { name: 'a public channel', app: DEMO_APP, channel: 'public-x',
      message: 'Client event rejected - only supported on private and presence channels' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { open, api } = await setup(t, { apps: [c.app] });
      const [sender, peer] = [open('alice'), open('bob')];
      const [s, p] = await Promise.all([sender, peer].map(async (x) => { const ch = x.subscribe(c.channel); await subscribed(ch); return ch; }));
      const seen = record(p);
      const error = nextError(sender);
      s.trigger('client-nope', { n: 1 });
      assert.deepEqual(await error, { code: null, message: c.message });
      await settled(api, [p], c.channel);
      assert.deepEqual(seen, []);
      assert.equal(sender.connection.state, 'connected');
    });
  }
});

test('publishing with the server SDK: payloads arrive as sent, socket_id excludes one socket', async (t) => {
  const { open, api } = await setup(t);
  const alice = open('alice');
  const bob = open('bob');
  const aliceId = await connected(alice);
  const [a1, a2] = [alice.subscribe('orders'), alice.subscribe('private-orders')];
  const b1 = bob.subscribe('orders');
  await Promise.all([a1, a2, b1].map((ch) => subscribed(ch)));
  const seenByAlice = [a1, a2].map(record);

  const payloads = [
    { name: 'an object', data: { id: 7, items: [1, 2.5, -3e-7, true, null], nested: { deep: [[{}]] } } },
    { name: 'text outside ASCII and separators', data: { text: 'żółć 日本 🎉 \u2028\u2029 </script> & "quoted" \\' } },
    { name: 'a plain string', data: 'just text' },
    { name: 'a number out of the safe range', data: { n: 1.7976931348623157e308, big: 12345678901234567890 } },
    { name: 'a body near the 10 kB limit', data: { blob: 'x'.repeat(9900) } },
  ];
  for (const p of payloads) {
    const got = next(b1, 'order-placed');
    await api.trigger('orders', 'order-placed', p.data);
    assert.deepEqual((await got).data, JSON.parse(JSON.stringify(p.data)), p.name);
  }

  // Event names as frameworks write them, with dots and backslashes.
  const named = next(b1, 'App\\Events\\Order.Shipped');
  await api.trigger('orders', 'App\\Events\\Order.Shipped', { id: 1 });
  assert.deepEqual((await named).data, { id: 1 });

  // One publish to two channels; the socket that caused it is left out.
  const atBob = next(b1, 'status');
  const response = await api.trigger(['orders', 'private-orders'], 'status', { s: 'shipped' }, { socket_id: aliceId });
  assert.equal(response.status, 200);
  assert.deepEqual((await atBob).data, { s: 'shipped' });
  const atAlice = next(a2, 'status');
  await api.trigger(['orders', 'private-orders'], 'status', { s: 'delivered' }, { socket_id: bob.connection.socket_id });
  assert.deepEqual((await atAlice).data, { s: 'delivered' });
  await settled(api, [a1], 'orders');
  await settled(api, [a2], 'private-orders');
  const statuses = seenByAlice.map((seen) => seen.filter((e) => e.event === 'status').map((e) => e.data.s));
  assert.deepEqual(statuses, [['delivered'], ['delivered']]);

  // Data over 10 kB is refused, and the SDK reports it.
  await assert.rejects(api.trigger('orders', 'big', { blob: 'x'.repeat(10001) }), (e) => e.status === 413);
});

test('channel queries through the server SDK', async (t) => {
  const { open, api } = await setup(t);
  const [alice, bob] = [open('alice'), open('bob')];
  await Promise.all([
    subscribed(alice.subscribe('news')), subscribed(alice.subscribe('private-a')),
    subscribed(alice.subscribe('presence-room')), subscribed(bob.subscribe('presence-room')),
    subscribed(bob.subscribe('presence-other')),
  ]);
  const get = async (path, params) => {
    const res = await api.get({ path, params });
    assert.equal(res.status, 200);
    return res.json();
  };
  const cases = [
    ['/channels', {}, { channels: { news: {}, 'presence-other': {}, 'presence-room': {}, 'private-a': {} } }],
    ['/channels', { filter_by_prefix: 'presence-', info: 'user_count' },
      { channels: { 'presence-other': { user_count: 1 }, 'presence-room': { user_count: 2 } } }],
    ['/channels', { filter_by_prefix: 'private-' }, { channels: { 'private-a': {} } }],
    ['/channels/news', { info: 'subscription_count' }, { occupied: true, subscription_count: 1 }],
    ['/channels/presence-room', { info: 'user_count,subscription_count' }, { occupied: true, user_count: 2, subscription_count: 2 }],
    ['/channels/nobody-here', {}, { occupied: false }],
    ['/channels/presence-room/users', {}, { users: [{ id: 'alice' }, { id: 'bob' }] }],
  ];
  for (const [path, params, want] of cases) {
    const got = await get(path, params);
    if (got.users) got.users.sort((a, b) => a.id.localeCompare(b.id));
    assert.deepEqual(got, want, `${path} ${JSON.stringify(params)}`);
  }
  await assert.rejects(api.get({ path: '/channels/news/users' }), (e) => e.status === 400);
  await assert.rejects(api.get({ path: '/channels', params: { info: 'user_count' } }), (e) => e.status === 400);

  // A channel is gone once its last subscriber is.
  alice.unsubscribe('news');
  await until(async () => !(await get('/channels', {})).channels.news, 5000, 'news gone');
  assert.deepEqual(await get('/channels/news', {}), { occupied: false });
});

test('webhooks the SDK accepts, for what pusher-js clients do', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  t.after(() => hooks.close());
  const { open } = await setup(t, { apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }] });
  const alice = open('alice');
  const bob = open('bob');
  const aliceId = await connected(alice);
  const room = alice.subscribe('presence-room');
  await subscribed(room);
  const bobRoom = bob.subscribe('presence-room');
  await subscribed(bobRoom);
  const atBob = next(bobRoom, 'client-wave');
  room.trigger('client-wave', { hi: 1 });
  await atBob;
  alice.disconnect();
  bob.disconnect();

  const plain = (events) => events.map(({ name, channel, user_id: u, event }) => [name, channel, u ?? event ?? null]);
  const want = [
    ['channel_occupied', 'presence-room', null],
    ['member_added', 'presence-room', 'alice'],
    ['member_added', 'presence-room', 'bob'],
    ['client_event', 'presence-room', 'alice'],
    ['member_removed', 'presence-room', 'alice'],
    ['member_removed', 'presence-room', 'bob'],
    ['channel_vacated', 'presence-room', null],
  ];
  await hooks.waitFor((events) => events.length >= want.length, 8000, 'all webhooks');
  const events = hooks.events();
  // Deliveries are concurrent, so their order is not promised (nor is it by
  // Pusher): compare them as a set.
  assert.deepEqual(plain(events).sort(), want.slice().sort());
  const { data, ...clientEvent } = events.find((e) => e.name === 'client_event');
  assert.deepEqual(clientEvent, { name: 'client_event', channel: 'presence-room', event: 'client-wave', socket_id: aliceId, user_id: 'alice' });
  // The data as the client sent it, whether passed on as JSON or as its text.
  assert.deepEqual(typeof data === 'string' ? JSON.parse(data) : data, { hi: 1 });

  // Every delivery verifies with the SDK, and fails under another secret.
  const owner = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret' });
  const stranger = new PusherServer({ appId: '1', key: 'demo-key', secret: 'other-secret' });
  for (const h of hooks.hooks) {
    assert.equal(h.valid, true, h.body);
    assert.equal(stranger.webhook({ headers: h.headers, rawBody: h.body }).isValid(), false);
    const hook = owner.webhook({ headers: h.headers, rawBody: h.body });
    assert.equal(typeof hook.getTime().getTime(), 'number');
    assert.equal(hook.getEvents().length, 1);
  }
});

test('keep-alive: an idle pusher-js pings, and the pongs keep its connection', async (t) => {
  const { open } = await setup(t);
  // The client pings after this much silence and drops the connection when
  // no pong follows within pongTimeout.
  const alice = open('alice', { activityTimeout: 200, pongTimeout: 1000 });
  const id = await connected(alice);
  const pongs = [];
  const states = [];
  alice.connection.bind('message', (m) => { if (m.event === 'pusher:pong') pongs.push(m); });
  alice.connection.bind('state_change', ({ current }) => states.push(current));
  await until(() => pongs.length >= 3, 10000, 'three pongs');
  assert.deepEqual(states, []);
  assert.equal(alice.connection.socket_id, id);
});

test('pusher-js reconnects after the server is killed and a new one takes the port', async (t) => {
  let server = await start();
  const back = await backend();
  t.after(async () => { await server.stop(); await back.close(); });
  const alice = client(server.port, back, 'alice');
  t.after(() => alice.disconnect());
  const first = await connected(alice);
  const news = alice.subscribe('news');
  const room = alice.subscribe('presence-room');
  await Promise.all([subscribed(news), subscribed(room)]);

  const states = [];
  const reconnected = deadline(new Promise((resolve) => alice.connection.bind('state_change', ({ current }) => {
    states.push(current);
    if (current === 'connected') resolve(alice.connection.socket_id);
  })), 20000, 'the reconnect');
  const resubscribed = Promise.all([subscribed(news, 20000), subscribed(room, 20000)]);
  await server.stop();
  server = await start({ port: server.port });

  const second = await reconnected;
  // pusher-js reports "unavailable" after 10 s of connecting: a slow machine
  // may take that long to start the new server.
  assert.deepEqual(states.filter((s) => s !== 'unavailable'), ['connecting', 'connected']);
  await resubscribed;

  // The new server knows the resubscribed channels and delivers to them.
  const api = sdk(server.port);
  const users = await (await api.get({ path: '/channels/presence-room/users' })).json();
  assert.deepEqual(users, { users: [{ id: 'alice' }] });
  const got = next(news, 'after');
  await api.trigger('news', 'after', { ok: true });
  assert.deepEqual((await got).data, { ok: true });

  // A socket ID names one connection: the new server must not hand out one
  // the killed server gave, or a signature made for the old connection
  // would authorise the new one.
  await t.test('the new connection has a socket ID of its own', () => {
    assert.notEqual(second, first);
  });
});
