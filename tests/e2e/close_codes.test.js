'use strict';
// tarvic_connections_closed_total counts every socket that ends once, by the
// code it ended with: the close frame the server sent or echoed, 1006 for
// one that ended without a close frame, a refusal at the opening by its
// error code (an unknown key under no application), and any code outside
// the fixed set as "other".

const test = require('node:test');
const assert = require('node:assert/strict');
const { start, DEMO_APP } = require('./lib/server');
const { connect, frame, closePayload } = require('./lib/rawws');
const { open } = require('./lib/clients');
const { metrics, waitUntil } = require('./lib/crowd');

const APPS = [
  DEMO_APP,
  { name: 'off', app_id: '2', key: 'off-key', secret: 's2', enabled: false },
  { name: 'tiny', app_id: '3', key: 'tiny-key', secret: 's3', enabled: true, limits: { max_connections: 1 } },
  { name: 'strict', app_id: '4', key: 'strict-key', secret: 's4', enabled: true, limits: { authorize_connections_seconds: 1 } },
];

// Ends one socket of the demo application as the client chooses.
async function clientCloses(port, payload) {
  const s = await open(port);
  s.send(frame(8, payload));
  await s.end();
}

test('closes are counted once per socket by their code', async (t) => {
  const server = await start({ apps: APPS, metrics: true });
  t.after(() => server.stop());
  const { port } = server;

  await clientCloses(port, closePayload(1000, 'bye'));
  await clientCloses(port, closePayload(1001));
  await clientCloses(port, closePayload(1001));
  await clientCloses(port, closePayload(3333));  // the client's own code: other
  await clientCloses(port, Buffer.alloc(0));      // no code at all: other
  const gone = await open(port);
  gone.destroy();  // no close frame: 1006
  const big = await open(port);
  big.send(frame(1, Buffer.alloc(1024 * 1024 + 1, 'x')));  // past limits.max_message_bytes: 1009
  await big.end();
  const faulty = await open(port);
  faulty.send(frame(1, 'unmasked', { mask: false }));  // a protocol error: 1002, other
  await faulty.end();

  for (const key of ['nobody', 'off-key']) await (await connect(port, `/app/${key}?protocol=7`)).end();
  const first = await open(port, 'tiny-key');
  await (await connect(port, '/app/tiny-key?protocol=7')).end();  // 4004
  await (await open(port, 'strict-key')).end();  // not authorized in time: 4009

  const expected = {
    demo: { 1000: 1, 1001: 2, 1006: 1, 1009: 1, other: 3 },
    '': { 4001: 1 },
    off: { 4003: 1 },
    tiny: { 4004: 1 },
    strict: { 4009: 1 },
  };
  const read = async () => {
    const out = {};
    for (const app of Object.keys(expected)) out[app] = await metrics(server.metricsPort, app);
    return out;
  };
  const nonZero = (m) => Object.fromEntries(Object.entries(m)
    .filter(([k, v]) => k.startsWith('tarvic_connections_closed_total{') && v > 0)
    .map(([k, v]) => [/code="(\w+)"/.exec(k)[1], v]));
  const all = await waitUntil(async () => {
    const m = await read();
    return Object.keys(expected).every((app) => JSON.stringify(nonZero(m[app])) === JSON.stringify(expected[app]))
      ? m : undefined;
  }, 15000, 'the closes counted', async () => `\n${JSON.stringify(Object.fromEntries(
    Object.entries(await read()).map(([app, m]) => [app, nonZero(m)])))}`);
  // Every code of the fixed set has its series from the start.
  const codes = Object.keys(all.demo).filter((k) => k.startsWith('tarvic_connections_closed_total{'));
  assert.equal(codes.length, 13, codes.join(' '));
  first.destroy();
});
