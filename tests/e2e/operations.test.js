'use strict';
// Running the server in production: the graceful shutdown on SIGTERM, the
// second signal, and the metrics and readiness listener.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const Pusher = require('pusher');
const { start, run, tempDir, canConnect, rawExchange, DEMO_APP } = require('./lib/server');
const { signed } = require('./lib/sign');
const { open, join, expectEvent } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');

function get(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

function metric(text, name, app = 'demo') {
  const m = new RegExp(`^${name}\\{app="${app}",app_id="[^"]*"\\} (\\d+)$`, 'm').exec(text);
  return m ? Number(m[1]) : undefined;
}

test('SIGTERM: sockets closed with 4200, webhooks sent, not ready meanwhile, logs flushed, exit 0', async (t) => {
  const hooks = receiver({ delayMs: 1500 });
  await hooks.ready;
  const server = await start({
    apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }],
    metrics: true,
    extra: 'shutdown_seconds: 10',
  });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const { metricsPort } = server;

  const sockets = [];
  for (let i = 0; i < 3; i++) {
    const s = await open(server.port);
    join(s, 'presence-room', { userId: `u${i}` });
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    sockets.push(s);
  }
  assert.equal((await get(metricsPort, '/ready')).status, 200);
  server.child.kill('SIGTERM');
  for (const s of sockets) {
    let f;
    do { f = await s.next(5000); } while (f && f.opcode !== 8);
    assert.equal(f?.opcode, 8, 'a close frame');
    assert.equal(f.payload.readUInt16BE(0), 4200);
    assert.equal(f.payload.subarray(2).toString(), 'Server shutting down');
  }
  // The webhooks of the disconnects are slow: the server is still up, not
  // ready, and refuses new connections once its listeners have closed, a
  // moment after the signal.
  let refused = false;
  for (const until = Date.now() + 10000; !refused && Date.now() < until && server.child.exitCode === null;) {
    refused = !(await canConnect(server.port)) && server.child.exitCode === null;
    if (!refused) await new Promise((r) => setTimeout(r, 20));
  }
  const during = await get(metricsPort, '/ready').catch(() => undefined);
  if (during) {
    assert.equal(during.status, 503);
    assert.ok(refused, 'new connections still accepted during the shutdown');
  }
  const { code } = await server.exited;
  assert.equal(code, 0);
  await hooks.waitFor((e) => e.some((x) => x.name === 'channel_vacated'), 1000);
  assert.equal(hooks.events().filter((x) => x.name === 'member_removed').length, 3);
  const info = fs.readFileSync(path.join(server.logDir, 'tarvic.INFO'), 'utf8');
  assert.match(info, /Shutdown complete\n$/);
  assert.doesNotMatch(info, /^F/m, 'no FATAL for listeners stopped on purpose');
});

test('a second signal exits at once with status 1', async (t) => {
  const hooks = receiver({ delayMs: 8000 });
  await hooks.ready;
  const server = await start({ apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }], extra: 'shutdown_seconds: 30' });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const s = await open(server.port);
  join(s, 'presence-x', { userId: 'u' });
  // The member-added webhook holds the reply: wait for the request instead.
  await hooks.waitFor((e) => e.some((x) => x.name === 'member_added'));
  server.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 300));
  server.child.kill('SIGINT');
  const { code } = await server.exited;
  assert.equal(code, 1);
  s.destroy();
});

test('metrics follow connections, messages, publishes and webhooks', async (t) => {
  const server = await start({ metrics: true });
  t.after(() => server.stop());
  const { metricsPort } = server;
  let text = (await get(metricsPort, '/metrics')).body;
  assert.equal(metric(text, 'tarvic_connections'), 0);
  assert.match(text, /^# TYPE tarvic_messages_out_total counter$/m);

  const a = await open(server.port);
  const b = await open(server.port);
  for (const s of [a, b]) {
    s.sendText(JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'news' } }));
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
  }
  const sdk = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  await sdk.trigger('news', 'headline', { n: 1 });
  await expectEvent(a, 'headline');
  await expectEvent(b, 'headline');

  // A write is counted once it has completed on the server's side, which
  // may be a moment after the client has read it.
  const deadline = Date.now() + 10000;
  for (;;) {
    text = (await get(metricsPort, '/metrics')).body;
    if (metric(text, 'tarvic_messages_out_total') >= 6 || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(metric(text, 'tarvic_connections'), 2);
  assert.equal(metric(text, 'tarvic_channels'), 1);
  assert.equal(metric(text, 'tarvic_subscriptions'), 2);
  assert.equal(metric(text, 'tarvic_connections_opened_total'), 2);
  assert.equal(metric(text, 'tarvic_messages_in_total'), 2);
  assert.equal(metric(text, 'tarvic_publishes_total'), 1);
  assert.ok(metric(text, 'tarvic_messages_out_total') >= 6, 'greetings, replies and the event');
  assert.ok(metric(text, 'tarvic_bytes_out_total') > 0);
  assert.match(text, /^tarvic_webhooks_total\{app="demo",app_id="1",outcome="disabled"\} 1$/m, 'occupied, webhooks off');
  assert.equal((await get(metricsPort, '/ready')).body, 'ready\n');
  assert.equal((await get(metricsPort, '/nothing')).status, 404);
  a.destroy();
  b.destroy();
});

// Each histogram series (a name and its labels but le): buckets in rising
// order of le, their counts never falling, +Inf equal to _count.
function checkHistograms(text) {
  const series = new Map();
  for (const [, name, labels, le, value] of text.matchAll(/^(\w+)_bucket\{(.*?),?le="([^"]+)"\} (\S+)$/gm)) {
    const key = `${name}{${labels}}`;
    if (!series.has(key)) series.set(key, { name, labels, buckets: [] });
    series.get(key).buckets.push({ le: Number(le === '+Inf' ? Infinity : le), n: Number(value) });
  }
  for (const [key, { name, labels, buckets }] of series) {
    for (let i = 1; i < buckets.length; i++) {
      assert.ok(buckets[i].le > buckets[i - 1].le, `${key}: le rises`);
      assert.ok(buckets[i].n >= buckets[i - 1].n, `${key}: cumulative`);
    }
    assert.equal(buckets.at(-1).le, Infinity, `${key}: ends with +Inf`);
    const count = sample(text, `${name}_count${labels ? `{${labels}}` : ''}`);
    assert.equal(buckets.at(-1).n, count, `${key}: +Inf equals _count`);
    assert.notEqual(sample(text, `${name}_sum${labels ? `{${labels}}` : ''}`), undefined, `${key}: _sum`);
  }
  return series;
}

// The value of the sample written exactly as `series`.
function sample(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}

test('metrics: process, build, API requests and webhook latency, all clean for promtool', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }], metrics: true });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const { metricsPort } = server;

  // A delivery answered 200 (occupied), one answered 503 (vacated).
  const s = await open(server.port);
  s.sendText(JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'news' } }));
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  await hooks.waitFor((e) => e.some((x) => x.name === 'channel_occupied'));
  const sdk = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  await sdk.trigger('news', 'headline', { n: 1 });
  await expectEvent(s, 'headline');
  hooks.state.status = 503;
  s.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'news' } }));
  await hooks.waitFor((e) => e.some((x) => x.name === 'channel_vacated'));
  s.destroy();
  const bad = new Pusher({ appId: '1', key: 'demo-key', secret: 'wrong', host: '127.0.0.1', port: server.port, useTLS: false });
  await assert.rejects(bad.trigger('news', 'x', {}), (e) => e.status === 401);
  assert.equal((await get(server.port, '/apps/1/nowhere')).status, 404);
  assert.equal((await get(server.port, '/apps/1/events')).status, 405);

  // The 503's delivery is recorded once its answer is in, a moment after the receiver saw it.
  let text;
  for (const until = Date.now() + 10000; ;) {
    text = (await get(metricsPort, '/metrics')).body;
    if (sample(text, 'tarvic_webhook_duration_seconds_count{outcome="failed_status"}') === 1) break;
    assert.ok(Date.now() < until, `no failed_status delivery in:\n${text}`);
    await new Promise((r) => setTimeout(r, 50));
  }

  assert.ok(sample(text, 'process_resident_memory_bytes') > 0);
  assert.ok(sample(text, 'process_virtual_memory_bytes') >= sample(text, 'process_resident_memory_bytes'));
  assert.ok(sample(text, 'process_open_fds') > 0);
  assert.ok(sample(text, 'process_max_fds') >= sample(text, 'process_open_fds'));
  assert.ok(sample(text, 'process_cpu_seconds_total') >= 0);
  const started = sample(text, 'process_start_time_seconds');
  assert.ok(Math.abs(started - Date.now() / 1000) < 600, `start time ${started}`);
  assert.match(text, /^tarvic_build_info\{version="[^"]+",revision="[^"]+"\} 1$/m);

  const api = (route, method, status) => sample(text, `tarvic_api_requests_total{route="${route}",method="${method}",status="${status}"}`);
  assert.equal(api('/apps/{app_id}/events', 'POST', 200), 1);
  assert.equal(api('/apps/{app_id}/events', 'POST', 401), 1);
  assert.equal(api('/apps/{app_id}/channels', 'GET', 200), 0);
  assert.equal(api('unmatched', 'GET', 404), 1);
  assert.equal(api('unmatched', 'GET', 405), 1);
  assert.doesNotMatch(text, /nowhere/, 'never the raw path');

  const histograms = checkHistograms(text);
  assert.equal(sample(text, 'tarvic_api_request_duration_seconds_count{route="/apps/{app_id}/events"}'), 2);
  assert.equal(sample(text, 'tarvic_api_request_duration_seconds_count{route="unmatched"}'), 2);
  assert.equal(sample(text, 'tarvic_webhook_duration_seconds_count{outcome="success"}'), 1);
  assert.equal(sample(text, 'tarvic_webhook_duration_seconds_count{outcome="error"}'), 0);
  assert.ok(histograms.has('tarvic_webhook_duration_seconds{outcome="success"}'));

  const found = spawnSync('promtool', ['--version']);
  await t.test('promtool check metrics', { skip: found.error && 'promtool is not on PATH (Debian package prometheus)' }, () => {
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.equal((checked.stdout + checked.stderr).trim(), '');
  });
});

test('metrics: the API\'s bytes both ways, heads included, and the workers\' loop lag', async (t) => {
  const server = await start({ metrics: true, workers: 2 });
  t.after(() => server.stop());
  const scrape = async () => (await get(server.metricsPort, '/metrics')).body;
  const bytes = (text) => [sample(text, 'tarvic_api_bytes_in_total'), sample(text, 'tarvic_api_bytes_out_total')];
  assert.deepEqual(bytes(await scrape()), [0, 0]);

  // Requests under /apps/ are counted byte for byte as they went on the
  // wire, answered or refused; others are not.
  const body = JSON.stringify({ name: 'e', channel: 'news', data: 'x' });
  const publish = signed({ method: 'POST', path: '/apps/1/events', body });
  const requests = [
    `POST ${publish.path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n`
      + `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
    'GET /apps/1/channels HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
    'GET /apps/1/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
  ];
  let sentBytes = 0, answerBytes = 0;
  for (const request of requests) {
    const { data } = await rawExchange(server.port, request);
    assert.match(data, /^HTTP\/1\.1 (200|401|404) /);
    sentBytes += Buffer.byteLength(request);
    answerBytes += Buffer.byteLength(data, 'latin1');
  }
  await rawExchange(server.port, 'GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  // A request is counted once its answer is out, a moment after the client has it.
  let text;
  for (const until = Date.now() + 10000; ;) {
    text = await scrape();
    if (bytes(text)[0] >= sentBytes) break;
    assert.ok(Date.now() < until, `bytes in: ${bytes(text)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(bytes(text), [sentBytes, answerBytes]);

  // Each worker samples its lag four times a second.
  for (const until = Date.now() + 10000; ;) {
    text = await scrape();
    if (sample(text, 'tarvic_worker_lag_seconds_count') >= 8) break;
    assert.ok(Date.now() < until, `lag samples: ${sample(text, 'tarvic_worker_lag_seconds_count')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const lag = checkHistograms(text).get('tarvic_worker_lag_seconds{}');
  assert.deepEqual(lag.buckets.map((b) => b.le), [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
    0.1, 0.25, 0.5, 1, 2.5, 5, Infinity]);
  assert.ok(sample(text, 'tarvic_worker_lag_seconds_sum') >= 0);
});

test('a metrics listener that cannot bind ends the start with one line', async (t) => {
  const blocker = http.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const dir = tempDir();
  t.after(() => { blocker.close(); fs.rmSync(dir, { recursive: true, force: true }); });
  const config = path.join(dir, 'config.yml');
  fs.writeFileSync(config, `host: 127.0.0.1:0\nmetrics:\n  host: 127.0.0.1:${blocker.address().port}\n`);
  const r = await run(['-config', config, '-log_dir', dir]);
  assert.equal(r.code, 255, r.stderr);
  assert.match(r.stderr, /^E\d{4} .*\] listen tcp 127\.0\.0\.1:\d+: address already in use\n$/);
});
