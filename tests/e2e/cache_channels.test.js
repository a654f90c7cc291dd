'use strict';
// Cache channels on one node: the last event published through the events
// API is kept and handed to each new subscriber right after its
// subscription_succeeded, or pusher:cache_miss when there is none, with one
// cache_miss webhook until the channel is filled; the info=cache attribute;
// pusher-js 8 with plain and end-to-end encrypted cache channels.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const PusherServer = require('pusher');
const { start, DEMO_APP } = require('./lib/server');
const { authEndpoint } = require('./lib/auth');
const { open, join, expectEvent, drained, answered, pusherJs } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');
const { request, sleep } = require('./lib/steady');
const { signed } = require('./lib/sign');

const post = (port, path, body) => request(port, signed({ method: 'POST', path: `/apps/1/${path}`, body }));
const trigger = (port, event) => post(port, 'events', JSON.stringify(event));
const query = (port, channel, info) => request(port, signed({ path: `/apps/1/channels/${channel}`, params: { info } }));

// The next message on a raw socket, as its exact text.
async function nextText(raw) { return (await raw.text()).trimEnd(); }

// Resolves the first `event` a pusher-js channel emits, with its data.
function next(channel, event, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} on ${channel.name}`)), ms);
    channel.bind(event, (data) => { clearTimeout(timer); resolve(data); });
  });
}

test('the wire: the cached event or the miss follows the reply, to the new subscriber alone', async (t) => {
  const server = await start();
  t.after(() => server.stop());
  const port = server.port;

  // Published while nobody listens, past a socket it names: kept all the same.
  assert.equal((await trigger(port, { name: 'price', channel: 'cache-ticker', data: '{"v":1}', socket_id: '1.1' })).status, 200);
  const event = '{"event":"price","channel":"cache-ticker","data":"{\\"v\\":1}"}';

  const [a, b] = [await open(port), await open(port)];
  t.after(() => { a.destroy(); b.destroy(); });
  join(a, 'cache-ticker');
  assert.equal(await nextText(a), '{"event":"pusher_internal:subscription_succeeded","channel":"cache-ticker","data":"{}"}');
  assert.equal(await nextText(a), event);
  // Subscribed again: the reply again, and nothing more.
  join(a, 'cache-ticker');
  await expectEvent(a, 'pusher_internal:subscription_succeeded');
  assert.equal(await answered(a), true);
  // A later subscriber gets it too; the one before hears nothing of that.
  join(b, 'cache-ticker');
  await expectEvent(b, 'pusher_internal:subscription_succeeded');
  assert.equal(await nextText(b), event);
  assert.equal(await drained(port, [a, b], 'cache-ticker'), true);

  // An empty cache channel of each kind answers with the miss; a channel of
  // no cache kind with neither.
  for (const channel of ['cache-empty', 'private-cache-empty', 'presence-cache-empty', 'private-encrypted-cache-empty']) {
    join(a, channel, { userId: 'u1' });
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    assert.equal(await nextText(a), `{"event":"pusher:cache_miss","channel":"${channel}"}`, channel);
    assert.equal(await answered(a), true, channel);
  }
  join(a, 'ticker');
  await expectEvent(a, 'pusher_internal:subscription_succeeded');
  assert.equal(await answered(a), true);

  // Client events are relayed, not cached; a batch item is cached like an event.
  join(a, 'private-cache-room');
  join(b, 'private-cache-room');
  for (const s of [a, b]) {
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    await expectEvent(s, 'pusher:cache_miss');
  }
  assert.equal((await post(port, 'batch_events', JSON.stringify({ batch: [{ channel: 'private-cache-room', name: 'topic', data: 't1' }] }))).status, 200);
  for (const s of [a, b]) assert.equal(await nextText(s), '{"event":"topic","channel":"private-cache-room","data":"t1"}');
  a.sendText(JSON.stringify({ event: 'client-typing', channel: 'private-cache-room', data: {} }));
  await expectEvent(b, 'client-typing');
  const c = await open(port);
  t.after(() => c.destroy());
  join(c, 'private-cache-room');
  await expectEvent(c, 'pusher_internal:subscription_succeeded');
  assert.equal(await nextText(c), '{"event":"topic","channel":"private-cache-room","data":"t1"}');
  assert.equal(await drained(port, [a, b, c], 'private-cache-room'), true);
});

test('publishes racing subscribes: every subscriber gets each event once, the cache first', async (t) => {
  const server = await start({ workers: 4 });
  t.after(() => server.stop());
  const port = server.port;
  const channel = 'cache-race';
  const sockets = [];
  t.after(() => { for (const s of sockets) s.destroy(); });
  // Numbered events while sockets keep joining: each socket must see an
  // unbroken run from the number it starts at (the cached one, or 1 after
  // the miss) up to the last, with nothing twice.
  const publishing = (async () => {
    for (let n = 1; n <= 60; n++) assert.equal((await trigger(port, { name: 'n', channel, data: String(n) })).status, 200);
  })();
  for (let i = 0; i < 12; i++) {
    const s = await open(port);
    sockets.push(s);
    join(s, channel);
    await sleep(5);
  }
  await publishing;
  for (const s of sockets) {
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    const seen = [];
    for (;;) {
      const m = await s.json();
      if (m.event === 'pusher:cache_miss') { seen.push(0); continue; }
      seen.push(Number(JSON.parse(m.data)));
      if (seen.at(-1) === 60) break;
    }
    const first = seen[0] === 0 ? 1 : seen[0];
    const rest = seen[0] === 0 ? seen.slice(1) : seen;
    assert.deepEqual(rest, Array.from({ length: 61 - first }, (_, k) => first + k), `socket ${s.id}: ${seen}`);
  }
  assert.equal(await drained(port, sockets, channel), true);
});

test('the cache_miss webhook goes once until an event fills the channel', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }] });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const port = server.port;
  const misses = () => hooks.events().filter((e) => e.name === 'cache_miss');

  const sockets = await Promise.all([1, 2, 3].map(() => open(port)));
  t.after(() => { for (const s of sockets) s.destroy(); });
  for (const s of sockets) {
    join(s, 'presence-cache-lobby', { userId: s.id });
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    await expectEvent(s, 'pusher:cache_miss');
  }
  await hooks.waitFor(() => misses().length === 1, 10000, 'the cache_miss webhook');
  assert.deepEqual(misses()[0], { name: 'cache_miss', channel: 'presence-cache-lobby' });
  assert.ok(hooks.hooks.every((h) => h.valid), 'signed as the SDK checks it');

  // Filled: the next subscriber gets the event, and no webhook follows.
  assert.equal((await trigger(port, { name: 'state', channel: 'presence-cache-lobby', data: 'open' })).status, 200);
  const late = await open(port);
  t.after(() => late.destroy());
  join(late, 'presence-cache-lobby', { userId: 'late' });
  await expectEvent(late, 'pusher_internal:subscription_succeeded');
  assert.equal(await nextText(late), '{"event":"state","channel":"presence-cache-lobby","data":"open"}');
  // The occupied and member webhooks of the late join come after its
  // welcome: once they are in, a miss hook would be too.
  await hooks.waitFor((all) => all.some((e) => e.name === 'member_added' && e.user_id === 'late'), 10000, 'member_added of late');
  assert.equal(misses().length, 1);
});

test('info=cache: the cached data and the seconds it is kept yet', async (t) => {
  const server = await start();
  t.after(() => server.stop());
  const port = server.port;
  const json = async (r) => { assert.equal(r.status, 200, r.body); return JSON.parse(r.body); };

  assert.deepEqual(await json(await query(port, 'cache-info', 'cache')), { occupied: false, cache: null });
  assert.equal((await trigger(port, { name: 'e', channel: 'cache-info', data: '{"x":"<1>"}' })).status, 200);
  const got = await json(await query(port, 'cache-info', 'cache,subscription_count'));
  assert.equal(got.cache.data, '{"x":"<1>"}');
  assert.ok(got.cache.ttl > 1790 && got.cache.ttl <= 1800, `ttl ${got.cache.ttl}`);
  assert.deepEqual(Object.keys(got), ['occupied', 'cache']);

  const refused = await query(port, 'news', 'cache');
  assert.equal(refused.status, 400);
  assert.equal(refused.body, 'Attribute cache is restricted to cache channels\n');
  // The SDK's own query reads the same.
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port, useTLS: false });
  const res = await api.get({ path: '/channels/cache-info', params: { info: 'cache' } });
  assert.equal((await res.json()).cache.data, '{"x":"<1>"}');
});

// In Node, `require('pusher-js')` is the build with encryption.
test('pusher-js: cache_miss bound on the channel, the cached event on a late subscriber, encrypted too', async (t) => {
  const server = await start();
  const encryptionMasterKeyBase64 = crypto.randomBytes(32).toString('base64');
  const back = await authEndpoint(DEMO_APP, { encryptionMasterKeyBase64 });
  t.after(async () => { await server.stop(); back.close(); });
  const port = server.port;
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port, useTLS: false, encryptionMasterKeyBase64 });

  const early = pusherJs(port, back.address().port, 'early');
  t.after(() => early.disconnect());
  const plain = early.subscribe('cache-scores');
  assert.equal(await next(plain, 'pusher:cache_miss'), undefined, 'the miss carries no data');
  const vault = early.subscribe('private-encrypted-cache-vault');
  await next(vault, 'pusher:cache_miss');

  const decrypted = next(vault, 'secret');
  await api.trigger('cache-scores', 'score', { home: 2, away: 1 });
  await api.trigger('private-encrypted-cache-vault', 'secret', { word: 'swordfish' });
  assert.deepEqual(await decrypted, { word: 'swordfish' });

  const late = pusherJs(port, back.address().port, 'late');
  t.after(() => late.disconnect());
  // Both bound before either arrives: the two subscriptions answer in any order.
  const lateScores = next(late.subscribe('cache-scores'), 'score');
  const lateVault = next(late.subscribe('private-encrypted-cache-vault'), 'secret');
  assert.deepEqual(await lateScores, { home: 2, away: 1 });
  assert.deepEqual(await lateVault, { word: 'swordfish' }, 'the ciphertext kept as the SDK sent it');
  // The server keeps the ciphertext; it never holds the key.
  const info = JSON.parse((await query(port, 'private-encrypted-cache-vault', 'cache')).body);
  assert.ok(JSON.parse(info.cache.data).ciphertext, info.cache.data);
});
