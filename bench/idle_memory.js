'use strict';
// Server memory per idle connection: opens ROUNDS x N sockets to a running
// server, holding them all, and prints after each round the growth of the
// server's resident memory divided by N. The first round also pays for the
// allocator's start (per-thread arenas, handshake buffers freed later);
// later rounds show what an idle socket keeps.
//
//   node bench/idle_memory.js PID PORT KEY [N] [ROUNDS]
// (the ws package comes from tests/e2e/node_modules)

const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../tests/e2e/node_modules/ws'));

const [pid, port, key, n = '5000', r = '2'] = process.argv.slice(2);
const count = Number(n);
const rounds = Number(r);

function rss() {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function round(sockets, index) {
  const before = rss();
  let greeted = 0;
  const started = Date.now();
  await new Promise((resolve, reject) => {
    for (let i = 0; i < count; i++) {
      const host = `127.0.0.${1 + ((i + index * count) % 8)}`;
      const ws = new WebSocket(`ws://127.0.0.1:${port}/app/${key}?protocol=7`, { localAddress: host });
      ws.once('message', () => { if (++greeted === count) resolve(); });
      ws.on('error', reject);
      sockets.push(ws);
    }
  });
  const seconds = (Date.now() - started) / 1000;
  await new Promise((r) => setTimeout(r, 1000));
  const after = rss();
  console.log(JSON.stringify({
    round: index + 1,
    connections: count,
    rss_before: before,
    rss_after: after,
    bytes_per_connection: Math.round((after - before) / count),
    connects_per_second: Math.round(count / seconds),
  }));
}

async function main() {
  const sockets = [];
  for (let i = 0; i < rounds; i++) await round(sockets, i);
  // HOLD_MS keeps the sockets open a while longer, for looking at the server.
  await new Promise((r) => setTimeout(r, Number(process.env.HOLD_MS ?? 0)));
  for (const ws of sockets) ws.terminate();
}

main().catch((e) => { console.error(e); process.exit(1); });
