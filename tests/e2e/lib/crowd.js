'use strict';
// Thousands of client sockets at once, for the storm and churn tests. A crowd
// member speaks just enough of the protocol to be greeted and to subscribe,
// counts the events it receives without keeping them, and leaves in one of
// the ways real clients leave: a close frame, a TCP end, a reset. Also the
// server-side views those tests check: signed channel queries, metrics, the
// server's resident memory and descriptors, and a graceful stop that
// reports the exit status (where a sanitizer's report shows).

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { Worker } = require('node:worker_threads');
const { frame, closePayload } = require('./rawws');
const { sign } = require('./clients');
const { signed } = require('./sign');
const { start, DEMO_APP } = require('./server');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The queries and metrics polls keep their connections open between
// requests: a poll every few milliseconds should not cost a connection each.
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });

// Polls `check` (may be async) until it returns something other than
// undefined, and returns that; throws after `ms`, naming `what` and adding
// whatever `show()` says about the state.
async function waitUntil(check, ms, what, show = () => '') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v !== undefined) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}${await show()}`);
    await sleep(50);
  }
}

const EVENT = /^\{"event":"([^"]*)"/;
const SOCKET_ID = /"socket_id\\":\\"(\d+\.\d+)\\"/;

class Member {
  constructor(socket) {
    this.socket = socket;
    this.id = undefined;
    this.counts = new Map(); // event name -> messages received
    this.errors = [];        // "pusher:error" messages, whole
    this.closed = false;
    this.upgraded = false;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    socket.on('data', (d) => this.onData(d));
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }

  onData(d) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, d]) : d;
    if (!this.upgraded) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buffer.subarray(0, end).toString('latin1');
      if (!head.startsWith('HTTP/1.1 101 ')) { this.errors.push(head); this.socket.destroy(); return; }
      this.upgraded = true;
      this.buffer = this.buffer.subarray(end + 4);
    }
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) break;
      let len = b[1] & 0x7f, off = 2;
      if (len === 126) { if (b.length < 4) break; len = b.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (b.length < 10) break; len = Number(b.readBigUInt64BE(2)); off = 10; }
      if (b.length < off + len) break;
      const opcode = b[0] & 0x0f;
      const payload = b.subarray(off, off + len);
      this.buffer = b.subarray(off + len);
      if (opcode !== 1) continue;
      const text = payload.toString('utf8');
      const name = EVENT.exec(text)?.[1] ?? '';
      this.counts.set(name, (this.counts.get(name) ?? 0) + 1);
      if (name === 'pusher:connection_established') this.id = SOCKET_ID.exec(text)?.[1];
      if (name === 'pusher:error') this.errors.push(text);
    }
    this.wake();
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  count(name) { return this.counts.get(name) ?? 0; }

  // Waits until `check()` is true; fails on a "pusher:error" or a close.
  async until(check, ms, what) {
    const deadline = Date.now() + ms;
    while (!check()) {
      if (this.errors.length) throw new Error(`${what}: got ${this.errors[0]}`);
      if (this.closed) throw new Error(`${what}: the connection closed`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  sendText(text) { this.socket.write(frame(1, text)); }

  // Subscribes, signed for private and presence channels, and waits for the reply.
  async subscribe(channel, { userId, key = 'demo-key', secret = 'demo-secret', ms = 10000 } = {}) {
    const data = { channel };
    if (channel.startsWith('presence-')) {
      data.channel_data = JSON.stringify({ user_id: userId, user_info: { n: userId } });
      data.auth = `${key}:${sign(secret, [this.id, channel, data.channel_data])}`;
    } else if (channel.startsWith('private-')) {
      data.auth = `${key}:${sign(secret, [this.id, channel])}`;
    }
    const before = this.count('pusher_internal:subscription_succeeded');
    this.sendText(JSON.stringify({ event: 'pusher:subscribe', data }));
    await this.until(() => this.count('pusher_internal:subscription_succeeded') > before, ms, `the reply to subscribe ${channel}`);
  }

  // 'close': a close frame (the server answers and ends the connection);
  // 'end': a TCP end without a close frame; 'reset': a TCP reset.
  leave(how) {
    if (how === 'close') this.socket.write(frame(8, closePayload(1000, 'bye')));
    else if (how === 'end') this.socket.end();
    else if (how === 'reset') this.socket.resetAndDestroy();
    else throw new Error(`no way to leave: ${how}`);
  }
}

// One socket from `localAddress`, greeted; resolves the member.
function openMember(port, { key = 'demo-key', localAddress = '127.0.0.1', ms = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress });
    const member = new Member(socket);
    socket.once('error', reject);
    socket.once('connect', () => {
      socket.write(`GET /app/${key}?protocol=7 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n` +
        'Sec-WebSocket-Version: 13\r\n\r\n');
      member.until(() => member.id !== undefined, ms, 'the greeting').then(() => resolve(member), reject);
    });
  });
}

// Runs `fn(item, i)` over `items` with at most `parallel` calls in flight;
// resolves the results in order.
async function eachLimited(items, parallel, fn) {
  const out = new Array(items.length);
  let next = 0;
  const worker = async () => { while (next < items.length) { const i = next++; out[i] = await fn(items[i], i); } };
  await Promise.all(Array.from({ length: Math.min(parallel, items.length) }, worker));
  return out;
}

// Opens `count` greeted members, at most `parallel` connecting at a time,
// the i-th from localAddresses[i % length].
function gather(port, count, { localAddresses = ['127.0.0.1'], parallel = 128, key } = {}) {
  return eachLimited(Array.from({ length: count }, (_, i) => i), parallel,
    (i) => openMember(port, { key, localAddress: localAddresses[i % localAddresses.length] }));
}

// Loopback source addresses 127.0.0.1 ... 127.0.0.n, so that many sockets
// (and the closed ones waiting out TIME_WAIT) do not run out of ports.
const loopbacks = (n) => Array.from({ length: n }, (_, i) => `127.0.0.${i + 1}`);

// A signed GET of the events API; resolves {status, body, json}.
function apiGet(port, path, params = {}, app = { key: 'demo-key', secret: 'demo-secret' }) {
  const req = signed({ method: 'GET', path, params, key: app.key, secret: app.secret });
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: req.path, agent }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(body); } catch { /* a plain-text refusal */ }
        resolve({ status: res.statusCode, body, json });
      });
    }).on('error', (e) => reject(new Error(`GET ${path}: ${e.message}`)));
  });
}

// The metrics of one application as {name: value}; labelled series other
// than app and app_id (webhook outcomes) as name{label="value"}.
function metrics(port, app = 'demo') {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/metrics', agent }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        const out = {};
        const re = /^(\w+)\{app="([^"]*)",app_id="[^"]*"(?:,(\w+="[^"]*"))?\} (\d+)$/gm;
        for (const m of text.matchAll(re)) if (m[2] === app) out[m[3] ? `${m[1]}{${m[3]}}` : m[1]] = Number(m[4]);
        resolve(out);
      });
    }).on('error', (e) => reject(new Error(`GET /metrics: ${e.message}`)));
  });
}

// The webhook receiver of ./webhooks on a thread of its own, so that it
// answers at once while this thread is busy with thousands of sockets (and
// a webhook's 3 s are spent in the server, not waiting for this process).
// Each request reaches `hooks` here as {json, valid, at}.
function threadedReceiver() {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const { receiver } = require(workerData);
    const r = receiver({ onHook: (h) => { parentPort.postMessage({ json: h.json, valid: h.valid, at: h.at }); r.hooks.length = 0; } });
    r.ready.then(() => parentPort.postMessage({ url: r.url }));
  `, { eval: true, workerData: require.resolve('./webhooks') });
  const hooks = [];
  let url;
  const ready = new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.on('message', (m) => {
      if (m.url) { url = m.url; resolve(); } else hooks.push(m);
    });
  });
  return {
    hooks,
    ready,
    get url() { return url; },
    events() { return hooks.flatMap((h) => h.json.events); },
    close() { return worker.terminate(); },
  };
}

// A webhook event as "name channel [user]".
const hookKey = (e) => [e.name, e.channel, e.user_id].filter(Boolean).join(' ');

// The server's count of webhook deliveries by outcome, from its metrics.
const OUTCOMES = ['delivered', 'failed', 'timeout', 'disabled'];
function outcomes(m) {
  const out = Object.fromEntries(OUTCOMES.map((k) => [k, m[`tarvic_webhooks_total{outcome="${k}"}`]]));
  out.settled = OUTCOMES.reduce((n, k) => n + out[k], 0);
  return out;
}

// Resident memory of a process in kB.
function rssKb(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Open file descriptors of a process.
function fdCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Open sockets of a process, listening ones included: unlike all its
// descriptors, not moved by the event loops that create theirs as they start.
function socketCount(pid) {
  const dir = `/proc/${pid}/fd`;
  return fs.readdirSync(dir).filter((fd) => {
    try { return fs.readlinkSync(`${dir}/${fd}`).startsWith('socket:'); } catch { return false; }
  }).length;
}

// The open-file limit of this process (the server inherits it).
function fileLimit() {
  const m = /^Max open files\s+(\d+|unlimited)/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'));
  return m[1] === 'unlimited' ? Infinity : Number(m[1]);
}

// True when the process runs under the address sanitizer.
function sanitized(pid) {
  return /libasan|libclang_rt\.asan/.test(fs.readFileSync(`/proc/${pid}/maps`, 'utf8'));
}

// SIGTERM, then the exit within `ms`: {code, signal}. Under the sanitizers
// any report (that of a leak check at exit included, where the exit runs
// one) makes the status non-zero.
async function terminate(server, ms = 30000) {
  agent.destroy();
  server.child.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(undefined), ms); });
  const exit = await Promise.race([server.exited, late]);
  clearTimeout(timer);
  if (!exit) throw new Error(`the server did not exit within ${ms} ms of SIGTERM`);
  return exit;
}

// A server whose demo application posts its webhooks to a receiver on a
// thread of its own, with the metrics listener on; both stop when the test
// ends. Resolves {server, hooks, metricsPort}.
async function startWatched(t) {
  const hooks = threadedReceiver();
  await hooks.ready;
  const server = await start({
    apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }],
    metrics: true,
  });
  t.after(async () => { await server.stop(); await hooks.close(); });
  return { server, hooks, metricsPort: server.metricsPort };
}

module.exports = {
  startWatched, sleep, waitUntil, openMember, eachLimited, gather, loopbacks, apiGet, metrics, threadedReceiver, hookKey, outcomes, rssKb, fdCount, socketCount, fileLimit,
  sanitized, terminate,
};
