'use strict';
// A well-behaved client that keeps working while a test does harm elsewhere:
// one socket subscribed to a channel, a back end publishing numbered events
// into it over the signed API at a steady pace, and pings of both kinds.
// `stop()` waits for every answer and reports what arrived, so a test can
// check that nothing was lost, reordered or left unanswered.

const fs = require('node:fs');
const http = require('node:http');
const { open, join } = require('./clients');
const { frame } = require('./rawws');
const { signed } = require('./sign');

// One HTTP request; resolves {status, headers, body}. `agent` false: a
// connection of its own.
function request(port, { method, path, body, headers = {} }, { agent = false, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const all = body ? { 'content-type': 'application/json', ...headers } : headers;
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, headers: all }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// A signed publish of one event; `app` holds app_id, key and secret.
function publish(port, app, body, options) {
  return request(port, signed({ method: 'POST', path: `/apps/${app.app_id}/events`, body, key: app.key, secret: app.secret }), options);
}

// Open file descriptors of a process.
function fdCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The next frame of a raw socket (undefined once it closed) within `ms`,
// waited for in short steps, so that no long timer outlives the wait.
async function nextFrame(raw, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      return await raw.next(Math.max(1, Math.min(200, deadline - Date.now())));
    } catch (e) {
      if (Date.now() >= deadline) throw e;
    }
  }
}

// The next message, parsed; fails when the socket closed or sent another kind of frame.
async function nextJson(raw, ms) {
  const f = await nextFrame(raw, ms);
  if (!f) throw new Error('connection closed before a message');
  if (f.opcode !== 1) throw new Error(`expected a text frame, got opcode ${f.opcode}`);
  return JSON.parse(f.payload.toString());
}

async function steadyClient(port, { app, channel = 'steady', publishEveryMs = 25, pingEveryMs = 100 } = {}) {
  const socket = await open(port, app.key);
  join(socket, channel);
  const m = await nextJson(socket, 10000);
  if (m.event !== 'pusher_internal:subscription_succeeded') throw new Error(`not subscribed: ${JSON.stringify(m)}`);

  const received = [];  // event numbers in arrival order
  const unexpected = [];
  const pings = [];     // {kind, payload, sent, answered}
  const published = []; // statuses of the publishes, in order
  let stopping = false;
  let quiet = false;  // publisher and pinger have finished
  let readerError;

  // The reader: every frame the socket gets, in order.
  (async () => {
    while (!quiet || received.length < published.length || pings.some((p) => p.answered === undefined)) {
      let f;
      try { f = await socket.next(500); } catch { continue; }  // nothing yet: look again
      if (!f) throw new Error('the healthy socket was closed');
      const now = Date.now();
      if (f.opcode === 10) {
        const ping = pings.find((p) => p.kind === 'frame' && p.answered === undefined);
        if (ping?.payload !== f.payload.toString()) unexpected.push(`pong frame ${f.payload}`);
        else ping.answered = now;
        continue;
      }
      const text = f.payload.toString();
      const m = f.opcode === 1 ? JSON.parse(text) : undefined;
      if (m?.event === 'pusher:pong') {
        const ping = pings.find((p) => p.kind === 'message' && p.answered === undefined);
        if (!ping) unexpected.push(text);
        else ping.answered = now;
      } else if (m?.event === 'tick' && m.channel === channel) {
        received.push(Number(m.data));
      } else {
        unexpected.push(`opcode ${f.opcode}: ${text.slice(0, 200)}`);
      }
    }
  })().catch((e) => { readerError = e; });

  // The back end: one publish after the other, so their order is defined.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const publisher = (async () => {
    for (let n = 0; !stopping; n++) {
      const r = await publish(port, app, JSON.stringify({ name: 'tick', channel, data: String(n) }), { agent });
      published.push(r.status);
      await sleep(publishEveryMs);
    }
  })();

  const pinger = (async () => {
    for (let n = 0; !stopping; n++) {
      if (n % 2 === 0) {
        pings.push({ kind: 'message', sent: Date.now() });
        socket.sendText('{"event":"pusher:ping","data":{}}');
      } else {
        const payload = `ping ${n}`;
        pings.push({ kind: 'frame', payload, sent: Date.now() });
        socket.send(frame(9, payload));
      }
      await sleep(pingEveryMs);
    }
  })();

  return {
    socket,
    // How many events have been published so far.
    get publishedCount() { return published.length; },
    // Stops publishing and pinging, waits up to `ms` for the last answers.
    async stop(ms = 20000) {
      stopping = true;
      await Promise.all([publisher, pinger]);
      quiet = true;
      const deadline = Date.now() + ms;
      while (!readerError && (received.length < published.length || pings.some((p) => p.answered === undefined))) {
        if (Date.now() > deadline) break;
        await sleep(20);
      }
      agent.destroy();
      socket.destroy();
      const delays = pings.filter((p) => p.answered !== undefined).map((p) => p.answered - p.sent);
      return {
        published, received, unexpected, readerError,
        pings: pings.length,
        answered: delays.length,
        slowestPongMs: Math.max(0, ...delays),
      };
    },
  };
}

module.exports = { request, publish, fdCount, sleep, nextFrame, nextJson, steadyClient };
