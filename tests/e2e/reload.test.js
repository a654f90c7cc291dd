'use strict';
// SIGHUP re-reads the configuration file's applications while pusher-js
// clients of several applications are connected: additions, removals,
// disabling and enabling again, new secrets and webhook URLs take effect at
// once; the sockets of an unchanged application notice nothing; a file
// that does not load changes nothing. The service manager hears of each
// reload, and the metrics tell how the last one went.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const WebSocket = require('ws');
const { start, yamlApps } = require('./lib/server');
const { notifyListener, notifySkip } = require('./lib/notify');
const { receiver } = require('./lib/webhooks');
const { makeCertificate } = require('./lib/tls');

async function until(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A pusher-js client of `key` that records its state changes, errors and
// the events of channel `c`.
async function client(port, key) {
  const pusher = new Pusher(key, {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
  });
  const seen = { states: [], errors: [], events: [] };
  pusher.connection.bind('state_change', (s) => seen.states.push(s.current));
  pusher.connection.bind('error', (e) => seen.errors.push(e?.data ?? e));
  const channel = pusher.subscribe('c');
  channel.bind_global((event, data) => { if (!event.startsWith('pusher')) seen.events.push({ event, data }); });
  await new Promise((resolve) => channel.bind('pusher:subscription_succeeded', resolve));
  // pusher-js closes a refused socket once more after the server closed
  // it, and that close waits 30 s for an answer that cannot come: its
  // timer is let go when the test ends.
  const socket = pusher.connection.connection?.transport?.socket;
  const release = () => { if (socket?._closeTimer) clearTimeout(socket._closeTimer); };
  return { pusher, seen, socketId: pusher.connection.socket_id, release };
}

function api(port, app) {
  return new PusherServer({ appId: app.app_id, key: app.key, secret: app.secret, host: '127.0.0.1', port, useTLS: false });
}

// A raw socket of `key` over ws:// or wss://: its first message and how it ends.
async function rawSocket(url, ca) {
  const ws = new WebSocket(url, ca ? { ca } : {});
  const messages = [];
  ws.on('message', (m) => messages.push(JSON.parse(m.toString())));
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  await until(() => messages.length > 0, 'the greeting');
  return { ws, messages, closed };
}

test('SIGHUP applies the applications of the file to the running server', async (t) => {
  const tls = makeCertificate();
  const hooks = receiver({ key: 'kf', secret: 'new-secret' });
  await hooks.ready;
  t.after(() => hooks.close());
  const apps = {
    a: { name: 'a', app_id: '1', key: 'ka', secret: 'sa', enabled: true },
    b: { name: 'b', app_id: '2', key: 'kb', secret: 'sb', enabled: true },
    c: { name: 'c', app_id: '3', key: 'kc', secret: 'sc', enabled: true },
    d: { name: 'd', app_id: '4', key: 'kd', secret: 'sd', enabled: true },
    f: { name: 'f', app_id: '6', key: 'kf', secret: 'old-secret', enabled: true },
  };
  const server = await start({ tls: { cert: tls.cert, key: tls.key }, apps: Object.values(apps) });
  // The clients go first, and the server stops gracefully, so that their
  // closes are answered.
  const clients = [];
  t.after(async () => {
    for (const c of clients) { c.pusher.disconnect(); c.release(); }
    process.kill(server.pid, 'SIGTERM');
    await server.exited;
    await server.stop();
  });
  const head = fs.readFileSync(server.configPath, 'utf8').split('apps:\n')[0];
  const rewrite = (list, extra = '') => fs.writeFileSync(server.configPath, `${head}${extra}apps:\n${yamlApps(list)}\n`);
  // The reload runs on the server's own time: each step waits for its effect.
  const reload = () => process.kill(server.pid, 'SIGHUP');

  const a = await client(server.port, 'ka');
  const b = await client(server.port, 'kb');
  const d = await client(server.port, 'kd');
  const f = await client(server.port, 'kf');
  const ca = fs.readFileSync(tls.ca);
  const cPlain = await rawSocket(`ws://127.0.0.1:${server.port}/app/kc?protocol=7`);
  const cSecure = await rawSocket(`wss://127.0.0.1:${server.tlsPort}/app/kc?protocol=7`, ca);
  clients.push(a, b, d, f);
  t.after(() => {
    cPlain.ws.terminate();
    cSecure.ws.terminate();
  });
  const statesOfA = a.seen.states.length;

  // b removed, c only over TLS, d disabled, e added, f with a new secret and
  // its webhooks on; a as it was.
  const e = { name: 'e', app_id: '5', key: 'ke', secret: 'se', enabled: true };
  const f2 = { ...apps.f, secret: 'new-secret', webhooks: { enabled: true, url: hooks.url } };
  rewrite([apps.a, { ...apps.c, only_ssl: true }, { ...apps.d, enabled: false }, e, f2]);
  reload();

  const refusal = (code, message) => ({ code, message });
  for (const [who, gone] of [['b', b], ['d', d]]) {
    await until(() => gone.seen.states.at(-1) === 'disconnected', `${who}'s socket to close`);
    // pusher-js reports the pusher:error and then the close, with one code.
    const coded = gone.seen.errors.filter((x) => x.code !== undefined);
    assert.ok(coded.length > 0, who);
    for (const x of coded) assert.deepEqual(refusal(x.code, x.message), refusal(4003, 'Application disabled'), who);
  }
  const plainEnd = await cPlain.closed;
  assert.equal(plainEnd.code, 4000);
  assert.match(plainEnd.reason, /only accepts SSL/);
  assert.equal(cPlain.messages.at(-1).event, 'pusher:error');
  assert.equal(JSON.parse(JSON.stringify(cPlain.messages.at(-1).data)).code, 4000);

  // A removed application is gone from the API; a disabled one refuses.
  await assert.rejects(api(server.port, apps.b).trigger('c', 'x', {}), (err) => err.status === 403 && /Could not found an app/.test(err.body));
  await assert.rejects(api(server.port, apps.d).trigger('c', 'x', {}), (err) => err.status === 403 && /Application disabled/.test(err.body));
  // The old secret no longer signs; the new one does, and the socket stayed.
  await assert.rejects(api(server.port, apps.f).trigger('c', 'x', {}), (err) => err.status === 401);
  await api(server.port, f2).trigger('c', 'after', { n: 1 });
  await until(() => f.seen.events.some((m) => m.event === 'after'), "f's event");
  assert.equal(f.pusher.connection.socket_id, f.socketId);
  // f's webhooks go to the new URL, signed with the new secret.
  const f3 = await client(server.port, 'kf');
  clients.push(f3);
  f3.pusher.subscribe('fresh');
  await hooks.waitFor((events) => events.some((ev) => ev.name === 'channel_occupied' && ev.channel === 'fresh'));
  assert.ok(hooks.hooks.every((h) => h.valid), 'signed with the new secret');

  // The added application serves at once.
  const added = await client(server.port, 'ke');
  clients.push(added);
  await api(server.port, e).trigger('c', 'hello', { n: 2 });
  await until(() => added.seen.events.some((m) => m.event === 'hello'), "e's event");

  // a noticed nothing: the same socket, no state change, and it is served.
  await api(server.port, apps.a).trigger('c', 'still', { n: 3 });
  await until(() => a.seen.events.some((m) => m.event === 'still'), "a's event");
  assert.equal(a.pusher.connection.socket_id, a.socketId);
  assert.equal(a.seen.states.length, statesOfA);
  // c's socket over TLS stayed.
  assert.equal(cSecure.ws.readyState, WebSocket.OPEN);

  // A file that does not load changes nothing and says why, without the
  // secrets it holds; a setting that needs a restart is left for it.
  fs.writeFileSync(server.configPath, `${head}apps:\n  - name: broken\n    secret: [s3cr3t-value\n`);
  reload();
  await until(() => /reload: .*still running on the configuration loaded before/.test(server.stderr), 'the ERROR line');
  const errorLine = server.stderr.split('\n').find((l) => l.includes('still running on'));
  assert.match(errorLine, /^E/);
  assert.doesNotMatch(server.stderr, /s3cr3t/);
  await api(server.port, e).trigger('c', 'kept', { n: 4 });
  await until(() => added.seen.events.some((m) => m.event === 'kept'), 'the application kept');

  // d enabled again: pusher-js connects anew. The workers' change waits.
  rewrite([apps.a, { ...apps.c, only_ssl: true }, apps.d, e, f2]);
  fs.writeFileSync(server.configPath, fs.readFileSync(server.configPath, 'utf8').replace(/^workers: \d+$/m, 'workers: 7'));
  reload();
  await until(() => api(server.port, apps.d).trigger('c', 'probe', {}).then(() => true, () => false), 'd enabled');
  const again = await client(server.port, 'kd');
  clients.push(again);
  await api(server.port, apps.d).trigger('c', 'back', {});
  await until(() => again.seen.events.some((m) => m.event === 'back'), "d's event");
  const warnings = fs.readFileSync(path.join(server.logDir, 'tarvic.WARNING'), 'utf8');
  assert.match(warnings, /reload: ignored the change to workers: it takes effect at the next start/);
  assert.doesNotMatch(warnings, /ignored the change to (host|apps)/);
});

async function metricValue(port, name) {
  const body = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/metrics', agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
  const m = new RegExp(`^${name} (\\S+)$`, 'm').exec(body);
  return m ? Number(m[1]) : undefined;
}

test('the service manager hears READY=1 once the server serves and around each reload; the metrics tell how the last reload went',
  { skip: notifySkip }, async (t) => {
    const listener = await notifyListener();
    t.after(() => listener.stop());
    const before = Math.floor(Date.now() / 1000);
    const server = await start({ metrics: true, env: { NOTIFY_SOCKET: listener.socketPath } });
    t.after(() => server.stop());
    await listener.next('READY=1');
    assert.deepEqual(listener.states, ['READY=1']);
    assert.equal(await metricValue(server.metricsPort, 'tarvic_config_last_reload_successful'), 1);
    const started = await metricValue(server.metricsPort, 'tarvic_config_last_reload_success_timestamp_seconds');
    assert.ok(started >= before && started <= Math.ceil(Date.now() / 1000), `the start time before any reload: ${started}`);

    const good = fs.readFileSync(server.configPath, 'utf8');
    const reloadTo = async (text, states) => {
      fs.writeFileSync(server.configPath, text);
      process.kill(server.pid, 'SIGHUP');
      await until(() => listener.states.length === states, `${states} states`);
    };
    await reloadTo(`${good}\nworkers: nine\n`, 3);
    assert.match(listener.states[1], /^RELOADING=1\nMONOTONIC_USEC=\d+$/);
    assert.equal(listener.states[2], 'READY=1');
    assert.equal(await metricValue(server.metricsPort, 'tarvic_config_last_reload_successful'), 0);
    assert.equal(await metricValue(server.metricsPort, 'tarvic_config_last_reload_success_timestamp_seconds'), started);

    await reloadTo(good, 5);
    assert.deepEqual(listener.states.slice(3).map((s) => s.split('\n')[0]), ['RELOADING=1', 'READY=1']);
    assert.ok(Number(/MONOTONIC_USEC=(\d+)/.exec(listener.states[3])[1]) > Number(/MONOTONIC_USEC=(\d+)/.exec(listener.states[1])[1]));
    assert.equal(await metricValue(server.metricsPort, 'tarvic_config_last_reload_successful'), 1);
    assert.ok(await metricValue(server.metricsPort, 'tarvic_config_last_reload_success_timestamp_seconds') >= started);
  });
