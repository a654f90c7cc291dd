'use strict';
// The limits of an application (apps[].limits), with pusher-js 8 and raw
// sockets: the client event rate of a socket, the connections of the
// application, the members of a presence channel and the size of their user
// info, the deadline for a socket to authorize itself; a reload that changes
// a limit; and a three-node cluster for the limits that count every node.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const { start, DEMO_APP } = require('./lib/server');
const { authEndpoint } = require('./lib/auth');
const { connect } = require('./lib/rawws');
const { open, join, expectEvent, drained, sign } = require('./lib/clients');
const { clusterTest, startCluster, eventually, sleep } = require('./lib/cluster');

const withLimits = (limits) => ({ apps: [{ ...DEMO_APP, limits }] });

async function until(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A pusher-js client recording its states and errors; signed by the auth
// endpoint at `authPort` as `user`.
function client(port, authPort, user = 'someone') {
  const options = { wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true };
  if (authPort) options.channelAuthorization = { endpoint: `http://127.0.0.1:${authPort}/auth`, transport: 'ajax', headers: { 'X-User': user } };
  const pusher = new Pusher('demo-key', options);
  const seen = { states: [], errors: [] };
  pusher.connection.bind('state_change', (s) => seen.states.push(s.current));
  pusher.connection.bind('error', (e) => seen.errors.push(e?.data ?? e));
  return { pusher, seen };
}

function api(port) {
  return new PusherServer({ appId: DEMO_APP.app_id, key: DEMO_APP.key, secret: DEMO_APP.secret, host: '127.0.0.1', port, useTLS: false });
}

// The code of an error pusher-js reported: a pusher:error's own, or the
// close's of a refused connection.
const codeOf = (e) => e?.code ?? e?.error?.data?.code;

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    channel.bind('pusher:subscription_succeeded', resolve);
    channel.bind('pusher:subscription_error', reject);
  });
}

// Opens a raw socket: its first message tells whether it was taken (the
// greeting) or refused (a pusher:error, then the server closes it).
async function opening(port) {
  const raw = await connect(port, '/app/demo-key?protocol=7');
  const first = await raw.json();
  return { raw, first, taken: first.event === 'pusher:connection_established' };
}

// Sends a ping and waits for the pong: everything the socket sent before it
// has been handled, and what that queued for the socket has arrived.
async function pingPong(raw) {
  raw.sendText(JSON.stringify({ event: 'pusher:ping', data: {} }));
  const seen = [];
  for (;;) {
    const m = await raw.json();
    if (m.event === 'pusher:pong') return seen;
    seen.push(m);
  }
}

const rateRefusal = { code: 4301, message: 'Client event rejected due to rate limit' };

test('client events past the rate are dropped with 4301, the socket stays, and the next second passes again', async (t) => {
  const server = await start(withLimits({ client_events_per_second: 5 }));
  const auth = await authEndpoint();
  t.after(async () => { await server.stop(); auth.close(); });

  const receiver = await open(server.port);
  const sender = await open(server.port);
  for (const raw of [receiver, sender]) {
    join(raw, 'private-room');
    await expectEvent(raw, 'pusher_internal:subscription_succeeded');
  }
  // A burst of 30 takes at least six seconds to pass whole at 5 a second:
  // some are refused. Each event either reaches the receiver or is refused.
  const burst = 30;
  for (let i = 0; i < burst; i++) sender.sendText(JSON.stringify({ event: 'client-n', channel: 'private-room', data: JSON.stringify({ i }) }));
  const answers = await pingPong(sender);
  for (const m of answers) {
    assert.equal(m.event, 'pusher:error');
    assert.deepEqual(m.data, rateRefusal);
  }
  assert.ok(answers.length > 0, 'some events refused');
  // Those that passed were queued for the receiver before the pong: an API
  // event published now comes after them.
  await api(server.port).trigger('private-room', 'sentinel', {});
  const got = [];
  for (;;) {
    const m = await receiver.json();
    if (m.event === 'sentinel') break;
    assert.equal(m.event, 'client-n');
    got.push(JSON.parse(m.data).i);
  }
  await expectEvent(sender, 'sentinel');
  assert.equal(got.length + answers.length, burst);
  assert.ok(got.length >= 5, `the first second's events pass (${got.length})`);
  assert.deepEqual(got, [...got].sort((a, b) => a - b), 'in order');

  // The socket is still open; once the clock has passed a second, events go again.
  await sleep(1100);
  sender.sendText(JSON.stringify({ event: 'client-n', channel: 'private-room', data: JSON.stringify({ i: 'later' }) }));
  assert.deepEqual(await pingPong(sender), []);
  assert.equal(JSON.parse((await expectEvent(receiver, 'client-n')).data).i, 'later');

  // pusher-js reports the refusal as an error and stays connected.
  const pj = client(server.port, auth.address().port);
  t.after(() => pj.pusher.disconnect());
  const channel = pj.pusher.subscribe('private-room');
  await subscribed(channel);
  for (let i = 0; i < burst; i++) channel.trigger('client-n', { i });
  await until(() => pj.seen.errors.some((e) => e.code === 4301), 'the 4301 error in pusher-js');
  assert.deepEqual(pj.seen.errors.find((e) => e.code === 4301), rateRefusal);
  assert.equal(pj.pusher.connection.state, 'connected');
});

test('a socket past max_connections is refused at its opening with 4004, and pusher-js does not come back', async (t) => {
  const server = await start(withLimits({ max_connections: 2 }));
  t.after(() => server.stop());
  const held = [await open(server.port), await open(server.port)];
  t.after(() => held.forEach((r) => r.destroy()));

  const third = await opening(server.port);
  assert.equal(third.taken, false);
  assert.deepEqual(third.first, { event: 'pusher:error', data: { code: 4004, message: 'Application is over connection quota' } });
  await third.raw.end();

  const pj = client(server.port);
  t.after(() => pj.pusher.disconnect());
  await until(() => pj.seen.states.at(-1) === 'disconnected', 'pusher-js to give up');
  assert.ok(pj.seen.errors.some((e) => codeOf(e) === 4004), JSON.stringify(pj.seen.errors));

  // A socket that goes frees its place for the next one; pusher-js, refused,
  // stays disconnected.
  held.shift().destroy();
  let next;
  await until(async () => {
    const o = await opening(server.port);
    if (o.taken) next = o.raw; else o.raw.destroy();
    return o.taken;
  }, 'a place to free');
  held.push(next);
  assert.equal(pj.pusher.connection.state, 'disconnected');
  assert.deepEqual(pj.seen.states, ['disconnected']);
});

test('the 101st user of a presence channel is refused and an extra socket of a member is not', async (t) => {
  const server = await start(withLimits({ max_presence_members: 100 }));
  const auth = await authEndpoint();
  t.after(async () => { await server.stop(); auth.close(); });

  const members = [];
  t.after(() => members.forEach((r) => r.destroy()));
  const member = async (i) => {
    const raw = await open(server.port);
    members.push(raw);
    join(raw, 'presence-big', { userId: `u${i}`, userInfo: { i } });
    return raw;
  };
  for (let i = 1; i < 100; i++) await member(i);
  // Each member's reply, after the member_added of those who joined later
  // (the joins are taken in any order).
  for (const raw of members) {
    for (;;) if ((await raw.json()).event === 'pusher_internal:subscription_succeeded') break;
  }
  // The last joins once the others are in: it hears of nobody.
  const last = await member(100);
  await expectEvent(last, 'pusher_internal:subscription_succeeded');

  // The 101st user, with pusher-js: an error with code null, no member
  // added, and the connection stays.
  const pj = client(server.port, auth.address().port, 'u101');
  t.after(() => pj.pusher.disconnect());
  pj.pusher.subscribe('presence-big');
  await until(() => pj.seen.errors.length > 0, 'the refusal');
  assert.deepEqual(pj.seen.errors, [{ code: null, message: 'Presence channel member limit (100) reached' }]);
  assert.equal(pj.pusher.connection.state, 'connected');

  // Another socket of u1 joins, and the list still counts 100 users.
  const again = await open(server.port);
  members.push(again);
  join(again, 'presence-big', { userId: 'u1', userInfo: { i: 1 } });
  const reply = await expectEvent(again, 'pusher_internal:subscription_succeeded');
  const presence = JSON.parse(reply.data).presence;
  assert.equal(presence.count, 100);
  assert.equal(Object.keys(presence.hash).length, 100);
  assert.equal(presence.ids.includes('u101'), false);
  // Nobody heard of u101, nor of u1's second socket.
  assert.equal(await drained(server.port, last, 'presence-big'), true);
});

test('a presence join whose user info is too long is refused and the socket stays', async (t) => {
  const server = await start(withLimits({ max_user_info_bytes: 32 }));
  t.after(() => server.stop());
  const raw = await open(server.port);
  t.after(() => raw.destroy());
  join(raw, 'presence-room', { userId: 'ann', userInfo: { name: 'x'.repeat(40) } });
  assert.deepEqual((await expectEvent(raw, 'pusher:error')).data, { code: null, message: 'Presence user info over the limit of 32 bytes' });
  // As encoded, {"name":"xxxxxxxxxxxxxxxxxxxxx"} is 32 bytes: it fits.
  join(raw, 'presence-room', { userId: 'ann', userInfo: { name: 'x'.repeat(21) } });
  const presence = JSON.parse((await expectEvent(raw, 'pusher_internal:subscription_succeeded')).data).presence;
  assert.deepEqual(presence.ids, ['ann']);
});

test('a socket that does not authorize itself in time is closed with 4009, and one that does stays', async (t) => {
  const server = await start(withLimits({ authorize_connections_seconds: 1 }));
  t.after(() => server.stop());
  // Opened first, so its deadline comes first.
  const good = await open(server.port);
  t.after(() => good.destroy());
  join(good, 'private-room');
  await expectEvent(good, 'pusher_internal:subscription_succeeded');
  const lazy = await open(server.port);
  join(lazy, 'news');
  await expectEvent(lazy, 'pusher_internal:subscription_succeeded');
  const pj = client(server.port);
  t.after(() => pj.pusher.disconnect());
  await subscribed(pj.pusher.subscribe('news'));
  // pusher-js closes a refused socket once more after the server closed
  // it, and that close waits 30 s for an answer that cannot come: its timer
  // is let go once the test has seen the close.
  const pjSocket = pj.pusher.connection.connection?.transport?.socket;

  assert.deepEqual((await expectEvent(lazy, 'pusher:error')).data, { code: 4009, message: 'Connection is unauthorized' });
  const close = await lazy.next();
  assert.equal(close.opcode, 8);
  assert.equal(close.payload.readUInt16BE(0), 4009);
  assert.equal(close.payload.subarray(2).toString(), 'Connection is unauthorized');
  await lazy.end();

  // pusher-js takes 4009 as a refusal and does not reconnect.
  await until(() => pj.seen.states.at(-1) === 'disconnected', 'pusher-js to be closed');
  assert.ok(pj.seen.errors.some((e) => codeOf(e) === 4009), JSON.stringify(pj.seen.errors));
  if (pjSocket?._closeTimer) clearTimeout(pjSocket._closeTimer);
  // The authorized socket is past its deadline too, and still served.
  assert.deepEqual(await pingPong(good), []);
});

test('a reload that changes a limit applies to the next socket', async (t) => {
  const server = await start(withLimits({ max_connections: 1 }));
  t.after(() => server.stop());
  const first = await open(server.port);
  t.after(() => first.destroy());
  const refused = await opening(server.port);
  assert.equal(refused.first.data.code, 4004);
  refused.raw.destroy();

  const config = fs.readFileSync(server.configPath, 'utf8');
  fs.writeFileSync(server.configPath, config.replace('max_connections: 1', 'max_connections: 2'));
  process.kill(server.pid, 'SIGHUP');
  let second;
  await until(async () => {
    const o = await opening(server.port);
    if (o.taken) second = o.raw; else o.raw.destroy();
    return o.taken;
  }, 'the reload to raise the limit');
  t.after(() => second.destroy());
  // The socket held from before is untouched.
  assert.deepEqual(await pingPong(first), []);
  const third = await opening(server.port);
  assert.equal(third.first.data.code, 4004);
  third.raw.destroy();
});

clusterTest('three nodes share the member limit exactly and the connection limit as last reported', async (t) => {
  const cluster = await startCluster(t, { limits: { max_presence_members: 2, max_connections: 4 } });
  const { a, b, c } = cluster.nodes;

  // One user on a, another on b: a third on c is refused, u1's socket on c is not.
  const p1 = await cluster.connect(a);
  await p1.join('presence-x', { userId: 'u1' });
  const p2 = await cluster.connect(b);
  await p2.join('presence-x', { userId: 'u2' });
  const p3 = await cluster.connect(c);
  const channelData = JSON.stringify({ user_id: 'u3', user_info: { name: 'u3' } });
  p3.send({ event: 'pusher:subscribe', data: { channel: 'presence-x', channel_data: channelData, auth: `demo-key:${sign('demo-secret', [p3.id, 'presence-x', channelData])}` } });
  const refusal = await p3.waitFor((m) => m.event === 'pusher:error', { what: 'the refusal' });
  assert.deepEqual(refusal.payload, { code: null, message: 'Presence channel member limit (2) reached' });
  const p4 = await cluster.connect(c);
  const list = await p4.join('presence-x', { userId: 'u1' });
  assert.equal(list.presence.count, 2);
  assert.deepEqual([...list.presence.ids].sort(), ['u1', 'u2']);
  assert.deepEqual((await a.query('/channels/presence-x/users')).users.map((u) => u.id).sort(), ['u1', 'u2']);
  await cluster.sentinel('presence-x', [p1, p2]);
  assert.equal(p1.of('pusher_internal:member_added').length, 1);  // u2 only

  // Four sockets open: a (1), b (1), c (2). Once the heartbeats have told
  // a of the others, a refuses a fifth.
  await eventually(async () => {
    const o = await opening(a.port);
    o.raw.destroy();
    return !o.taken && o.first.data.code === 4004;
  }, { what: 'node a to refuse the fifth socket' });
  // A socket that closes on c makes room on a, once reported.
  await p3.close();
  let taken;
  await eventually(async () => {
    const o = await opening(a.port);
    if (o.taken) taken = o.raw; else o.raw.destroy();
    return o.taken;
  }, { what: 'node a to take a socket again' });
  taken.destroy();
});

clusterTest('a presence join the cluster refuses for the member limit does not pass the authorization deadline', async (t) => {
  const cluster = await startCluster(t, { limits: { max_presence_members: 1, authorize_connections_seconds: 2 } });
  const { a, b } = cluster.nodes;
  const p1 = await cluster.connect(a);
  await p1.join('presence-x', { userId: 'u1' });
  const p2 = await cluster.connect(b);
  const channelData = JSON.stringify({ user_id: 'u2' });
  p2.send({ event: 'pusher:subscribe', data: { channel: 'presence-x', channel_data: channelData, auth: `demo-key:${sign('demo-secret', [p2.id, 'presence-x', channelData])}` } });
  const refusal = await p2.waitFor((m) => m.event === 'pusher:error', { what: 'the refusal' });
  assert.deepEqual(refusal.payload, { code: null, message: 'Presence channel member limit (1) reached' });
  const closed = await p2.waitFor((m) => m.event === 'pusher:error' && m.payload.code === 4009, { what: 'the deadline', ms: 15000 });
  assert.equal(closed.payload.message, 'Connection is unauthorized');
  assert.equal(p1.closed, false);
});
