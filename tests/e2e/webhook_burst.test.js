'use strict';
// A burst of webhooks at once to endpoints that refuse, hang, answer 500,
// answer slowly or show a certificate nobody vouches for. Every caller
// resumes within the delivery limit; a healthy socket and API publishing go
// on meanwhile; the server never holds more than webhook_max_connections
// connections to one target, and its open descriptors stay within the
// sockets in use plus those pools.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { start, refusingPort, DEMO_APP } = require('./lib/server');
const { open, join } = require('./lib/clients');
const { makeCertificate } = require('./lib/tls');
const { publish, fdCount, sleep, nextJson, steadyClient } = require('./lib/steady');

const MAX_CONNECTIONS = 4;
const PER_TARGET = 30;
const LIMIT_MS = 3000;

// A webhook endpoint. `answer(req, res)` decides what it does with a
// request; no `answer`: it hangs.
function endpoint({ answer, tls } = {}) {
  const handler = (req, res) => {
    req.resume();
    req.on('end', () => answer?.(req, res));
  };
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
    : http.createServer(handler);
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  server.on('tlsClientError', () => {});
  server.keepAliveTimeout = 60000;
  const ready = new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    ready,
    get port() { return server.address().port; },
    get url() { return `${tls ? 'https' : 'http'}://127.0.0.1:${this.port}/hooks`; },
    close() { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

// The TCP connections that process `pid` holds to each of `ports` on
// 127.0.0.1, whatever their state, from its descriptors and /proc/net/tcp.
function connectionsTo(pid, ports) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  // The table may list a socket twice when it changes while it is read.
  const seen = Object.fromEntries(ports.map((p) => [p, new Set()]));
  for (const line of fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 10 || !inodes.has(f[9])) continue;
    const port = parseInt(f[2].split(':')[1], 16);
    seen[port]?.add(f[9]);
  }
  const counts = {};
  for (const p of ports) counts[p] = seen[p].size;
  return counts;
}

function hookApp(name, url) {
  return { name, app_id: name, key: `${name}-key`, secret: `${name}-secret`, enabled: true, user_events: true, webhooks: { enabled: true, url } };
}

test('a webhook burst to failing endpoints', async (t) => {
  const trusted = makeCertificate();
  const untrusted = makeCertificate();
  const endpoints = {
    hang: endpoint(),
    error: endpoint({ answer: (req, res) => { res.statusCode = 500; res.end('no'); } }),
    slow: endpoint({ answer: (req, res) => setTimeout(() => res.end('ok'), 2000) }),
    badcert: endpoint({ tls: untrusted, answer: (req, res) => res.end('ok') }),
  };
  await Promise.all(Object.values(endpoints).map((e) => e.ready));
  const refuser = await refusingPort();
  const refusing = refuser.port;
  const urls = { refuse: `http://127.0.0.1:${refusing}/hooks` };
  for (const [name, e] of Object.entries(endpoints)) urls[name] = e.url;
  const ports = { refuse: refusing };
  for (const [name, e] of Object.entries(endpoints)) ports[name] = e.port;
  const apps = Object.entries(urls).map(([name, url]) => hookApp(name, url));

  const server = await start({
    apps: [DEMO_APP, ...apps],
    extra: `webhook_max_connections: ${MAX_CONNECTIONS}\nwebhook_ca_file: ${trusted.ca}`,
  });
  t.after(async () => {
    await server.stop();
    await Promise.all(Object.values(endpoints).map((e) => e.close()));
    refuser.close();
  });
  const pid = server.child.pid;

  const steady = await steadyClient(server.port, { app: DEMO_APP });
  const base = fdCount(pid);

  // Every target's sockets, open and greeted before the burst.
  const callers = [];
  for (const app of apps) {
    for (let i = 0; i < PER_TARGET; i++) callers.push({ app, channel: `burst-${i}`, socket: await open(server.port, app.key) });
  }
  const inUse = callers.length;
  let most = fdCount(pid);
  const mostTo = Object.fromEntries(Object.keys(ports).map((name) => [name, 0]));
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      most = Math.max(most, fdCount(pid));
      const counts = connectionsTo(pid, Object.values(ports));
      for (const [name, port] of Object.entries(ports)) mostTo[name] = Math.max(mostTo[name], counts[port]);
      await sleep(10);
    }
  })();

  await t.test('every caller resumes within the limit; the others do not wait', async () => {
    // All at once: a subscribe (its channel_occupied webhook is awaited
    // before the socket's next message is read), then a ping.
    const started = Date.now();
    for (const c of callers) {
      join(c.socket, c.channel);
      c.socket.sendText('{"event":"pusher:ping"}');
    }
    // While the hang target's callers wait for their webhooks, events
    // published to them still arrive.
    const hung = callers.filter((c) => c.app.name === 'hang');
    const hangApp = apps.find((a) => a.name === 'hang');
    for (const m of await Promise.all(hung.map((c) => nextJson(c.socket, 10000)))) {
      assert.equal(m.event, 'pusher_internal:subscription_succeeded');
    }
    const r = await publish(server.port, hangApp, JSON.stringify({ name: 'while', channels: hung.map((c) => c.channel), data: 'waiting' }));
    assert.equal(r.status, 200, r.body);

    const waits = await Promise.all(callers.map(async (c) => {
      const seen = [];
      for (;;) {
        const m = await nextJson(c.socket, 15000);
        seen.push(m.event);
        if (c.app.name === 'hang' && seen.length === 1) seen.unshift('pusher_internal:subscription_succeeded');
        if (m.event === 'pusher:pong') return { target: c.app.name, ms: Date.now() - started, seen };
      }
    }));
    const slowest = {};
    for (const w of waits) slowest[w.target] = Math.max(slowest[w.target] ?? 0, w.ms);
    t.diagnostic(`slowest caller per target (ms): ${JSON.stringify(slowest)}`);
    for (const w of waits) {
      assert.ok(w.ms < LIMIT_MS + 3500, `${w.target}: resumed after ${w.ms} ms`);
      const expected = w.target === 'hang'
        ? ['pusher_internal:subscription_succeeded', 'while', 'pusher:pong']
        : ['pusher_internal:subscription_succeeded', 'pusher:pong'];
      assert.deepEqual(w.seen, expected, w.target);
    }
    // The hanging endpoint held its callers for the whole limit.
    assert.ok(slowest.hang >= LIMIT_MS - 100, `hang: ${slowest.hang} ms`);
  });

  await t.test('the sockets leave at once: their channel_vacated burst is bounded too', async () => {
    for (const c of callers) c.socket.destroy();
    // Each leaving socket awaits its webhook before it is closed; then only
    // idle pooled connections remain.
    const after = base + apps.length * MAX_CONNECTIONS;
    const deadline = Date.now() + 15000;
    while (fdCount(pid) > after && Date.now() < deadline) await sleep(50);
    assert.ok(fdCount(pid) <= after, `${fdCount(pid)} descriptors after the burst, ${after} expected at most`);
  });

  await t.test('descriptors stay within the sockets in use and the pools', async () => {
    sampling = false;
    await sampler;
    const bound = base + inUse + apps.length * MAX_CONNECTIONS;
    t.diagnostic(`descriptors: ${base} before, ${inUse} sockets, at most ${most} during the burst, bound ${bound}`);
    assert.ok(most <= bound + 8, `${most} open descriptors, bound ${bound}`);
    t.diagnostic(`most connections at once per target: ${JSON.stringify(mostTo)}`);
    for (const [name, n] of Object.entries(mostTo)) {
      assert.ok(n <= MAX_CONNECTIONS, `${name}: ${n} connections at once`);
    }
    for (const name of ['hang', 'error', 'slow', 'badcert']) assert.ok(mostTo[name] > 0, `${name} was tried`);
  });

  await t.test('the healthy socket and the publisher were never held up', async (t) => {
    const stats = await steady.stop();
    t.diagnostic(`published ${stats.published.length}, pings ${stats.pings}, slowest pong ${stats.slowestPongMs} ms`);
    assert.equal(stats.readerError, undefined);
    assert.deepEqual(stats.unexpected, []);
    assert.deepEqual(stats.published, stats.published.map(() => 200));
    assert.deepEqual(stats.received, stats.published.map((_, i) => i), 'every event, once, in order');
    assert.equal(stats.answered, stats.pings);
    assert.ok(stats.slowestPongMs < 5000, `slowest pong ${stats.slowestPongMs} ms`);
    assert.equal(server.child.exitCode, null);
    assert.doesNotMatch(server.stderr, /Sanitizer|runtime error/);
  });
});
