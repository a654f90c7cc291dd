'use strict';
// The client socket endpoint against the real binary: the handshake, the
// opening checks, the greeting, pings, closes, protocol faults, the size
// limit, and the clean-up of every socket that ends.

const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { start, DEMO_APP } = require('./lib/server');
const { connect, frame, closePayload } = require('./lib/rawws');
const { makeCertificate } = require('./lib/tls');
const { open, join, expectEvent } = require('./lib/clients');
const { publish } = require('./lib/steady');
const { metrics } = require('./lib/crowd');

const GREETING = /^\{"event":"pusher:connection_established","data":"\{\\"socket_id\\":\\"(\d+\.\d+)\\",\\"activity_timeout\\":120\}"\}\n$/;

function errorMessage(code, message) {
  return `{"event":"pusher:error","data":{"code":${code},"message":"${message}"}}\n`;
}

// Waits until the server's standard error matches `re`.
async function logged(server, re, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!re.test(server.stderr)) {
    if (Date.now() > deadline) throw new Error(`not logged: ${re}\n${server.stderr.slice(-2000)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('client sockets', async (t) => {
  const tls = makeCertificate();
  const apps = [
    DEMO_APP,
    { name: 'off', app_id: '2', key: 'off-key', secret: 's', enabled: false },
    { name: 'tls', app_id: '3', key: 'tls-key', secret: 's', enabled: true, only_ssl: true },
  ];
  // Every line each case makes is looked for: none is limited away.
  const server = await start({
    apps, tls: { cert: tls.cert, key: tls.key }, args: ['-logtostderr', '-log_limit_per_second=0'],
    extra: 'limits:\n  max_message_bytes: 2048',
  });
  t.after(() => server.stop());
  const path = (q = 'protocol=7', key = 'demo-key') => `/app/${key}?${q}`;

  await t.test('handshake refusals are plain HTTP answers', async () => {
    const cases = [
      [{ Upgrade: undefined }, 400, /'websocket' token not found in 'Upgrade' header/],
      [{ Connection: 'keep-alive' }, 400, /'upgrade' token not found in 'Connection' header/],
      [{ 'Sec-WebSocket-Version': '12' }, 400, /unsupported version: 13 not found/],
      [{ 'Sec-WebSocket-Key': '' }, 400, /`Sec-WebSocket-Key' header is missing or blank/],
      [{ 'Sec-WebSocket-Key': 'hello' }, 400, /`Sec-WebSocket-Key' header is not 16 bytes in base64/],
      [{ 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQE=' }, 400, /header is not 16 bytes in base64/],
      [{ 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25j_w==' }, 400, /header is not 16 bytes in base64/],
    ];
    for (const [headers, status, failure] of cases) {
      const raw = await connect(server.port, path(), { headers });
      await raw.until(() => raw.body?.endsWith('\n') ? true : undefined, 3000, 'the body');
      assert.match(raw.head, new RegExp(`^HTTP/1\\.1 ${status} Bad Request\\r\\n`));
      assert.match(raw.head, /\r\nSec-Websocket-Version: 13\r\n/i);
      assert.match(raw.head, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/i);
      assert.match(raw.head, /\r\nX-Content-Type-Options: nosniff\r\n/i);
      assert.equal(raw.body, 'Bad Request\n');
      raw.destroy();
      await logged(server, failure);
    }
  });

  await t.test('the 101 answer has exactly four lines; bytes sent early end the socket unanswered', async () => {
    const raw = await connect(server.port, path(), { headers: { 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
    assert.equal(raw.head, 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n');
    assert.match(await raw.text(), GREETING);
    raw.destroy();

    const early = await connect(server.port, path(), { extra: frame(1, '{"event":"pusher:ping"}') });
    assert.equal(early.head, undefined, 'no answer at all');
    await early.end();
    await logged(server, /websocket: client sent data before handshake is complete/);
  });

  await t.test('unknown key: a completed handshake, then 4001, then the end', async () => {
    const raw = await connect(server.port, path('protocol=7', 'nope'));
    assert.match(raw.head, /^HTTP\/1\.1 101 /);
    assert.equal(await raw.text(), errorMessage(4001, 'Could not found an app with the given key'));
    await raw.end();
    await logged(server, /\] app not found$/m);
  });

  await t.test('opening checks', async () => {
    const cases = [
      ['protocol=7', 'demo-key', 'greet'],
      ['protocol=07', 'demo-key', 'greet'],
      ['protocol=%2B7', 'demo-key', 'greet'],
      ['client=js&protocol=7&protocol=6', 'demo-key', 'greet'],
      ['', 'demo-key', 4008],
      ['protocol=', 'demo-key', 4008],
      ['protocol=%20%20', 'demo-key', 4008],
      ['protocol=abc', 'demo-key', 4006],
      ['protocol=1.0', 'demo-key', 4006],
      ['protocol=%207', 'demo-key', 4006],
      ['protocol=+7', 'demo-key', 4006],
      ['protocol=6', 'demo-key', 4007],
      ['protocol=99999999999999999999', 'demo-key', 4006],
      ['protocol=7', 'off-key', 4003],
      ['', 'off-key', 4008],
      ['protocol=7', 'tls-key', 4000],
    ];
    const texts = {
      4000: 'Application only accepts SSL connections, reconnect using wss://',
      4003: 'Application disabled', 4006: 'Invalid version string format',
      4007: 'Unsupported protocol version', 4008: 'No protocol version supplied',
    };
    for (const [query, key, expected] of cases) {
      const raw = await connect(server.port, path(query, key));
      const text = await raw.text();
      if (expected === 'greet') {
        assert.match(text, GREETING, query);
      } else {
        assert.equal(text, errorMessage(expected, texts[expected]), `${key} ${query}`);
        await raw.end();
      }
      raw.destroy();
    }
    // A TLS-only application is greeted on the HTTPS listener.
    const ws = new WebSocket(`wss://127.0.0.1:${server.tlsPort}/app/tls-key?protocol=7`, { ca: require('node:fs').readFileSync(tls.ca) });
    const first = await new Promise((resolve, reject) => { ws.once('message', (m) => resolve(m.toString())); ws.once('error', reject); });
    assert.match(first, GREETING);
    ws.close();
  });

  await t.test('pings: the pong message is exact; ping frames are echoed', async () => {
    const raw = await connect(server.port, path());
    await raw.text();
    raw.sendText('{"event":"pusher:ping","data":{}}');
    const pong = await raw.next();
    assert.equal(pong.payload.toString(), '{"event":"pusher:pong","data":"{}"}\n');
    assert.equal(pong.payload.length, 36);
    assert.equal(pong.fin, true);
    assert.equal(pong.masked, false);
    raw.send(frame(9, 'hello ping'));
    const echo = await raw.next();
    assert.equal(echo.opcode, 10);
    assert.equal(echo.payload.toString(), 'hello ping');
    // Unknown events get no answer; the socket stays open.
    raw.sendText('{"event":"pusher:whatever","data":{}}');
    raw.sendText('{"data":{}}');
    raw.sendText('null');
    raw.sendText('{"event":"pusher:ping"}');
    assert.equal((await raw.next()).payload.toString(), '{"event":"pusher:pong","data":"{}"}\n');
    await logged(server, /websocket: Handling pusher:whatever event/);
    raw.destroy();
  });

  await t.test('close handshakes and the clean-up of ended sockets', async () => {
    // Close with a code: the same code comes back with no reason.
    let raw = await connect(server.port, path());
    let id = GREETING.exec(await raw.text())[1];
    raw.send(frame(8, closePayload(1000, 'done')));
    let f = await raw.next();
    assert.equal(f.opcode, 8);
    assert.deepEqual([...f.payload], [0x03, 0xe8]);
    await raw.end();
    await logged(server, new RegExp(`websocket: close 1000 \\(normal\\): done\\n(.*\\n)*.*disconnecting socket ${id.replace('.', '\\.')}\\n`));

    // An empty close frame gets an empty one.
    raw = await connect(server.port, path());
    await raw.text();
    raw.send(frame(8));
    f = await raw.next();
    assert.equal(f.opcode, 8);
    assert.equal(f.payload.length, 0);
    raw.destroy();

    // Ending the TCP connection without a close counts as a close; a reset,
    // and a message that is not JSON (4200 first), end the socket too.
    for (const how of ['end', 'reset', 'garbage']) {
      raw = await connect(server.port, path());
      id = GREETING.exec(await raw.text())[1];
      if (how === 'end') raw.socket.end();
      if (how === 'reset') raw.socket.resetAndDestroy();
      if (how === 'garbage') {
        raw.sendText('this is not json');
        assert.equal(await raw.text(), errorMessage(4200, 'Generic reconnect immediately'));
        await raw.end();
      }
      await logged(server, new RegExp(`disconnecting socket ${id.replace('.', '\\.')}\\n`));
    }
    assert.doesNotMatch(server.stderr, /socket not found/);
  });

  await t.test('protocol faults: close 1002 with the fault as reason', async () => {
    const cases = [
      [frame(1, 'x', { mask: false }), 'incorrect mask flag'],
      [frame(1, 'x', { rsv: 4 }), 'unexpected reserved bits 0x40'],
      [frame(3, 'x'), 'unknown opcode 3'],
      [frame(9, 'x'.repeat(126)), 'control frame length > 125'],
      [frame(9, 'x', { fin: false }), 'control frame not final'],
      [frame(0, 'x'), 'continuation after final message frame'],
      [Buffer.concat([frame(1, 'a', { fin: false }), frame(1, 'b')]), 'message start before final message frame'],
      [frame(8, closePayload(999)), 'invalid close code'],
      [frame(8, closePayload(1000, Buffer.from([0xff, 0xfe]))), 'invalid utf8 payload in close frame'],
    ];
    for (const [bytes, reason] of cases) {
      const raw = await connect(server.port, path());
      const id = GREETING.exec(await raw.text())[1];
      raw.send(bytes);
      const f = await raw.next();
      assert.equal(f?.opcode, 8, reason);
      assert.equal(f.payload.readUInt16BE(0), 1002);
      assert.equal(f.payload.subarray(2).toString(), reason);
      await raw.end();
      await logged(server, new RegExp(`websocket: ${reason.replace(/[()>]/g, '.')}\\n(.*\\n)*.*disconnecting socket ${id.replace('.', '\\.')}\\n`));
    }
  });

  await t.test('messages over the size limit get close 1009 before they are read', async () => {
    const raw = await connect(server.port, path());
    const id = GREETING.exec(await raw.text())[1];
    // Only the header of a 1 MiB frame goes out: the answer must not wait for the payload.
    const header = frame(1, Buffer.alloc(1 << 20)).subarray(0, 14);
    raw.send(header);
    const f = await raw.next();
    assert.equal(f.opcode, 8);
    assert.equal(f.payload.readUInt16BE(0), 1009);
    await raw.end();
    await logged(server, new RegExp(`disconnecting socket ${id.replace('.', '\\.')}\\n`));
    // Just under the limit is fine, in fragments too.
    const ok = await connect(server.port, path());
    await ok.text();
    ok.send(Buffer.concat([frame(1, '{"event":"pusher:ping","data":"' + 'a'.repeat(1000), { fin: false }), frame(0, 'a'.repeat(900) + '"}')]));
    assert.match(await ok.text(), /pusher:pong/);
    ok.destroy();
  });

  await t.test('pusher-js connects and learns its socket ID', async () => {
    const Pusher = require('pusher-js');
    const pusher = new Pusher('demo-key', {
      wsHost: '127.0.0.1', wsPort: server.port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    });
    const id = await new Promise((resolve, reject) => {
      pusher.connection.bind('connected', () => resolve(pusher.connection.socket_id));
      pusher.connection.bind('error', reject);
    });
    assert.match(id, /^\d+\.\d+$/);
    pusher.disconnect();
  });
});

test('a client that stops reading is closed at the queue bound; others carry on', async (t) => {
  const server = await start({ metrics: true, extra: 'limits:\n  max_queue_bytes: 1024' });
  t.after(() => server.stop());
  const { metricsPort } = server;
  const gauge = async (name) => (await metrics(metricsPort))[name];
  const slow = await open(server.port);
  join(slow, 'wide');
  await expectEvent(slow, 'pusher_internal:subscription_succeeded');
  slow.socket.pause();
  // Events of 8 KB that nobody reads, until the kernel's buffers are full
  // and the server's queue passes its bound: bounded by their number (32 MB
  // in all, far past what loopback buffers), never by the machine's speed.
  const body = JSON.stringify({ name: 'big', channel: 'wide', data: JSON.stringify('x'.repeat(8000)) });
  for (let sent = 0; sent < 4000 && (await gauge('tarvic_slow_consumer_closes_total')) === 0; sent += 8) {
    const answers = await Promise.all(Array.from({ length: 8 }, () => publish(server.port, DEMO_APP, body)));
    assert.deepEqual(answers.map((a) => a.status), Array(8).fill(200));
  }
  assert.equal(await gauge('tarvic_slow_consumer_closes_total'), 1);
  // Closed and disconnected: no socket, no channel left.
  const deadline = Date.now() + 20000;
  while ((await gauge('tarvic_connections')) !== 0 || (await gauge('tarvic_channels')) !== 0) {
    assert.ok(Date.now() < deadline, 'the slow consumer was disconnected');
    await new Promise((r) => setTimeout(r, 50));
  }
  slow.destroy();

  const healthy = await connect(server.port, '/app/demo-key?protocol=7');
  await healthy.text();
  healthy.sendText('{"event":"pusher:ping"}');
  assert.match(await healthy.text(), /pusher:pong/);
  healthy.destroy();
});
