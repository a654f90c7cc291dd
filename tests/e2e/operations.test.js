'use strict';
// Running the server in production: the graceful shutdown on SIGTERM, the
// second signal, and the metrics and readiness listener.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const Pusher = require('pusher');
const { start, run, tempDir, canConnect, DEMO_APP } = require('./lib/server');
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

  text = (await get(metricsPort, '/metrics')).body;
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
