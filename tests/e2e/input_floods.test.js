'use strict';
// A client that floods input asking for answers (pings, pusher:ping,
// refused subscribes) and never reads what the server answers: the server's
// memory stays where it was and another socket is served all along. The
// answers to messages count against limits.max_queue_bytes, so that
// flooding socket is closed as a slow consumer; a socket keeps one
// unanswered pong at most, so a ping flood costs nothing but its reading,
// and its socket is answered on once it reads again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./lib/server');
const { frame } = require('./lib/rawws');
const { open, expectEvent } = require('./lib/clients');
const { rssKb, sanitized, sleep, metrics } = require('./lib/crowd');

const QUEUE = 256 * 1024;
// Each flood is bounded: this many bytes, or this long, or until the server
// ends the socket, whichever comes first. 64 MiB of pings asks for more
// answers than the kernel's buffers of a socket that does not read take.
const FLOOD_BYTES = 64 * 1024 * 1024;
const FLOOD_MS = 20000;
const GROWTH_KB = 32 * 1024;

// One chunk of ~1 MiB of the same masked frame, written again and again.
function chunkOf(one) {
  return Buffer.concat(Array(Math.ceil((1 << 20) / one.length)).fill(one));
}

// `ping`: the payload of a ping flood; else the socket is closed at the bound.
const FLOODS = [
  { name: 'empty pings', ping: Buffer.alloc(0) },
  { name: '125-byte pings', ping: Buffer.alloc(125, 'p') },
  { name: 'pusher:ping messages', frame: frame(1, JSON.stringify({ event: 'pusher:ping', data: {} })) },
  {
    name: 'refused subscribes',
    frame: frame(1, JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'private-x', auth: 'demo-key:bad' } })),
  },
];

// After a ping flood the socket, reading again, has had only pongs of the
// flood's payload, and answers one more ping.
async function answersOn(raw, payload) {
  raw.send(frame(9, 'last'));
  const last = await raw.until(() => {
    const i = raw.frames.findIndex((f) => f.opcode === 10 && f.payload.toString() === 'last');
    return i >= 0 ? i : raw.closed ? -1 : undefined;
  }, 20000, 'the pong of the last ping');
  assert.ok(last >= 0, 'the socket was closed');
  for (const f of raw.frames.slice(0, last)) {
    assert.equal(f.opcode, 10);
    assert.ok(f.payload.equals(payload), 'a pong echoes its ping');
  }
  raw.destroy();
}

// Writes the flood, waiting for the socket to drain, until the bound or the
// end of the connection; resolves the bytes sent.
async function flood(raw, chunk) {
  const deadline = Date.now() + FLOOD_MS;
  let sent = 0;
  while (sent < FLOOD_BYTES && Date.now() < deadline && !raw.closed) {
    sent += chunk.length;
    if (raw.socket.write(chunk)) continue;
    await new Promise((resolve) => {
      const timer = setTimeout(done, 1000);
      function done() { clearTimeout(timer); raw.socket.off('drain', done); raw.socket.off('close', done); resolve(); }
      raw.socket.once('drain', done);
      raw.socket.once('close', done);
    });
  }
  return sent;
}

// A socket that keeps asking the server for pusher:pong; resolves how many
// answers it had when `stop()` says so.
function bystander(raw) {
  let answers = 0, stopped = false;
  const done = (async () => {
    while (!stopped) {
      raw.sendText(JSON.stringify({ event: 'pusher:ping', data: {} }));
      await expectEvent(raw, 'pusher:pong', 15000);
      answers++;
      await sleep(50);
    }
    return answers;
  })();
  return { stop: () => { stopped = true; return done; } };
}

test('floods of input that asks for answers leave the memory bounded and others served', async (t) => {
  const server = await start({ metrics: true, args: ['-logtostderr', '-minloglevel=WARNING'], extra: `limits:\n  max_queue_bytes: ${QUEUE}` });
  t.after(() => server.stop());
  const pid = server.child.pid;
  const other = await open(server.port);

  for (const kind of FLOODS) {
    await t.test(kind.name, async () => {
      const raw = await open(server.port);
      raw.socket.pause();
      const watch = bystander(other);
      const before = rssKb(pid);
      let most = before, sent = 0, answers = 0;
      const sampler = setInterval(() => { most = Math.max(most, rssKb(pid)); }, 20);
      try {
        sent = await flood(raw, chunkOf(kind.ping ? frame(9, kind.ping) : kind.frame));
        most = Math.max(most, rssKb(pid));
      } finally {
        clearInterval(sampler);
        answers = await watch.stop();
      }
      assert.ok(answers > 0, 'the other socket was answered during the flood');
      if (!sanitized(pid)) assert.ok(most - before < GROWTH_KB, `RSS grew ${most - before} kB from ${sent} bytes of ${kind.name}`);
      raw.socket.resume();
      if (kind.ping) {
        await answersOn(raw, kind.ping);
        return;
      }
      // Closed at the bound: its close frame (4100) is the last thing the
      // server writes, or, behind full buffers, never goes out and the
      // connection is dropped a second later.
      await raw.end(20000);
      const close = raw.frames.find((f) => f.opcode === 8);
      if (close) assert.equal(close.payload.readUInt16BE(0), 4100);
    });
  }
  // Still served after all of them.
  other.sendText(JSON.stringify({ event: 'pusher:ping', data: {} }));
  await expectEvent(other, 'pusher:pong');
  const m = await metrics(server.metricsPort);
  assert.ok(m.tarvic_slow_consumer_closes_total >= 2, `slow consumer closes: ${m.tarvic_slow_consumer_closes_total}`);
  assert.equal(m['tarvic_connections_closed_total{code="4100"}'], m.tarvic_slow_consumer_closes_total);
});
