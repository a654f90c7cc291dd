'use strict';
// The debug console's live tail on the metrics listener, read as raw
// Server-Sent Events: what each kind of happening carries, the filters the
// server applies by application and channel, and the notice of what a
// console that falls behind has lost. And the test event, which the
// events API's own publish serves behind a guard against other sites.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const Pusher = require('pusher');
const { start, refusingPort } = require('./lib/server');
const { open, join, expectEvent } = require('./lib/clients');
const { signed } = require('./lib/sign');
const { send } = require('./lib/request');
const { receiver } = require('./lib/webhooks');
const { openStream } = require('./lib/sse');

// Every character a channel name may hold besides letters and digits; ";"
// must be escaped in a query, where a raw one drops its pair.
const ODD = 'private-a;b=c@d,e.f_g';
const SHOP = { name: 'shop', app_id: '2', key: 'shop-key', secret: 'shop-secret', enabled: true };

function sdk(port, app = { app_id: '1', key: 'demo-key', secret: 'demo-secret' }) {
  return new Pusher({ appId: app.app_id, key: app.key, secret: app.secret, host: '127.0.0.1', port, useTLS: false });
}

function events(port, params) {
  const q = new URLSearchParams(params).toString();
  return openStream(port, `/console/events${q ? `?${q}` : ''}`);
}

test('the tail shows every kind of happening, and each filter only what matches it', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const refusing = await refusingPort();
  const server = await start({
    metrics: true,
    apps: [
      { name: 'demo', app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true, user_events: true,
        webhooks: { enabled: true, url: hooks.url } },
      { ...SHOP, webhooks: { enabled: true, url: `http://127.0.0.1:${refusing.port}/hooks` } },
    ],
  });
  t.after(async () => { await server.stop(); await hooks.close(); refusing.close(); });

  const all = await events(server.metricsPort);
  const odd = await events(server.metricsPort, { app: '1', channel: ODD });
  const shop = await events(server.metricsPort, { app: '2' });
  t.after(() => { all.close(); odd.close(); shop.close(); });
  for (const s of [all, odd, shop]) {
    assert.equal(s.status, 200);
    assert.match(s.headers['content-type'], /^text\/event-stream/);
  }

  const raw = await open(server.port);
  join(raw, ODD);
  assert.equal((await raw.json()).event, 'pusher_internal:subscription_succeeded');
  const payload = { text: 'Grüße </script><img src=x onerror=alert(1)>', n: 1 };
  await sdk(server.port).trigger([ODD, 'news'], 'greeting', payload);
  raw.sendText(JSON.stringify({ event: 'client-typing', channel: ODD, data: { who: 'me' } }));
  const shopRaw = await open(server.port, SHOP.key);
  join(shopRaw, 'news', SHOP);
  await shopRaw.json();
  raw.destroy();

  const found = await all.waitFor((hs) => {
    const by = (kind, more = () => true) => hs.find((h) => h.kind === kind && more(h));
    const seen = {
      connected: by('connected', (h) => h.socket_id === raw.id),
      subscribed: by('subscribed', (h) => h.channel === ODD),
      api: by('api_event'),
      client: by('client_event'),
      delivered: by('webhook', (h) => h.app_id === '1' && h.event === 'channel_occupied'),
      failed: by('webhook', (h) => h.app_id === '2'),
      disconnected: by('disconnected', (h) => h.socket_id === raw.id),
    };
    return Object.values(seen).every(Boolean) && seen;
  }, 15000, 'every kind of happening');

  assert.equal(found.connected.app_id, '1');
  assert.equal(found.subscribed.socket_id, raw.id);
  assert.deepEqual(found.api.channels, [ODD, 'news']);
  assert.equal(found.api.event, 'greeting');
  // The data as the SDK sent it: a JSON text holding the payload's JSON.
  assert.equal(found.api.data, JSON.stringify(JSON.stringify(payload)));
  assert.equal(found.api.data_bytes, Buffer.byteLength(found.api.data));
  assert.deepEqual([found.client.event, found.client.channel, found.client.socket_id, JSON.parse(found.client.data)],
    ['client-typing', ODD, raw.id, { who: 'me' }]);
  assert.equal(found.delivered.channel, ODD);
  assert.equal(found.delivered.status, 200);
  assert.equal(found.failed.channel, 'news');
  assert.equal(found.failed.status, undefined);
  assert.match(found.failed.detail, /refused/);
  assert.deepEqual(found.disconnected.channels, [ODD]);
  assert.ok(typeof found.api.time === 'number' && Math.abs(found.api.time - Date.now()) < 60000);

  // A filtered stream is sent what matches it, and all of that.
  const oddSeen = await odd.waitFor((hs) => hs.some((h) => h.kind === 'disconnected') && hs, 10000, 'the disconnect');
  assert.deepEqual([...new Set(oddSeen.map((h) => h.kind))].sort(),
    ['api_event', 'client_event', 'disconnected', 'subscribed', 'webhook']);
  for (const h of oddSeen) {
    assert.equal(h.app_id, '1');
    assert.ok(h.channel === ODD || h.channels.includes(ODD), JSON.stringify(h));
  }
  const shopSeen = await shop.waitFor((hs) => hs.some((h) => h.kind === 'webhook') && hs, 10000, "shop's webhook");
  assert.deepEqual(shopSeen.map((h) => h.kind), ['connected', 'subscribed', 'webhook']);
  assert.ok(shopSeen.every((h) => h.app_id === '2'));
  assert.ok(all.happenings().some((h) => h.app_id === '2') && all.happenings().some((h) => h.app_id === '1'));
});

test('a console that falls behind loses happenings and is told how many', async (t) => {
  const server = await start({ metrics: true });
  t.after(() => server.stop());
  const slow = await events(server.metricsPort, { app: '1' });
  t.after(() => slow.close());
  assert.equal(slow.status, 200);
  slow.pause();

  // Far more than the console's queue (1 MiB) and the network's buffers
  // (at most the largest TCP send and receive buffers) hold between them,
  // published a few at a time.
  const api = sdk(server.port);
  const data = 'x'.repeat(9000);
  const buffers = ['tcp_rmem', 'tcp_wmem']
    .reduce((n, f) => n + Number(fs.readFileSync(`/proc/sys/net/ipv4/${f}`, 'utf8').trim().split(/\s+/)[2]), 0);
  const count = Math.max(3000, Math.ceil((2 * (buffers + (1 << 20))) / data.length));
  let next = 0;
  const publisher = async () => {
    while (next < count) {
      next++;
      await api.trigger('flood', 'e', data);
    }
  };
  await Promise.all(Array.from({ length: 8 }, publisher));
  slow.resume();

  const total = (s) => s.happenings().length + s.events.filter((e) => e.event === 'dropped')
    .reduce((n, e) => n + JSON.parse(e.data).dropped, 0);
  await slow.waitFor((hs, s) => total(s) === count, 30000, `${count} happenings, shown or counted as dropped`);
  const dropped = slow.events.filter((e) => e.event === 'dropped');
  assert.ok(dropped.length >= 1, 'no dropped notice');
  assert.ok(slow.happenings().every((h) => h.kind === 'api_event' && h.channels[0] === 'flood'));
});

test('the test event is published as the events API publishes, and only from the console\'s own page', async (t) => {
  const server = await start({
    metrics: true,
    apps: [{ name: 'demo', app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true },
      { name: 'off', app_id: '2', key: 'off-key', secret: 'off-secret', enabled: false }],
  });
  t.after(() => server.stop());
  const tail = await events(server.metricsPort);
  t.after(() => tail.close());
  const raw = await open(server.port);
  join(raw, 'news');
  await expectEvent(raw, 'pusher_internal:subscription_succeeded');

  const host = `127.0.0.1:${server.metricsPort}`;
  const consolePost = (app, body, headers = {}) =>
    send(server.metricsPort, { method: 'POST', path: `/console/apps/${app}/events`, body, headers });
  const ok = await consolePost('1', JSON.stringify({ name: 'greeting', channel: 'news', data: '{"n":1}' }),
    { origin: `http://${host}` });
  assert.deepEqual([ok.status, ok.body], [200, '{}']);
  assert.equal((await expectEvent(raw, 'greeting')).data, '{"n":1}');
  const noted = await tail.waitFor((hs) => hs.find((h) => h.kind === 'api_event'), 10000, 'the api event');
  assert.deepEqual([noted.event, noted.channels, noted.data], ['greeting', ['news'], JSON.stringify('{"n":1}')]);

  // Refused by the events API's own checks: the same status and text as a
  // signed request with the same body gets.
  const bodies = [
    ['an invalid channel', '1', { name: 'e', channel: 'no spaces', data: 'x' }, 400],
    ['data past its bound', '1', { name: 'e', channel: 'news', data: 'x'.repeat(10001) }, 413],
    ['an event name too long', '1', { name: 'e'.repeat(201), channel: 'news', data: 'x' }, 400],
    ['a disabled application', '2', { name: 'e', channel: 'news', data: 'x' }, 403],
    ['an unknown application', '9', { name: 'e', channel: 'news', data: 'x' }, 403],
  ];
  for (const [what, app, body, status] of bodies) {
    const text = JSON.stringify(body);
    const viaConsole = await consolePost(app, text);
    const viaApi = await send(server.port, signed({ method: 'POST', path: `/apps/${app}/events`, body: text,
      key: app === '2' ? 'off-key' : 'demo-key', secret: app === '2' ? 'off-secret' : 'demo-secret' }));
    assert.equal(viaConsole.status, status, what);
    assert.deepEqual([viaConsole.status, viaConsole.body], [viaApi.status, viaApi.body], what);
  }
  const broken = await consolePost('1', '{"name":');
  assert.deepEqual([broken.status, broken.body], [400, 'Bad request\n']);

  // What a page of another site could make a browser send.
  const good = JSON.stringify({ name: 'forged', channel: 'news', data: 'x' });
  const guarded = [
    ['a form\'s type', { 'content-type': 'text/plain' }, 415],
    ['an urlencoded form', { 'content-type': 'application/x-www-form-urlencoded' }, 415],
    ['another origin', { origin: 'http://evil.example' }, 403],
    ['an opaque origin', { origin: 'null' }, 403],
    ['a host that only begins alike', { origin: `http://${host}.evil.example` }, 403],
  ];
  for (const [what, headers, status] of guarded) {
    const r = await consolePost('1', good, headers);
    assert.equal(r.status, status, what);
  }
  assert.equal((await send(server.metricsPort, { method: 'GET', path: '/console/apps/1/events' })).status, 405);
  // The charset parameter passes, and so does a request without Origin (a
  // script's); what this socket receives next shows that nothing refused
  // was published.
  const plain = await consolePost('1', JSON.stringify({ name: 'second', channel: 'news', data: 'y' }),
    { 'content-type': 'application/json; charset=utf-8' });
  assert.equal(plain.status, 200);
  assert.equal((await expectEvent(raw, 'second')).data, 'y');
});
