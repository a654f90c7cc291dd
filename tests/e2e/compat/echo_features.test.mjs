// laravel-echo 2 over pusher-js with the newest features of the server:
// Echo's encrypted private channels receiving what the `pusher` SDK
// encrypts, cache channels of every kind through Echo's channel methods
// (the kept event, the cache miss), a signin through Echo's connector with
// events sent to the user, and subscription counts. Echo loads on Node 20
// only as an ES module.

import test from 'node:test';
import assert from 'node:assert/strict';
import Echo from 'laravel-echo';
import Pusher from 'pusher-js';
import serverLib from '../lib/server.js';
import helpers from './helpers.js';

const { start, DEMO_APP } = serverLib;
const { KEY, MASTER_KEY, sdk, backend, socketOptions, deadline, until, settled } = helpers;

// The next call of a callback-taking Echo method, e.g. once((cb) => channel.listen('X', cb)).
const once = (register, what, ms = 10000) => deadline(new Promise((resolve) => register(resolve)), ms, what);

// Echo as Laravel documents it, for `user`: channel auth at the back end's
// endpoint and, for a signin, its user-auth endpoint.
function echoFor(port, back, user) {
  return new Echo({
    broadcaster: 'pusher', key: KEY, Pusher, ...socketOptions(port),
    authEndpoint: back.authUrl, auth: { headers: { 'X-User': user } },
    userAuthentication: { endpoint: back.userAuthUrl, headers: { 'X-User': user } },
  });
}

function subscribedEcho(channel, what) {
  return deadline(new Promise((resolve, reject) => { channel.subscribed(resolve); channel.error(reject); }), 10000, what);
}

test('laravel-echo: encrypted private channels, cache channels, signin and subscription counts', async (t) => {
  const server = await start({ apps: [{ ...DEMO_APP, subscription_count: true }] });
  const back = await backend({ encryptionMasterKeyBase64: MASTER_KEY });
  const alice = echoFor(server.port, back, 'alice');
  const bob = echoFor(server.port, back, 'bob');
  t.after(async () => { alice.disconnect(); bob.disconnect(); await server.stop(); await back.close(); });
  const api = sdk(server.port, { encryptionMasterKeyBase64: MASTER_KEY });

  await t.test('Echo.encryptedPrivate: listen and listenToAll get the plaintext of SDK-encrypted events', async () => {
    const vault = alice.encryptedPrivate('vault');
    await subscribedEcho(vault, 'private-encrypted-vault');
    assert.equal(vault.name, 'private-encrypted-vault');
    assert.deepEqual(back.requests.map((r) => [r.channel, r.user]), [['private-encrypted-vault', 'alice']]);

    const all = [];
    vault.listenToAll((event, data) => all.push([event, data]));
    const shipped = once((cb) => vault.listen('OrderShipped', cb), 'OrderShipped');
    const custom = once((cb) => vault.listen('.vault.opened', cb), 'vault.opened');
    await api.trigger('private-encrypted-vault', 'App\\Events\\OrderShipped', { order: { id: 7, note: 'Grüße 🔐' } });
    await api.trigger('private-encrypted-vault', 'vault.opened', { by: 'alice' });
    assert.deepEqual(await shipped, { order: { id: 7, note: 'Grüße 🔐' } });
    assert.deepEqual(await custom, { by: 'alice' });
    await settled(api, [alice.connector.pusher.channel('private-encrypted-vault')], 'private-encrypted-vault');
    // Echo gives the namespaced event its short name, the other one a dot.
    assert.deepEqual(all.filter(([e]) => e !== '.tarvic-sentinel'), [
      ['OrderShipped', { order: { id: 7, note: 'Grüße 🔐' } }],
      ['.vault.opened', { by: 'alice' }],
    ]);
  });

  await t.test('cache channels through Echo: a late subscriber gets the kept event, an empty one the miss', async () => {
    // Echo's method, the name Echo is given, the channel it subscribes to.
    const kinds = [
      ['channel', 'cache-prices'],
      ['private', 'cache-orders'],
      ['encryptedPrivate', 'cache-vault'],
      ['join', 'cache-lobby'],
    ];
    const full = { channel: '', private: 'private-', encryptedPrivate: 'private-encrypted-', join: 'presence-' };
    for (const [method, name] of kinds) {
      await api.trigger(`${full[method]}${name}`, 'App\\Events\\PriceChanged', { method, price: '9.99' });
    }
    for (const [method, name] of kinds) {
      const channel = bob[method](name);
      const kept = once((cb) => channel.listen('PriceChanged', cb), `the kept event on ${name} (${method})`);
      await subscribedEcho(channel, `${name} (${method})`);
      assert.deepEqual(await kept, { method, price: '9.99' }, `${method}(${name})`);
    }

    for (const [method, name] of kinds) {
      const channel = alice[method](`${name}-empty`);
      const miss = once((cb) => channel.listen('.pusher:cache_miss', cb), `the miss on ${name}-empty (${method})`);
      await subscribedEcho(channel, `${name}-empty (${method})`);
      await miss;
    }
  });

  await t.test('signin through Echo\'s connector: events the back end sends to the user', async () => {
    alice.connector.signin();
    const user = alice.connector.pusher.user;
    await deadline(user.signinDonePromise, 10000, 'the signin');
    assert.deepEqual(user.user_data, { id: 'alice', user_info: { name: 'ALICE' } });
    assert.deepEqual(back.signins.map((s) => [s.user, s.socketId]), [['alice', alice.socketId()]]);
    await until(() => user.serverToUserChannel?.subscribed, 10000, 'the user channel');
    const note = once((cb) => user.bind('note', cb), 'the note to alice');
    await api.sendToUser('alice', 'note', { text: 'hi ü' });
    assert.deepEqual(await note, { text: 'hi ü' });
  });

  await t.test('subscription counts on an Echo channel, as subscribers come and go', async () => {
    const counts = [];
    const a = alice.channel('counted');
    a.listen('.pusher:subscription_count', (d) => counts.push(d.subscription_count));
    await subscribedEcho(a, 'counted at alice');
    await until(() => counts.length === 1, 10000, 'the first count');
    await subscribedEcho(bob.channel('counted'), 'counted at bob');
    await until(() => counts.length === 2, 10000, 'the count of 2');
    bob.leaveChannel('counted');
    await until(() => counts.length === 3, 10000, 'the count after bob left');
    assert.deepEqual(counts, [1, 2, 1]);
    assert.equal(alice.connector.pusher.channel('counted').subscriptionCount, 1);
  });
});
