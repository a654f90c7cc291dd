// laravel-echo 2 over pusher-js, as a Laravel front end uses it: events on
// public and private channels under Echo's namespaced names, a presence
// channel with here/joining/leaving, whispers between two Echo instances,
// and the socket ID Echo hands to the back end for "to others" broadcasts.
// Echo loads on Node 20 only as an ES module.

import test from 'node:test';
import assert from 'node:assert/strict';
import Echo from 'laravel-echo';
import Pusher from 'pusher-js';
import serverLib from '../lib/server.js';
import helpers from './helpers.js';

const { start } = serverLib;
const { KEY, sdk, backend, socketOptions, deadline, until, settled } = helpers;

// The next call of a callback-taking Echo method, e.g. once((cb) => channel.here(cb)).
const once = (register, what, ms = 5000) => deadline(new Promise((resolve) => register(resolve)), ms, what);

// Echo built the way Laravel documents it: Echo makes the Pusher client
// from its own options, with an auth endpoint and headers.
function echoWithEndpoint(port, back, user) {
  return new Echo({
    broadcaster: 'pusher', key: KEY, Pusher, ...socketOptions(port),
    authEndpoint: back.authUrl, auth: { headers: { 'X-User': user } },
  });
}

// Echo on a Pusher client of the application's own, whose subscriptions an
// authorizer signs by asking the back end.
function echoWithAuthorizer(port, back, user) {
  const authorizer = (channel) => ({
    authorize(socketId, callback) {
      fetch(back.authUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ socket_id: socketId, channel_name: channel.name, user }),
      }).then((r) => r.json()).then((auth) => callback(null, auth), (e) => callback(e, null));
    },
  });
  return new Echo({ broadcaster: 'pusher', client: new Pusher(KEY, { ...socketOptions(port), authorizer }) });
}

function subscribedEcho(channel, what) {
  return deadline(new Promise((resolve, reject) => { channel.subscribed(resolve); channel.error(reject); }), 5000, what);
}

test('laravel-echo: listen, private channels, presence, whispers and broadcasts to others', async (t) => {
  const server = await start();
  const back = await backend();
  const alice = echoWithEndpoint(server.port, back, 'alice');
  const bob = echoWithAuthorizer(server.port, back, 'bob');
  t.after(async () => { alice.disconnect(); bob.disconnect(); await server.stop(); await back.close(); });
  const api = sdk(server.port);

  await t.test('public and private channels under Echo event names', async () => {
    const orders = alice.channel('orders');
    const privateOrders = bob.private('orders');
    await Promise.all([subscribedEcho(orders, 'orders'), subscribedEcho(privateOrders, 'private-orders')]);
    assert.ok(bob.connector.pusher.channel('private-orders').subscribed);

    // A Laravel event class is broadcast under its full name; Echo adds
    // the App.Events namespace, and a leading dot opts out of it.
    const shipped = once((cb) => orders.listen('OrderShipped', cb), 'OrderShipped');
    const custom = once((cb) => orders.listen('.order.custom-name', cb), 'order.custom-name');
    const privately = once((cb) => privateOrders.listen('Private\\Thing', cb), 'App\\Events\\Private\\Thing');
    await api.trigger('orders', 'App\\Events\\OrderShipped', { order: { id: 42, total: '9.99' } });
    await api.trigger('orders', 'order.custom-name', { ok: true });
    await api.trigger('private-orders', 'App\\Events\\Private\\Thing', { secret: 'ü' });
    assert.deepEqual(await shipped, { order: { id: 42, total: '9.99' } });
    assert.deepEqual(await custom, { ok: true });
    assert.deepEqual(await privately, { secret: 'ü' });
  });

  await t.test('broadcast to others: the socket Echo names is left out', async () => {
    const a = alice.channel('feed');
    const b = bob.channel('feed');
    await Promise.all([subscribedEcho(a, 'feed'), subscribedEcho(b, 'feed')]);
    const atAlice = [];
    a.listen('.post', (d) => atAlice.push(d));
    const atBob = once((cb) => b.listen('.post', cb), 'post at bob');
    assert.match(alice.socketId(), /^\d+\.\d+$/);
    await api.trigger('feed', 'post', { n: 1 }, { socket_id: alice.socketId() });
    assert.deepEqual(await atBob, { n: 1 });
    await settled(api, [alice.connector.pusher.channel('feed')], 'feed');
    assert.deepEqual(atAlice, []);
  });

  await t.test('presence: here, joining, leaving', async () => {
    const aliceRoom = alice.join('room');
    const here = await once((cb) => aliceRoom.here(cb), 'here at alice');
    assert.deepEqual(here, [{ name: 'ALICE' }]);
    const joining = once((cb) => aliceRoom.joining(cb), 'joining');
    const bobRoom = bob.join('room');
    const bobHere = await once((cb) => bobRoom.here(cb), 'here at bob');
    assert.deepEqual(bobHere.map((u) => u.name).sort(), ['ALICE', 'BOB']);
    assert.deepEqual(await joining, { name: 'BOB' });
    assert.deepEqual(back.requests.filter((r) => r.channel === 'presence-room').map((r) => r.user), ['alice', 'bob']);

    const leaving = once((cb) => aliceRoom.leaving(cb), 'leaving');
    bob.leave('room');
    assert.deepEqual(await leaving, { name: 'BOB' });
    await until(async () => (await (await api.get({ path: '/channels/presence-room/users' })).json()).users.length === 1,
      5000, 'bob gone from the member list');
  });

  await t.test('whispers between two Echo instances, on private and presence channels', async () => {
    for (const [kind, name] of [['private', 'chat'], ['join', 'lounge']]) {
      const [a, b] = [alice[kind](name), bob[kind](name)];
      await Promise.all([subscribedEcho(a, `alice on ${name}`), subscribedEcho(b, `bob on ${name}`)]);
      const ownEcho = [];
      a.listenForWhisper('typing', (d) => ownEcho.push(d));
      const atBob = once((cb) => b.listenForWhisper('typing', cb), 'typing at bob');
      a.whisper('typing', { name: 'alice', typing: true });
      assert.deepEqual(await atBob, { name: 'alice', typing: true });
      const atAlice = once((cb) => a.listenForWhisper('typing', cb), 'typing at alice');
      b.whisper('typing', { name: 'bob', typing: false });
      assert.deepEqual(await atAlice, { name: 'bob', typing: false });
      const full = `${kind === 'private' ? 'private' : 'presence'}-${name}`;
      await settled(api, [alice.connector.pusher.channel(full)], full);
      assert.deepEqual(ownEcho, [{ name: 'bob', typing: false }], 'a whisper never comes back to its sender');
    }
  });
});
