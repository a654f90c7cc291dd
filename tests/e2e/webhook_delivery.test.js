'use strict';
// Webhooks as Pusher sends them when an application asks: several events
// per request (batch), failed requests tried again (retry), and
// channel_vacated / member_removed held 3 s for a return (delay_removals),
// on one node and across a cluster.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const PusherServer = require('pusher');
const { start } = require('./lib/server');
const { open, join, subscribe, expectEvent, pusherJs } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');
const { authEndpoint } = require('./lib/auth');
const { clusterTest, startCluster, eventually, SETTLE_MS } = require('./lib/cluster');

function app(name, webhooks) {
  return { name, app_id: name, key: `${name}-key`, secret: `${name}-secret`, enabled: true, webhooks: { enabled: true, ...webhooks } };
}

const named = (hooks, name, channel) => hooks.events().filter((e) => e.name === name && (channel === undefined || e.channel === channel));

async function logged(server, re, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!re.test(server.stderr)) {
    if (Date.now() > deadline) throw new Error(`not logged: ${re}\n${server.stderr.slice(-1500)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function metric(server, line) {
  const res = await fetch(`http://127.0.0.1:${server.metricsPort}/metrics`);
  const text = await res.text();
  return text.split('\n').find((l) => l.startsWith(line));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

test('batched webhooks: several events per request, in order, signed, at most 50', async (t) => {
  const hooks = receiver({ key: 'batch-key', secret: 'batch-secret' });
  await hooks.ready;
  const server = await start({ apps: [app('batch', { url: hooks.url, batch: true })] });
  t.after(async () => { await server.stop(); await hooks.close(); });

  const raw = await open(server.port, 'batch-key');
  t.after(() => raw.destroy());
  const channels = Array.from({ length: 60 }, (_, i) => `ch-${i}`);
  for (const c of channels) subscribe(raw, c);
  await hooks.waitFor((e) => e.filter((x) => x.name === 'channel_occupied').length === 60, 15000, '60 channel_occupied');
  assert.deepEqual(named(hooks, 'channel_occupied').map((e) => e.channel), channels, 'in the order they happened');
  assert.ok(hooks.hooks.length < 60, `several events per request (${hooks.hooks.length} requests)`);
  const sdk = new PusherServer({ appId: 'batch', key: 'batch-key', secret: 'batch-secret' });
  for (const h of hooks.hooks) {
    assert.ok(h.json.events.length <= 50, `at most 50 events, not ${h.json.events.length}`);
    const hook = sdk.webhook({ headers: h.headers, rawBody: h.body });
    assert.equal(hook.isValid(), true);
    assert.deepEqual(hook.getEvents(), h.json.events);
    assert.equal(typeof h.json.time_ms, 'number');
  }
});

test('retried webhooks: a failed request is tried again with back-off until answered 2xx', async (t) => {
  // Answers 500, 500, then 200.
  const failing = receiver({ key: 'flaky-key', secret: 'flaky-secret', status: 500, onHook: () => { failing.state.status = failing.hooks.length >= 3 ? 200 : 500; } });
  await failing.ready;
  // Nothing listens on this port until the test starts a receiver there.
  const laterPort = await freePort();
  const server = await start({
    metrics: true,
    args: ['-logtostderr'],
    apps: [app('flaky', { url: failing.url, retry: true }), app('later', { url: `http://127.0.0.1:${laterPort}/hooks`, retry: true })],
  });
  let later;
  t.after(async () => { await server.stop(); await failing.close(); await later?.close(); });

  await t.test('answered 500 twice, then 200: the event arrives once more each time, then no more', async () => {
    const raw = await open(server.port, 'flaky-key');
    subscribe(raw, 'r1');
    await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
    await failing.waitFor(() => failing.hooks.length >= 3, 20000, 'three attempts');
    const [a, b, c] = failing.hooks;
    assert.equal(b.body, a.body, 'the same request again');
    assert.equal(c.body, a.body);
    assert.ok(b.at - a.at >= 900, `a wait of about 1 s first (${b.at - a.at} ms)`);
    assert.ok(c.at - b.at >= 1900, `then about 2 s (${c.at - b.at} ms)`);
    assert.equal(failing.hooks.every((h) => h.valid), true);
    // A later event comes through at once; the first is not posted again.
    raw.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'r1' } }));
    await failing.waitFor((e) => e.find((x) => x.name === 'channel_vacated'), 10000, 'channel_vacated');
    assert.equal(named(failing, 'channel_occupied').length, 3);
    assert.equal(named(failing, 'channel_vacated').length, 1);
    raw.destroy();
    assert.match(await metric(server, 'tarvic_webhook_retries_total{app="flaky"'), / 2$/);
  });

  await t.test('a refused connection is tried again', async () => {
    const raw = await open(server.port, 'later-key');
    subscribe(raw, 'r2');
    await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
    await logged(server, /error posting channel_occupied event: .*refused/);
    later = receiver({ key: 'later-key', secret: 'later-secret', port: laterPort });
    await later.ready;
    await later.waitFor((e) => e.find((x) => x.name === 'channel_occupied'), 20000, 'the retried channel_occupied');
    raw.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'r2' } }));
    await later.waitFor((e) => e.find((x) => x.name === 'channel_vacated'), 10000, 'channel_vacated');
    assert.equal(named(later, 'channel_occupied').length, 1);
    assert.equal(later.hooks.every((h) => h.valid), true);
    raw.destroy();
  });
});

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    channel.bind('pusher:subscription_succeeded', resolve);
    channel.bind('pusher:subscription_error', reject);
  });
}

function disconnected(client) {
  return new Promise((resolve) => {
    if (client.connection.state === 'disconnected') resolve();
    client.connection.bind('state_change', (s) => { if (s.current === 'disconnected') resolve(); });
  });
}

test('removals held 3 s: a page reload sends nothing, a real leave sends them after the delay', async (t) => {
  const hooks = receiver({ key: 'delay-key', secret: 'delay-secret' });
  await hooks.ready;
  const delay = app('delay', { url: hooks.url, delay_removals: true });
  const server = await start({ apps: [delay] });
  const auth = await authEndpoint(delay);
  const clients = [];
  t.after(async () => { for (const c of clients) c.disconnect(); await server.stop(); await hooks.close(); auth.close(); });
  const authPort = auth.address().port;
  const connect = (user) => { const c = pusherJs(server.port, authPort, user, 'delay-key'); clients.push(c); return c; };

  await t.test('pusher-js reloads the page: disconnect and connect again within 3 s', async () => {
    const first = connect('ann');
    await subscribed(first.subscribe('presence-room'));
    await hooks.waitFor((e) => e.find((x) => x.name === 'member_added'), 10000, 'member_added');
    first.disconnect();
    await disconnected(first);
    const second = connect('ann');
    await subscribed(second.subscribe('presence-room'));
    // And leaves for good: its removals come once, 3 s after.
    second.disconnect();
    await disconnected(second);
    const left = Date.now();
    await hooks.waitFor((e) => e.find((x) => x.name === 'channel_vacated'), 15000, 'channel_vacated');
    const vacated = hooks.hooks.find((h) => h.json.events.some((e) => e.name === 'channel_vacated'));
    assert.ok(vacated.at - left >= 2900, `held 3 s (${vacated.at - left} ms)`);
    await hooks.waitFor((e) => e.find((x) => x.name === 'member_removed'), 10000, 'member_removed');
    const names = hooks.events().filter((e) => e.channel === 'presence-room').map((e) => e.name);
    assert.deepEqual(names, ['member_added', 'channel_occupied', 'member_removed', 'channel_vacated']);
    assert.equal(hooks.hooks.every((h) => h.valid), true);
  });

  await t.test('an unsubscribe and a subscribe again within 3 s send nothing either', async () => {
    const raw = await open(server.port, 'delay-key');
    subscribe(raw, 'news');
    await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
    await hooks.waitFor((e) => e.find((x) => x.name === 'channel_occupied' && x.channel === 'news'), 10000, 'occupied');
    raw.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'news' } }));
    subscribe(raw, 'news');
    await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
    raw.destroy();
    await hooks.waitFor((e) => e.find((x) => x.name === 'channel_vacated' && x.channel === 'news'), 15000, 'vacated');
    assert.deepEqual(hooks.events().filter((e) => e.channel === 'news').map((e) => e.name), ['channel_occupied', 'channel_vacated']);
  });
});

test('a leave whose subscription_count webhook is slow holds its removal before a return is seen', async (t) => {
  // The receiver answers late: the leave's count webhook is awaited while
  // another socket brings the channel back.
  const hooks = receiver({ key: 'slow-key', secret: 'slow-secret', delayMs: 1500 });
  await hooks.ready;
  const server = await start({ apps: [{ ...app('slow', { url: hooks.url, delay_removals: true }), subscription_count: true }] });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const first = await open(server.port, 'slow-key');
  subscribe(first, 'news');
  await expectEvent(first, 'pusher_internal:subscription_succeeded', 10000);
  await hooks.waitFor((e) => e.find((x) => x.name === 'channel_occupied'), 10000, 'occupied');
  first.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'news' } }));
  await hooks.waitFor((e) => e.find((x) => x.name === 'subscription_count' && x.subscription_count === 0), 10000, 'the count 0');
  const second = await open(server.port, 'slow-key');
  subscribe(second, 'news');
  await expectEvent(second, 'pusher_internal:subscription_succeeded', 10000);
  await hooks.waitFor((e) => e.filter((x) => x.name === 'subscription_count').length === 3, 10000, 'the count 1 again');
  second.destroy();
  first.destroy();
  await hooks.waitFor((e) => e.find((x) => x.name === 'channel_vacated'), 15000, 'vacated');
  await hooks.waitFor((e) => e.filter((x) => x.name === 'subscription_count').length === 4, 10000, 'the last count');
  assert.deepEqual(named(hooks, 'subscription_count').map((e) => e.subscription_count), [1, 0, 1, 0]);
  assert.deepEqual(hooks.events().filter((e) => e.name !== 'subscription_count').map((e) => e.name), ['channel_occupied', 'channel_vacated']);
});

test('all three at once: a held removal goes into a batch, which is retried whole', async (t) => {
  const hooks = receiver({ key: 'all-key', secret: 'all-secret', status: 503, onHook: () => { hooks.state.status = hooks.hooks.length >= 2 ? 200 : 503; } });
  await hooks.ready;
  const server = await start({ apps: [app('all', { url: hooks.url, batch: true, retry: true, delay_removals: true })] });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const raw = await open(server.port, 'all-key');
  join(raw, 'presence-all', { key: 'all-key', secret: 'all-secret', userId: 'u1', userInfo: {} });
  await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
  await hooks.waitFor(() => hooks.hooks.length >= 2, 15000, 'the batch and its retry');
  assert.deepEqual(hooks.hooks[0].json.events.map((e) => e.name), ['member_added', 'channel_occupied']);
  assert.equal(hooks.hooks[1].body, hooks.hooks[0].body);
  raw.destroy();
  await hooks.waitFor((e) => e.find((x) => x.name === 'channel_vacated'), 15000, 'channel_vacated');
  const last = hooks.hooks[hooks.hooks.length - 1];
  assert.deepEqual(last.json.events.map((e) => e.name), ['member_removed', 'channel_vacated'], 'one request');
  assert.equal(hooks.hooks.length, 3);
});

clusterTest('a cluster holds removals for a return on any node, and sends each webhook once', async (t) => {
  const cluster = await startCluster(t, { webhooks: { delay_removals: true } });
  const { a, b } = cluster.nodes;
  const first = await cluster.connect(a);
  await first.join('presence-x', { userId: 'u1' });
  await first.join('pub');
  await eventually(() => cluster.hooksOf('member_added', 'presence-x').length === 1 && cluster.hooksOf('channel_occupied').length === 2,
    { what: 'the first webhooks' });

  // Gone from node a, back on node b at once.
  await first.close();
  const back = await cluster.connect(b);
  await back.join('presence-x', { userId: 'u1' });
  await back.join('pub');
  // And gone for good.
  await back.close();
  const left = Date.now();
  await eventually(() => cluster.hooksOf('channel_vacated').length === 2 && cluster.hooksOf('member_removed').length === 1,
    { ms: 20000, what: 'the removals of the last leave' });
  const vacated = cluster.hooks.hooks.find((h) => h.json.events.some((e) => e.name === 'channel_vacated'));
  assert.ok(vacated.at - left >= 2900, `held 3 s (${vacated.at - left} ms)`);
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  for (const [name, channel] of [['channel_occupied', 'presence-x'], ['channel_occupied', 'pub'], ['member_added', 'presence-x'],
    ['member_removed', 'presence-x'], ['channel_vacated', 'presence-x'], ['channel_vacated', 'pub']]) {
    assert.equal(cluster.hooksOf(name, channel).length, 1, `${name} ${channel} once: ${JSON.stringify(cluster.hooks.events())}`);
  }
});

test('a graceful shutdown posts the batch it holds at once, and gives up retries at its bound', async (t) => {
  const hooks = receiver({ key: 'batch-key', secret: 'batch-secret' });
  const down = receiver({ key: 'down-key', secret: 'down-secret', status: 500 });
  await Promise.all([hooks.ready, down.ready]);
  const server = await start({
    args: ['-logtostderr'],
    extra: 'shutdown_seconds: 3',
    apps: [app('batch', { url: hooks.url, batch: true, delay_removals: true }), app('down', { url: down.url, retry: true })],
  });
  t.after(async () => { await server.stop(); await hooks.close(); await down.close(); });
  const raw = await open(server.port, 'batch-key');
  subscribe(raw, 'held');
  await expectEvent(raw, 'pusher_internal:subscription_succeeded', 10000);
  const other = await open(server.port, 'down-key');
  subscribe(other, 'failing');
  await expectEvent(other, 'pusher_internal:subscription_succeeded', 10000);
  await down.waitFor((e) => e.find((x) => x.name === 'channel_occupied'), 10000, 'the first attempt');

  server.child.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 0);
  // The socket's vacate is not held on a node alone that goes away: it
  // goes out at once with the occupied one still in its batch, in one
  // request.
  const names = hooks.hooks.map((h) => h.json.events.map((e) => e.name));
  assert.deepEqual(names, [['channel_occupied', 'channel_vacated']]);
  assert.match(server.stderr, /Shutdown deadline passed with \d+ webhook events not delivered/);
  raw.destroy();
  other.destroy();
});
