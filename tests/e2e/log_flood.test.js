'use strict';
// A client must not choose how much the server logs. Thousands of sockets
// that each send a forged subscription and drop without a close frame make
// an ERROR line apiece unless the lines of a kind are limited: what reaches
// standard error and the ERROR file stays small, the lines that are written
// keep their text, and the server serves on.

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
  // The first lines of the kind are written, as they always were.
  const lines = server.stderr.split('\n').filter((l) => l.startsWith('E'));
  assert.ok(lines.length > 0, 'some lines are written');
  assert.ok(lines.length < SOCKETS / 10, `${lines.length} lines`);

  // The server serves on.
  const healthy = await open(server.port);
  join(healthy, 'private-loot');
  await expectEvent(healthy, 'pusher_internal:subscription_succeeded');
  healthy.destroy();
});
