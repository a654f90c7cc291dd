'use strict';
// Clients that stop reading, beside clients that read, on one busy channel:
// every slow one is closed as a slow consumer once its backlog passes
// limits.max_queue_bytes, every reader gets every event in order meanwhile,
// and the server's memory stays within what the bounds allow.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start, DEMO_APP } = require('./lib/server');
const { open, subscribe, expectEvent } = require('./lib/clients');
const { publish } = require('./lib/steady');
const { rssKb, sanitized } = require('./lib/crowd');

const QUEUE = 256 * 1024;
// 1,500 events of 8 KiB: 12 MiB per socket, far past the bound and past what
// the kernel's buffers take for a socket that does not read (about 4 MiB of
// send and receive buffers on loopback here; more where they are set larger).
const EVENTS = 1500;
const PAYLOAD = 'x'.repeat(8 * 1024);

async function member(port) {
  const s = await open(port);
  subscribe(s, 'wide');
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  return s;
}

test('slow consumers are closed at the queue bound while readers get everything', async (t) => {
  // Each slow socket's line is counted: none is limited away.
  const server = await start({ args: ['-logtostderr', '-log_limit_per_second=0'], extra: `limits:\n  max_queue_bytes: ${QUEUE}` });
  t.after(() => server.stop());
  const readers = [];
  for (let i = 0; i < 4; i++) readers.push(await member(server.port));
  const slow = [];
  for (let i = 0; i < 30; i++) {
    const s = await member(server.port);
    s.socket.pause();
    slow.push(s);
  }
  const before = rssKb(server.child.pid);

  for (let n = 0; n < EVENTS; n++) {
    const r = await publish(server.port, DEMO_APP, JSON.stringify({ name: 'e', channel: 'wide', data: `${n}:${PAYLOAD}` }));
    assert.equal(r.status, 200);
  }
  const grown = rssKb(server.child.pid) - before;

  for (const [i, r] of readers.entries()) {
    for (let n = 0; n < EVENTS; n++) {
      const m = await r.json(10000);
      assert.equal(m.data.slice(0, m.data.indexOf(':')), String(n), `reader ${i}, event ${n}`);
    }
  }
  // A slow socket, read at last, holds the start of the stream, in order, as
  // far as the kernel had taken it, and then its end: its close frame (4100)
  // could not get past the full buffers, and the connection was closed.
  for (const [i, s] of slow.entries()) {
    s.socket.resume();
    let events = 0;
    for (;;) {
      const f = await s.next(10000);
      if (!f) break;
      if (f.opcode === 8) {
        assert.equal(f.payload.readUInt16BE(0), 4100, `slow socket ${i}`);
        continue;
      }
      const data = JSON.parse(f.payload.toString()).data;
      assert.equal(data.slice(0, data.indexOf(':')), String(events), `slow socket ${i}, event ${events}`);
      events++;
    }
    assert.ok(s.closed, `slow socket ${i} closed by the server`);
    assert.ok(events < EVENTS, `slow socket ${i} got ${events} events`);
  }
  assert.equal(server.stderr.match(/websocket: slow consumer/g)?.length, slow.length);
  // Unbounded queues would hold 30 × 12 MiB; the bound allows 30 × 256 KiB.
  t.diagnostic(`server RSS grew ${grown} kB`);
  if (!sanitized(server.child.pid)) assert.ok(grown < 48 * 1024, `server RSS grew ${grown} kB`);
});
