'use strict';
// Server pings (an application's `server_pings`): a socket silent for the
// activity timeout gets pusher:ping, and one that then stays silent for the
// pong timeout is closed with 4201; anything it sends keeps it. The
// activity timeout is what pusher:connection_established announces.

const test = require('node:test');
const assert = require('node:assert/strict');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');
const { start, DEMO_APP } = require('./lib/server');
const { connect, frame } = require('./lib/rawws');
const { quiet } = require('./lib/clients');

const PINGING = { ...DEMO_APP, server_pings: true, activity_timeout_seconds: 1, pong_timeout_seconds: 3 };
const PING = '{"event":"pusher:ping","data":"{}"}\n';

async function greeted(port, key = 'demo-key') {
  const raw = await connect(port, `/app/${key}?protocol=7`);
  const hello = JSON.parse(await raw.text());
  assert.equal(hello.event, 'pusher:connection_established');
  raw.greeting = JSON.parse(hello.data);
  return raw;
}

test('a silent socket is pinged, then closed with 4201; one that answers stays', async (t) => {
  const server = await start({ apps: [PINGING] });
  t.after(() => server.stop());
  const silent = await greeted(server.port);
  const answering = await greeted(server.port);
  const framing = await greeted(server.port);
  t.after(() => { for (const r of [silent, answering, framing]) r.destroy(); });
  assert.equal(silent.greeting.activity_timeout, 1);

  for (const r of [silent, answering, framing]) assert.equal(await r.text(10000), PING);
  answering.sendText('{"event":"pusher:pong","data":{}}');
  framing.send(frame(0x9, 'are you there'));  // a ping frame counts too
  assert.equal((await framing.next(10000)).opcode, 0xa);

  const close = await silent.next(10000);
  assert.equal(close.opcode, 0x8);
  assert.equal(close.payload.readUInt16BE(0), 4201);
  assert.equal(close.payload.subarray(2).toString(), 'Pong reply not received');
  await silent.end();

  // Answered: pinged again after the next silence, and never closed.
  assert.equal(await answering.text(10000), PING);
  answering.sendText('{"event":"pusher:pong","data":{}}');
  assert.equal(await framing.text(10000), PING);
  framing.sendText('{"event":"pusher:ping","data":{}}');  // its own ping: answered, and it counts
  assert.equal(await framing.text(10000), '{"event":"pusher:pong","data":"{}"}\n');
  assert.equal(await answering.text(10000), PING);
  assert.ok(!answering.closed && !framing.closed);
});

test('a pusher-js client answers the server\'s pings and keeps its connection', async (t) => {
  const server = await start({ apps: [PINGING] });
  t.after(() => server.stop());
  const client = new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: server.port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
  });
  const api = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  let pings = 0;
  const errors = [];
  client.connection.bind('message', (m) => { if (m.event === 'pusher:ping') pings++; });
  client.connection.bind('error', (e) => errors.push(e));
  await new Promise((resolve) => client.connection.bind('connected', resolve));
  const socketId = client.connection.socket_id;
  const channel = client.subscribe('news');
  await new Promise((resolve) => channel.bind('pusher:subscription_succeeded', resolve));
  // Events keep coming, so pusher-js never needs to ping; the server hears
  // nothing from it but its pongs.
  let publishing = true;
  const publisher = (async () => {
    while (publishing) {
      await api.trigger('news', 'tick', {});
      await new Promise((r) => setTimeout(r, 250));
    }
  })();
  t.after(async () => { publishing = false; await publisher; client.disconnect(); });
  const deadline = Date.now() + 20000;
  while (pings < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.ok(pings >= 3, `pinged ${pings} times`);
  assert.equal(client.connection.state, 'connected');
  assert.equal(client.connection.socket_id, socketId);
  assert.deepEqual(errors, []);
});

test('without server pings nobody is pinged, and the greeting announces the activity timeout', async (t) => {
  const server = await start({ apps: [{ ...DEMO_APP, activity_timeout_seconds: 1 },
    { ...DEMO_APP, app_id: '2', key: 'default-key', secret: 'other' }] });
  t.after(() => server.stop());
  const raw = await greeted(server.port);
  const plain = await greeted(server.port, 'default-key');
  t.after(() => { raw.destroy(); plain.destroy(); });
  assert.equal(raw.greeting.activity_timeout, 1);
  assert.equal(plain.greeting.activity_timeout, 120);
  assert.equal(await quiet(raw, 3000), true);
});
