'use strict';
// A client must not choose how much the server logs. Thousands of sockets
// that each send a forged subscription and drop without a close frame make
// an ERROR line apiece unless the lines of a kind are limited: what reaches
// standard error and the ERROR file stays small, the lines that are written
// keep their text, one line says how many were left out, and the server
// serves on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { start } = require('./lib/server');
const { open, subscribe, join, expectEvent } = require('./lib/clients');

const SOCKETS = 3000;
const PARALLEL = 100;

function get(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
}

function sample(text, line) {
  const m = text.split('\n').find((l) => l.startsWith(`${line} `));
  return m === undefined ? undefined : Number(m.slice(line.length + 1));
}

// The line of `file` (under src/) that holds `text`.
function sourceLine(file, text) {
  const lines = fs.readFileSync(path.join(__dirname, '../../src', file), 'utf8').split('\n');
  const at = lines.findIndex((l) => l.includes(text));
  assert.ok(at >= 0, `${text} in ${file}`);
  return at + 1;
}

async function eventually(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One hostile socket: greeted, a subscription with a forged signature, its
// refusal read, then gone without a close frame.
async function forgeAndDrop(port) {
  const raw = await open(port);
  subscribe(raw, 'private-loot', { auth: `demo-key:${'0'.repeat(64)}` });
  const refusal = await raw.json(15000);
  raw.destroy();
  return refusal;
}

test('sockets that forge a subscription and drop by the thousand write little log', async (t) => {
  const server = await start({ metrics: true });
  t.after(() => server.stop());
  const errorFile = path.join(server.logDir, 'tarvic.ERROR');
  const size = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

  let next = 0;
  const refusals = [];
  await Promise.all(Array.from({ length: PARALLEL }, async () => {
    while (next < SOCKETS) {
      next += 1;
      refusals.push(await forgeAndDrop(server.port));
    }
  }));
  assert.equal(refusals.length, SOCKETS);
  assert.ok(refusals.every((r) => r.event === 'pusher:error'), JSON.stringify(refusals[0]));

  // Every socket refused and gone: the lines it caused are written by then.
  const refused = 'tarvic_refused_total{kind="subscription",reason="bad_signature"}';
  await eventually(async () => {
    const text = await get(server.metricsPort, '/metrics');
    return sample(text, refused) === SOCKETS && sample(text, 'tarvic_connections{app="demo",app_id="1"}') === 0;
  }, 30000, 'every socket refused and closed');

  // 3,000 lines of about a hundred bytes without the limit.
  const stderrBytes = Buffer.byteLength(server.stderr);
  t.diagnostic(`ERROR lines: ${stderrBytes} bytes on standard error, ${size(errorFile)} in the ERROR file`);
  assert.ok(stderrBytes < 100 * 1024, `standard error: ${stderrBytes} bytes`);
  assert.ok(size(errorFile) < 100 * 1024, `ERROR file: ${size(errorFile)} bytes`);

  // The server serves on.
  const healthy = await open(server.port);
  join(healthy, 'private-loot');
  await expectEvent(healthy, 'pusher_internal:subscription_succeeded');
  healthy.destroy();
  await eventually(async () => sample(await get(server.metricsPort, '/metrics'), 'tarvic_connections{app="demo",app_id="1"}') === 0,
    10000, 'the last socket closed');

  // The first lines of the kind are written as they always were; as the
  // server exits, one line counts those left out.
  server.child.kill('SIGTERM');
  assert.equal((await server.exited).code, 0);
  const where = ` websocket.cpp:${sourceLine('endpoint/websocket.cpp', 'TARVIC_LOG_LIMITED(readFailed) << read.error')}] `;
  const ended = server.stderr.split('\n').filter((l) => l.startsWith('E') && l.includes(where));
  assert.ok(ended.length > 0 && ended.length < SOCKETS / 10, `${ended.length} lines`);
  assert.ok(ended.some((l) => l.endsWith('] websocket: close 1006 (abnormal closure): unexpected EOF')), ended[0]);
  const summary = /^E.*\] log: left out \d+ lines past their kind's rate: (.*)$/m.exec(server.stderr);
  assert.ok(summary, server.stderr.slice(-2000));
  const leftOut = Number(/(?:^|, )websocket read error (\d+)/.exec(summary[1])?.[1]);
  assert.equal(ended.length + leftOut, SOCKETS + 1, summary[0]);
});
