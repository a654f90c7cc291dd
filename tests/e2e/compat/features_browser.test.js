'use strict';
// pusher-js 8's browser build with encryption in headless Chromium, against
// an application with watchlist events and subscription counting on: the
// `pusher` SDK (with an encryption master key) signs and publishes, and the
// page decrypts end-to-end encrypted events, gets what a cache channel keeps
// (or its cache miss), hears its watched user come and go, and counts the
// subscribers of a channel.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, DEMO_APP } = require('../lib/server');
const { KEY, MASTER_KEY, Pusher, sdk, backend, socketOptions, connected, subscribed } = require('./helpers');
const { launch } = require('./chromium');

const PUSHER_JS = path.join(__dirname, '..', 'node_modules', 'pusher-js', 'dist', 'web', 'pusher-with-encryption.min.js');

// The page signs in at once and keeps, per channel, every event in order
// (pusher: ones included, the subscription count apart), and the watchlist
// events it hears. window.join(name) subscribes.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>tarvic features</title>
<script src="/pusher-with-encryption.min.js"></script></head>
<body><script>
  const port = Number(new URLSearchParams(location.search).get('port'));
  window.seen = { signedIn: null, channels: {}, counts: {}, watchlist: [], errors: [] };
  const pusher = new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    channelAuthorization: { endpoint: '/auth', transport: 'ajax', headers: { 'X-User': 'browser' } },
    userAuthentication: { endpoint: '/user-auth', transport: 'ajax', headers: { 'X-User': 'browser' } },
  });
  window.pusher = pusher;
  pusher.connection.bind('error', (e) => seen.errors.push(JSON.stringify(e)));
  for (const name of ['online', 'offline']) pusher.user.watchlist.bind(name, (e) => seen.watchlist.push(e));
  pusher.signin();
  pusher.user.signinDonePromise.then(() => { seen.signedIn = pusher.user.user_data; });
  window.join = (name) => {
    const events = seen.channels[name] = [];
    seen.counts[name] = [];
    const channel = pusher.subscribe(name);
    channel.bind('pusher:subscription_count', (d) => seen.counts[name].push([d.subscription_count, channel.subscriptionCount]));
    channel.bind('pusher:subscription_error', (e) => seen.errors.push(name + ': ' + JSON.stringify(e)));
    channel.bind_global((event, data) => { if (event !== 'pusher:subscription_count') events.push({ event, data }); });
  };
</script></body></html>`;

test('pusher-js with encryption in headless Chromium: encrypted and cache channels, watchlist events, subscription counts', async (t) => {
  const server = await start({ apps: [{ ...DEMO_APP, watchlist_events: true, subscription_count: true }] });
  const back = await backend({
    encryptionMasterKeyBase64: MASTER_KEY,
    watchlists: { browser: ['watched', 'never-seen'] },
    files: {
      [`/?port=${server.port}`]: { type: 'text/html; charset=utf-8', body: PAGE },
      '/pusher-with-encryption.min.js': { type: 'text/javascript', body: fs.readFileSync(PUSHER_JS) },
    },
  });
  t.after(async () => { await server.stop(); await back.close(); });
  const browser = await launch(`${back.url}/?port=${server.port}`);
  t.after(() => browser.close());
  const api = sdk(server.port, { encryptionMasterKeyBase64: MASTER_KEY });
  const events = (name) => browser.evaluate(`window.seen.channels[${JSON.stringify(name)}]`);
  // Subscribes the page to `names` and waits until each has answered.
  const join = async (...names) => {
    for (const name of names) await browser.evaluate(`window.join(${JSON.stringify(name)})`);
    await browser.waitFor(`${JSON.stringify(names)}.every((n) => pusher.channel(n).subscribed)`, 15000, `subscriptions to ${names}`);
  };

  await t.test('signin: the page is signed in as its user, no watched user is online yet', async () => {
    await browser.waitFor('window.seen && window.seen.signedIn !== null', 15000, 'the signin');
    assert.deepEqual(await browser.evaluate('window.seen.signedIn'),
      { id: 'browser', user_info: { name: 'BROWSER' }, watchlist: ['watched', 'never-seen'] });
    assert.deepEqual(back.signins.map((s) => s.user), ['browser']);
  });

  await t.test('an encrypted channel: the SDK encrypts, the server relays, the page decrypts', async () => {
    await join('private-encrypted-room');
    // pusher-js drops an event on an encrypted channel that it cannot
    // decrypt, so the plaintext arriving shows the ciphertext came whole.
    await api.trigger('private-encrypted-room', 'secret', { text: 'Grüße, 世界 🔐' });
    await browser.waitFor("window.seen.channels['private-encrypted-room'].some((e) => e.event === 'secret')", 10000, 'the secret');
    assert.deepEqual((await events('private-encrypted-room')).map((e) => e.event), ['pusher:subscription_succeeded', 'secret']);
    assert.deepEqual((await events('private-encrypted-room'))[1].data, { text: 'Grüße, 世界 🔐' });
    assert.deepEqual(back.requests.map((r) => r.channel), ['private-encrypted-room']);
  });

  await t.test('cache channels: a late subscriber gets the kept event at once, an empty one a cache miss', async () => {
    await api.trigger('cache-ticker', 'price', { v: 1 });
    await api.trigger('cache-ticker', 'price', { v: 2 });
    await api.trigger('private-encrypted-cache-vault', 'code', { pin: '0042', note: 'ü' });
    const kept = await (await api.get({ path: '/channels/private-encrypted-cache-vault', params: { info: 'cache' } })).json();
    assert.ok(!kept.cache.data.includes('0042'), 'the server keeps the ciphertext, not the plaintext');
    assert.deepEqual(Object.keys(JSON.parse(kept.cache.data)).sort(), ['ciphertext', 'nonce']);

    await join('cache-ticker', 'private-encrypted-cache-vault', 'cache-empty');
    await browser.waitFor("window.seen.channels['cache-empty'].length === 2 && window.seen.channels['cache-ticker'].length === 2"
      + " && window.seen.channels['private-encrypted-cache-vault'].length === 2", 10000, 'the kept events and the miss');
    // Each straight after its subscription_succeeded, nothing else.
    assert.deepEqual(await events('cache-ticker'),
      [{ event: 'pusher:subscription_succeeded', data: {} }, { event: 'price', data: { v: 2 } }]);
    assert.deepEqual(await events('private-encrypted-cache-vault'),
      [{ event: 'pusher:subscription_succeeded', data: {} }, { event: 'code', data: { pin: '0042', note: 'ü' } }]);
    assert.deepEqual((await events('cache-empty')).map((e) => e.event), ['pusher:subscription_succeeded', 'pusher:cache_miss']);

    // A publish now fills the empty one and reaches the page as any event.
    await api.trigger('cache-empty', 'first', { n: 1 });
    await browser.waitFor("window.seen.channels['cache-empty'].length === 3", 10000, 'the first event');
    assert.deepEqual((await events('cache-empty'))[2], { event: 'first', data: { n: 1 } });
  });

  await t.test('watchlist events: a watched user signing in and its last socket going', async () => {
    const watched = new Pusher(KEY, {
      ...socketOptions(server.port),
      userAuthentication: { endpoint: back.userAuthUrl, transport: 'ajax', headers: { 'X-User': 'watched' } },
    });
    t.after(() => watched.disconnect());
    await connected(watched);
    watched.signin();
    await browser.waitFor('window.seen.watchlist.length === 1', 15000, 'online');
    assert.deepEqual(await browser.evaluate('window.seen.watchlist'), [{ name: 'online', user_ids: ['watched'] }]);
    watched.disconnect();
    await browser.waitFor('window.seen.watchlist.length === 2', 15000, 'offline');
    assert.deepEqual((await browser.evaluate('window.seen.watchlist'))[1], { name: 'offline', user_ids: ['watched'] });
  });

  await t.test('subscription counting: pusher:subscription_count and channel.subscriptionCount', async () => {
    const counts = () => browser.evaluate("window.seen.counts['counted']");
    await join('counted');
    await browser.waitFor("window.seen.counts['counted'].length === 1", 10000, 'the first count');
    assert.deepEqual(await counts(), [[1, 1]]);

    const other = new Pusher(KEY, socketOptions(server.port));
    t.after(() => other.disconnect());
    await subscribed(other.subscribe('counted'));
    await browser.waitFor("window.seen.counts['counted'].length === 2", 10000, 'the second count');
    assert.deepEqual(await counts(), [[1, 1], [2, 2]]);
    other.disconnect();
    await browser.waitFor("window.seen.counts['counted'].length === 3", 10000, 'the count after the disconnect');
    assert.deepEqual(await counts(), [[1, 1], [2, 2], [1, 1]]);
    assert.equal(await browser.evaluate("pusher.channel('counted').subscriptionCount"), 1);
    assert.deepEqual(await browser.evaluate('window.seen.errors'), []);
  });
});
