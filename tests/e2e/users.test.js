'use strict';
// Signed-in users on one node: pusher:signin and its refusals, the user's own
// channel #server-to-user-<id> (sendToUser), terminate_connections, presence
// members taken from the signin, and watchlist events; over raw sockets for
// the exact frames and with pusher-js and the server SDK as applications use
// them.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const { start, DEMO_APP } = require('./lib/server');
const { open, subscribe, join, expectEvent, answered } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');

const APP = { ...DEMO_APP, watchlist_events: true };
const sdkOf = (server, app = APP) =>
  new PusherServer({ appId: app.app_id, key: app.key, secret: app.secret, host: '127.0.0.1', port: server.port, useTLS: false });

// What the application's back end hands out for a signin (the SDK's own signing).
function signed(socketID, userData, secret = 'demo-secret') {
  const text = typeof userData === 'string' ? userData : JSON.stringify(userData);
  const sig = crypto.createHmac('sha256', secret).update(`${socketID}::user::${text}`).digest('hex');
  return { auth: `demo-key:${sig}`, user_data: text };
}

function signin(raw, userData, data = signed(raw.id, userData)) {
  raw.sendText(JSON.stringify({ event: 'pusher:signin', data }));
}

async function signedIn(raw, userData) {
  signin(raw, userData);
  const m = await expectEvent(raw, 'pusher:signin_success');
  return m;
}

const errorOf = (m) => (typeof m.data === 'string' ? JSON.parse(m.data) : m.data);

// The close frame's code and reason, once the server closes.
async function closeOf(raw, ms = 10000) {
  for (;;) {
    const f = await raw.next(ms);
    if (!f) throw new Error('closed without a close frame');
    if (f.opcode === 8) return { code: f.payload.readUInt16BE(0), reason: f.payload.subarray(2).toString('utf8') };
  }
}

function client(port, user, { watchlist, info } = {}) {
  const sdk = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret' });
  return new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    userAuthentication: {
      customHandler: ({ socketId }, callback) => {
        const data = { id: user, user_info: info ?? { name: user } };
        if (watchlist) data.watchlist = watchlist;
        callback(null, sdk.authenticateUser(socketId, data));
      },
    },
    channelAuthorization: {
      customHandler: ({ socketId, channelName }, callback) => callback(null, sdk.authorizeChannel(socketId, channelName)),
    },
  });
}

async function until(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('pusher:signin: the exact success frame, the refusals, and signing in again', async (t) => {
  const server = await start({ apps: [APP] });
  t.after(() => server.stop());
  const raw = await open(server.port);
  t.after(() => raw.destroy());

  // A refusal is a pusher:error with code null; the socket stays and is not signed in.
  const refusals = [
    ['a wrong signature', signed(raw.id, { id: '1' }, 'other-secret'), /^Invalid signature: Expected HMAC SHA256 hex digest of SOCKET_ID::user::USER_DATA/],
    ['an auth without a key', { auth: 'abc', user_data: '{"id":"1"}' }, /^Invalid format: auth must have the format key:signature$/],
    ['no user_data', { auth: 'demo-key:00' }, /^Invalid format/],
    ['user_data that is not an object', signed(raw.id, '[1]'), /^Invalid user_data: it must be a JSON object$/],
    ['no id', signed(raw.id, { user_info: {} }), /^Invalid user_data: id must be/],
    ['an empty id', signed(raw.id, { id: '' }), /^Invalid user_data: id must be/],
    ['a numeric id', signed(raw.id, { id: 7 }), /^Invalid user_data: id must be/],
    ['an id of 129 characters', signed(raw.id, { id: 'x'.repeat(129) }), /^Invalid user_data: id must be/],
    ['an id with #', signed(raw.id, { id: 'a#b' }), /^Invalid user_data: id must be/],
    ['user_info that is not an object', signed(raw.id, { id: '1', user_info: 'x' }), /^Invalid user_data: user_info must be an object$/],
    ['a watchlist of numbers', signed(raw.id, { id: '1', watchlist: [1] }), /^Invalid user_data: watchlist must be an array/],
  ];
  for (const [what, data] of refusals.map(([w, d]) => [w, d])) {
    signin(raw, null, data);
    const m = await expectEvent(raw, 'pusher:error');
    const [, , pattern] = refusals.find(([w]) => w === what);
    assert.equal(errorOf(m).code, null, what);
    assert.match(errorOf(m).message, pattern, what);
    assert.ok(!errorOf(m).message.includes('demo-secret'), what);
  }
  // Nothing above signed the socket in.
  subscribe(raw, '#server-to-user-1');
  assert.equal(errorOf(await expectEvent(raw, 'pusher:error')).code, null);

  // Success: data is a JSON string holding user_data as the exact string signed.
  const userData = '{"id":"42", "user_info":{"name":"Ann"}}';
  signin(raw, userData);
  assert.equal((await raw.text()).trimEnd(),
    JSON.stringify({ event: 'pusher:signin_success', data: JSON.stringify({ user_data: userData }) }));

  // data as a JSON string holding the object is read too; the same id again is accepted.
  const again = '{"id":"42","user_info":{"name":"<&>\u2028"}}';
  raw.sendText(JSON.stringify({ event: 'pusher:signin', data: JSON.stringify(signed(raw.id, again)) }));
  const success = await expectEvent(raw, 'pusher:signin_success');
  assert.equal(JSON.parse(success.data).user_data, again);
  // Another id is refused.
  signin(raw, { id: '43' });
  const other = errorOf(await expectEvent(raw, 'pusher:error'));
  assert.deepEqual(other, { code: null, message: 'Signin refused: the connection is already associated with a different user id' });
  assert.equal(await answered(raw), true);
});

test('#server-to-user-<id>: subscribes, sendToUser to every socket of the user, and nothing the application sees', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...APP, webhooks: { enabled: true, url: hooks.url } }] });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const sdk = sdkOf(server);
  const [a1, a2, b] = await Promise.all([open(server.port), open(server.port), open(server.port)]);
  t.after(() => [a1, a2, b].forEach((r) => r.destroy()));
  await signedIn(a1, { id: 'ann' });
  await signedIn(a2, { id: 'ann' });
  await signedIn(b, { id: 'bob' });

  // pusher-js subscribes to its own user's channel after signin: answered; another user's is refused.
  subscribe(a1, '#server-to-user-ann', { auth: '' });
  assert.deepEqual(await a1.json(), { event: 'pusher_internal:subscription_succeeded', channel: '#server-to-user-ann', data: '{}' });
  subscribe(b, '#server-to-user-ann', { auth: '' });
  const refused = errorOf(await expectEvent(b, 'pusher:error'));
  assert.equal(refused.code, null);
  assert.match(refused.message, /#server-to-user-ann refused/);
  // Client events on it are refused as on any channel that is not private or presence.
  a1.sendText(JSON.stringify({ event: 'client-x', channel: '#server-to-user-ann', data: {} }));
  assert.equal(errorOf(await expectEvent(a1, 'pusher:error')).code, null);
  // An unsubscribe does not take the socket out of it.
  a1.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: '#server-to-user-ann' } }));
  assert.equal(await answered(a1), true);

  await sdk.sendToUser('ann', 'hello', { n: 1 });
  const expected = { event: 'hello', channel: '#server-to-user-ann', data: '{"n":1}' };
  assert.deepEqual(await a1.json(), expected);
  assert.deepEqual(await a2.json(), expected);
  assert.equal(await answered(b), true);

  // Only that one '#' prefix is published to, with a valid user id.
  for (const channel of ['#other', '#server-to-user-', '#server-to-user-a#b', `#server-to-user-${'x'.repeat(129)}`]) {
    const publish = sdk.post({ path: '/events', body: { name: 'e', channels: [channel], data: '{}' } });
    await assert.rejects(publish, (e) => e.status === 400, channel);
  }
  // No listing, no count, no webhook for users' channels.
  assert.deepEqual(await (await sdk.get({ path: '/channels' })).json(), { channels: {} });
  const counted = await sdk.post({ path: '/events', body: { name: 'e', channels: ['#server-to-user-ann'], data: '{}', info: 'subscription_count' } });
  assert.deepEqual(await counted.json(), { channels: { '#server-to-user-ann': { subscription_count: 0 } } });
  await a1.json();
  await a2.json();
  join(a1, 'lobby');
  await expectEvent(a1, 'pusher_internal:subscription_succeeded');
  await hooks.waitFor((events) => events.some((e) => e.name === 'channel_occupied' && e.channel === 'lobby'));
  a2.destroy();
  b.destroy();
  a1.destroy();
  await hooks.waitFor((events) => events.some((e) => e.name === 'channel_vacated' && e.channel === 'lobby'));
  assert.deepEqual(hooks.events().filter((e) => e.channel.startsWith('#')), []);
});

test('terminate_connections closes the signed-in sockets of the user with 4009, and only those', async (t) => {
  const server = await start({ apps: [APP] });
  t.after(() => server.stop());
  const sdk = sdkOf(server);
  const [a1, a2, presenceOnly, other] = await Promise.all([1, 2, 3, 4].map(() => open(server.port)));
  t.after(() => [a1, a2, presenceOnly, other].forEach((r) => r.destroy()));
  await signedIn(a1, { id: 'ann' });
  await signedIn(a2, { id: 'ann' });
  await signedIn(other, { id: 'bob' });
  join(presenceOnly, 'presence-room', { userId: 'ann', userInfo: {} });
  await expectEvent(presenceOnly, 'pusher_internal:subscription_succeeded');

  const res = await sdk.terminateUserConnections('ann');
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '{}');
  for (const raw of [a1, a2]) {
    assert.deepEqual(await closeOf(raw), { code: 4009, reason: 'Connection terminated by the application' });
  }
  assert.equal(await answered(presenceOnly), true);
  assert.equal(await answered(other), true);

  // A user id that cannot be one: 400 with a reason; one nobody is: 200.
  for (const user of ['a:b', 'x'.repeat(129)]) {
    const bad = await sdk.terminateUserConnections(user).catch((e) => e);
    assert.equal(bad.status, 400, user);
    assert.match(bad.body, /^Invalid user id/, user);
  }
  assert.equal((await sdk.terminateUserConnections('nobody')).status, 200);
});

test('pusher-js: signin, sendToUser on pusher.user, presence as the signed-in user, terminate stops it', async (t) => {
  const server = await start({ apps: [APP] });
  const sdk = sdkOf(server);
  const ann = client(server.port, 'ann', { info: { name: 'Ann' } });
  const bob = client(server.port, 'bob');
  t.after(() => { ann.disconnect(); bob.disconnect(); return server.stop(); });
  ann.signin();
  bob.signin();
  await Promise.all([ann.user.signinDonePromise, bob.user.signinDonePromise]);
  assert.equal(ann.user.user_data.id, 'ann');

  const got = new Promise((resolve) => ann.user.bind('note', resolve));
  // The user's channel subscribe pusher-js sends after the signin is answered first.
  await until(() => ann.user.serverToUserChannel?.subscribed, 'the user channel subscribed');
  await sdk.sendToUser('ann', 'note', { text: 'hi' });
  assert.deepEqual(await got, { text: 'hi' });

  // Presence without channel_data: the member is the signed-in user with its user_info.
  const room = ann.subscribe('presence-room');
  await new Promise((resolve, reject) => { room.bind('pusher:subscription_succeeded', resolve); room.bind('pusher:subscription_error', reject); });
  assert.equal(room.members.me.id, 'ann');
  assert.deepEqual(room.members.me.info, { name: 'Ann' });
  const users = await (await sdk.get({ path: '/channels/presence-room/users' })).json();
  assert.deepEqual(users, { users: [{ id: 'ann' }] });

  // (pusher-js answers a 4009 by closing its closed `ws` client again, which
  // arms a 30 s timer there: the process lingers that long after this test.)
  const states = [];
  ann.connection.bind('state_change', ({ current }) => states.push(current));
  await sdk.terminateUserConnections('ann');
  await until(() => ann.connection.state === 'disconnected', 'ann disconnected');
  assert.deepEqual(states, ['disconnected']);
  // It stays so: pusher-js does not come back on its own after 4009.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(ann.connection.state, 'disconnected');
  assert.equal(bob.connection.state, 'connected');
});

test('watchlist events: who is online at signin, then first and last signed-in sockets, the 100-ID cut', async (t) => {
  const server = await start({ apps: [APP, { ...DEMO_APP, name: 'plain', app_id: '2', key: 'plain-key', secret: 'plain-secret' }] });
  t.after(() => server.stop());
  const sdk = sdkOf(server);
  const watchlistOf = (m) => JSON.parse(m.data).events;
  const ann = await open(server.port);
  await signedIn(ann, { id: 'ann' });
  const watcher = await open(server.port);
  t.after(() => [ann, watcher].forEach((r) => r.destroy()));
  const ids = Array.from({ length: 101 }, (_, i) => `u${i}`);
  signin(watcher, { id: 'w', watchlist: ['ann', 'bob', ...ids] });
  await expectEvent(watcher, 'pusher:signin_success');
  assert.deepEqual(await watcher.json(), { event: 'pusher:error', data: { code: 4302, message: 'Watchlist limit exceeded. Only the first 100 user IDs are accepted.' } });
  // The exact frame: data a JSON string of {events:[{name, user_ids}]}.
  const snapshot = await watcher.text();
  assert.equal(snapshot.trimEnd(), JSON.stringify({ event: 'pusher_internal:watchlist_events', data: JSON.stringify({ events: [{ name: 'online', user_ids: ['ann'] }] }) }));

  // Two sockets of bob: online once, offline after the last.
  const [bob1, bob2] = await Promise.all([open(server.port), open(server.port)]);
  t.after(() => [bob1, bob2].forEach((r) => r.destroy()));
  await signedIn(bob1, { id: 'bob' });
  assert.deepEqual(watchlistOf(await watcher.json()), [{ name: 'online', user_ids: ['bob'] }]);
  await signedIn(bob2, { id: 'bob' });
  bob1.destroy();
  assert.equal(await answered(watcher), true);
  bob2.destroy();
  assert.deepEqual(watchlistOf(await watcher.json()), [{ name: 'offline', user_ids: ['bob'] }]);
  // Past the first 100 IDs nothing is watched (ann, bob, u0..u97 are kept).
  const [kept, cut] = await Promise.all([open(server.port), open(server.port)]);
  t.after(() => [kept, cut].forEach((r) => r.destroy()));
  await signedIn(cut, { id: 'u98' });
  await signedIn(kept, { id: 'u97' });
  assert.deepEqual(watchlistOf(await watcher.json()), [{ name: 'online', user_ids: ['u97'] }]);
  // A terminate ends a user's sockets: offline.
  await sdk.terminateUserConnections('ann');
  assert.deepEqual(watchlistOf(await watcher.json()), [{ name: 'offline', user_ids: ['ann'] }]);
  assert.equal(await answered(watcher), true);

  // An application without watchlist events ignores the watchlist.
  const plain = await open(server.port, 'plain-key');
  const plainBob = await open(server.port, 'plain-key');
  t.after(() => [plain, plainBob].forEach((r) => r.destroy()));
  const plainSigned = (raw, data) => {
    const text = JSON.stringify(data);
    const sig = crypto.createHmac('sha256', 'plain-secret').update(`${raw.id}::user::${text}`).digest('hex');
    signin(raw, null, { auth: `plain-key:${sig}`, user_data: text });
  };
  plainSigned(plainBob, { id: 'bob' });
  await expectEvent(plainBob, 'pusher:signin_success');
  plainSigned(plain, { id: 'w', watchlist: ['bob', ...ids] });
  await expectEvent(plain, 'pusher:signin_success');
  assert.equal(await answered(plain), true);
  plainBob.destroy();
  assert.equal(await answered(plain), true);
});

test('pusher-js: pusher.user.watchlist hears online and offline', async (t) => {
  const server = await start({ apps: [APP] });
  const watcher = client(server.port, 'w', { watchlist: ['ann'] });
  const ann = client(server.port, 'ann');
  t.after(() => { watcher.disconnect(); ann.disconnect(); return server.stop(); });
  const heard = [];
  for (const name of ['online', 'offline']) watcher.user.watchlist.bind(name, (e) => heard.push([e.name, e.user_ids]));
  watcher.signin();
  await watcher.user.signinDonePromise;
  ann.signin();
  await until(() => heard.length === 1, 'online');
  ann.disconnect();
  await until(() => heard.length === 2, 'offline');
  assert.deepEqual(heard, [['online', ['ann']], ['offline', ['ann']]]);
});

test('presence subscribes of a signed-in socket take the member from the signin', async (t) => {
  const server = await start({ apps: [APP] });
  t.after(() => server.stop());
  const [raw, plain] = await Promise.all([open(server.port), open(server.port)]);
  t.after(() => [raw, plain].forEach((r) => r.destroy()));
  const sign = (r, text) => `demo-key:${crypto.createHmac('sha256', 'demo-secret').update(text).digest('hex')}`;
  await signedIn(raw, { id: 'ann', user_info: { name: 'Ann' } });
  const presenceOf = (m) => JSON.parse(m.data).presence;

  // No channel_data: signed as socket:channel, the member is the signed-in user.
  subscribe(raw, 'presence-a', { auth: sign(raw, `${raw.id}:presence-a`) });
  assert.deepEqual(presenceOf(await expectEvent(raw, 'pusher_internal:subscription_succeeded')),
    { ids: ['ann'], hash: { ann: { name: 'Ann' } }, count: 1 });
  // channel_data naming the signed-in user without user_info: the signin's info.
  const data = '{"user_id":"ann"}';
  subscribe(raw, 'presence-b', { auth: sign(raw, `${raw.id}:presence-b:${data}`), channel_data: data });
  assert.deepEqual(presenceOf(await expectEvent(raw, 'pusher_internal:subscription_succeeded')),
    { ids: ['ann'], hash: { ann: { name: 'Ann' } }, count: 1 });
  // Another user in channel_data keeps its own (absent) info.
  const other = '{"user_id":"zed"}';
  subscribe(raw, 'presence-c', { auth: sign(raw, `${raw.id}:presence-c:${other}`), channel_data: other });
  assert.deepEqual(presenceOf(await expectEvent(raw, 'pusher_internal:subscription_succeeded')),
    { ids: ['zed'], hash: { zed: null }, count: 1 });
  // A socket not signed in gets no such reading: the signature of socket:channel is refused.
  subscribe(plain, 'presence-a', { auth: sign(plain, `${plain.id}:presence-a`) });
  assert.match(errorOf(await expectEvent(plain, 'pusher:error')).message, /Auth value for subscription to presence-a is invalid/);
});
