'use strict';
// pusher-js 8 in Node, as an application uses it: public, private and
// presence channels with an auth endpoint of our own that signs with the
// pusher server SDK, and presence members when one user has two connections.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const { start } = require('./lib/server');
const { authEndpoint } = require('./lib/auth');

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
