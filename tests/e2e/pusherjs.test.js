'use strict';
// pusher-js 8 in Node, as an application uses it: public, private and
// presence channels with an auth endpoint of our own that signs with the
// pusher server SDK, presence members when one user has two connections,
// and end-to-end encrypted channels.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const crypto = require('node:crypto');
const { start, DEMO_APP } = require('./lib/server');
const { authEndpoint } = require('./lib/auth');
const { open, auth, subscribe, join, expectEvent, drained, answered } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');

function client(port, authPort, user) {
  return new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    channelAuthorization: { endpoint: `http://127.0.0.1:${authPort}/auth`, transport: 'ajax', headers: { 'X-User': user } },
  });
}

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    channel.bind('pusher:subscription_succeeded', resolve);
    channel.bind('pusher:subscription_error', reject);
  });
}

async function until(check, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('pusher-js subscribes to every kind of channel and counts presence members per user', async (t) => {
  const server = await start();
  const auth = await authEndpoint();
  t.after(async () => { await server.stop(); auth.close(); });
  const authPort = auth.address().port;

  const alice = client(server.port, authPort, 'alice');
  const bob = client(server.port, authPort, 'bob');
  const alice2 = client(server.port, authPort, 'alice');
  t.after(() => { for (const c of [alice, bob, alice2]) c.disconnect(); });

  await subscribed(alice.subscribe('news'));
  const privateChannel = alice.subscribe('private-room');
  await subscribed(privateChannel);
  const peer = bob.subscribe('private-room');
  await subscribed(peer);
  const got = new Promise((resolve) => peer.bind('client-hello', resolve));
  privateChannel.trigger('client-hello', { from: 'alice' });
  assert.deepEqual(await got, { from: 'alice' });

  const bobPresence = bob.subscribe('presence-team');
  await subscribed(bobPresence);
  const first = alice.subscribe('presence-team');
  await subscribed(first);
  await until(() => bobPresence.members.count === 2);
  const second = alice2.subscribe('presence-team');
  const members = await subscribed(second);
  assert.equal(members.count, 2, 'alice counted once');
  assert.deepEqual(Object.keys(members.members).sort(), ['alice', 'bob']);

  // One of alice's two connections goes: she is still a member. Once the
  // server has taken the socket out, a sentinel published to the channel
  // reaches bob after any member_removed that leaving sent.
  alice2.disconnect();
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  await until(async () => {
    const res = await api.get({ path: '/channels/presence-team', params: { info: 'subscription_count' } });
    return (await res.json()).subscription_count === 2;
  });
  const sentinel = new Promise((resolve) => bobPresence.bind('sentinel', resolve));
  await api.trigger('presence-team', 'sentinel', {});
  await sentinel;
  assert.equal(bobPresence.members.count, 2);
  assert.ok(bobPresence.members.get('alice'));
  alice.disconnect();
  await until(() => bobPresence.members.count === 1);
  assert.equal(bobPresence.members.get('alice'), null);
});

// In Node, `require('pusher-js')` is the build with encryption (its
// PusherWithEncryption class, tweetnacl inside); the package's
// `pusher-js/with-encryption` entry is the browser build, which needs
// `self`. The server only authorises and relays: the key stays between the
// back end and its clients.
test('encrypted channels: authorised as private, the SDK\'s ciphertext relayed as sent, client events refused', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }] });
  const encryptionMasterKeyBase64 = crypto.randomBytes(32).toString('base64');
  const back = await authEndpoint(DEMO_APP, { encryptionMasterKeyBase64 });
  t.after(async () => { await server.stop(); back.close(); await hooks.close(); });
  const port = server.port;
  const ch = 'private-encrypted-vault';

  const alice = client(port, back.address().port, 'alice');
  t.after(() => alice.disconnect());
  const vault = alice.subscribe(ch);
  await subscribed(vault);
  assert.throws(() => vault.trigger('client-x', {}), /not currently supported for encrypted channels/, 'pusher-js sends none');

  // The signature of a private channel, and nothing else, lets a socket in.
  const eve = await open(port);
  subscribe(eve, ch, { auth: auth(eve, ch, { secret: 'not-the-secret' }) });
  assert.deepEqual(await eve.json(), { event: 'pusher:error', data: { code: null, message: `Auth value for subscription to ${ch} is invalid` } });
  const [raw, peer] = [await open(port), await open(port)];
  t.after(() => { for (const s of [eve, raw, peer]) s.destroy(); });
  for (const s of [raw, peer]) {
    join(s, ch);
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
  }

  // The SDK encrypts under the channel's key; pusher-js decrypts what the
  // server relayed, and a raw subscriber sees the SDK's data text as posted.
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port, useTLS: false, encryptionMasterKeyBase64 });
  const posted = [];
  const post = api.post.bind(api);
  api.post = (opts) => { posted.push(opts.body); return post(opts); };
  const message = { text: 'héllo 👋 </script>', n: [1, 2.5, null] };
  const decrypted = new Promise((resolve) => vault.bind('secret', resolve));
  await api.trigger(ch, 'secret', message);
  assert.deepEqual(await decrypted, message);
  assert.equal(posted.length, 1);
  assert.match(posted[0].data, /^\{"nonce":"[A-Za-z0-9+/=]+","ciphertext":"[A-Za-z0-9+/=]+"\}$/);
  assert.equal(await raw.text(), `${JSON.stringify({ event: 'secret', channel: ch, data: posted[0].data })}\n`);
  await expectEvent(peer, 'secret');

  // A client event sent anyway: refused to the sender alone, nothing relayed,
  // no webhook, and the socket stays in the channel.
  raw.sendText(JSON.stringify({ event: 'client-leak', channel: ch, data: { plain: 'text' } }));
  assert.equal(await raw.text(), '{"event":"pusher:error","data":{"code":null,"message":"Client events are not supported on encrypted channels"}}\n');
  assert.equal(await answered(raw), true);
  assert.equal(await drained(port, [raw, peer], ch), true, 'nothing relayed, the sender still subscribed');
  // A socket's client-event webhooks go out in the order of its events: once
  // a later one arrived, the refused one would have been before it.
  join(raw, 'private-side');
  join(peer, 'private-side');
  await expectEvent(raw, 'pusher_internal:subscription_succeeded');
  await expectEvent(peer, 'pusher_internal:subscription_succeeded');
  raw.sendText(JSON.stringify({ event: 'client-after', channel: 'private-side', data: {} }));
  await hooks.waitFor((e) => e.some((x) => x.name === 'client_event' && x.event === 'client-after'));
  assert.deepEqual(hooks.events().filter((x) => x.name === 'client_event').map((x) => x.channel), ['private-side']);
});
