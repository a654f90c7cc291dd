'use strict';
// Hostile input next to a healthy client. While one socket receives events
// published at a steady pace and pings, other connections flood pings,
// stop half-way through their handshakes, send every kind of broken frame,
// oversized messages, garbage instead of TLS, broken HTTP and badly signed
// API requests. Each gets its own answer; the healthy client loses nothing,
// sees nothing out of order and has every ping answered; the server serves
// on afterwards and gives back what the attackers held.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const { start, rawExchange, DEMO_APP } = require('./lib/server');
const { connect, frame, closePayload } = require('./lib/rawws');
const { open, join, expectEvent } = require('./lib/clients');
const { makeCertificate } = require('./lib/tls');
const { signed, md5, now } = require('./lib/sign');
const { request, publish, fdCount, sleep, nextFrame, steadyClient } = require('./lib/steady');
const { receiver } = require('./lib/webhooks');

const OFF_APP = { name: 'off', app_id: '2', key: 'off-key', secret: 'off-secret', enabled: false };
const MAX_MESSAGE = 65536;
const MAX_BODY = 65536;
const WS_PATH = '/app/demo-key?protocol=7';

// A plain TCP connection that has sent `bytes` (if any) and then nothing.
function silent(port, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    const held = { socket: s, closedByServer: false, answered: 0 };
    s.on('data', (d) => { held.answered += d.length; });
    s.on('end', () => { held.closedByServer = true; });
    s.on('error', () => { held.closedByServer = true; });
    s.once('connect', () => { if (bytes) s.write(bytes); resolve(held); });
    s.once('error', reject);
  });
}

// What the server does to a socket: each frame it sends (a close as
// "close CODE REASON"), then 'closed', or 'open' when nothing comes for `ms`.
async function outcome(raw, ms = 5000) {
  const seen = [];
  for (;;) {
    let f;
    try { f = await nextFrame(raw, ms); } catch { seen.push('open'); return seen; }
    if (!f) { seen.push('closed'); return seen; }
    if (f.opcode === 8) seen.push(`close ${f.payload.length >= 2 ? f.payload.readUInt16BE(0) : ''} ${f.payload.subarray(2)}`.trim());
    else seen.push(f.payload.toString());
  }
}

async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

test('hostile input beside a healthy client', async (t) => {
  const tls = makeCertificate();
  const server = await start({
    apps: [DEMO_APP, OFF_APP], tls: { cert: tls.cert, key: tls.key },
    extra: `limits:\n  max_message_bytes: ${MAX_MESSAGE}\n  max_body_bytes: ${MAX_BODY}`,
  });
  t.after(() => server.stop());
  const pid = server.child.pid;

  const steady = await steadyClient(server.port, { app: DEMO_APP });
  const baseline = fdCount(pid);
  const held = {};
  let publishedBefore;

  await t.test('half-finished handshakes get no answer', async () => {
    publishedBefore = steady.publishedCount;
    const hello = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]);
    const head = `GET ${WS_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnec`;
    held.tcp = await silent(server.port);
    held.tlsTcp = await silent(server.tlsPort);
    held.tlsHello = await silent(server.tlsPort, hello);
    held.head = await silent(server.port, head);
    held.bigHead = await silent(server.port, `${head}tion: Upgrade\r\nX-Pad: ${'a'.repeat(512 * 1024)}`);
    // Upgraded, then a frame header cut short: one byte of it, or all of it
    // and a part of the payload.
    held.frameByte = await connect(server.port, WS_PATH);
    await expectEvent(held.frameByte, 'pusher:connection_established');
    held.frameByte.send(Buffer.from([0x81]));
    // This one is subscribed first: its stuck reading must not stop the
    // events written to it.
    held.framePart = await open(server.port);
    join(held.framePart, 'steady');
    await expectEvent(held.framePart, 'pusher_internal:subscription_succeeded');
    held.framePart.send(frame(1, 'x'.repeat(1000)).subarray(0, 30));
    // The server answers none of them (checked again at the end, after
    // everything else below has run, when the deadline has closed the ones
    // that never finished their head or TLS handshake).
    await sleep(300);
    for (const name of ['tcp', 'tlsTcp', 'tlsHello', 'head', 'bigHead']) {
      assert.equal(held[name].closedByServer, false, name);
      assert.equal(held[name].answered, 0, name);
    }
    assert.equal(held.frameByte.closed, false);
  });

  // A socket keeps one pong unwritten at most, the latest ping's (RFC 6455
  // allows answering only the latest): pongs come in the pings' order and
  // the last ping is answered; every pusher:ping gets its pusher:pong.
  await t.test('ping floods: pongs follow the pings in order up to the last, read at once or late', async () => {
    const N = 5000;
    const flood = Buffer.concat(Array.from({ length: N }, (_, i) => [frame(9, String(i)), frame(1, '{"event":"pusher:ping"}')]).flat());
    const run = async (how) => {
      const raw = await connect(server.port, WS_PATH);
      await expectEvent(raw, 'pusher:connection_established');
      if (how !== 'reading') raw.socket.pause();
      raw.send(flood);
      if (how === 'never read') { await sleep(500); raw.destroy(); return null; }
      if (how === 'read late') { await sleep(1000); raw.socket.resume(); }
      const echoed = [];
      let pongs = 0;
      while (pongs < N || echoed.at(-1) !== String(N - 1)) {
        const f = await nextFrame(raw, 10000);
        assert.ok(f, `${how}: closed after ${echoed.length} pong frames and ${pongs} pongs`);
        if (f.opcode === 10) echoed.push(f.payload.toString());
        else if (f.payload.toString() === '{"event":"pusher:pong","data":"{}"}\n') pongs++;
        else assert.fail(`${how}: ${f.opcode} ${f.payload.toString().slice(0, 100)}`);
      }
      raw.destroy();
      return echoed;
    };
    const [reading, late] = await Promise.all(['reading', 'read late', 'never read'].map(run));
    for (const [how, echoed] of [['reading', reading], ['read late', late]]) {
      const numbers = echoed.map(Number);
      assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), `${how}: pongs out of order: ${echoed}`);
    }
  });

  await t.test('every malformed frame and oversized message gets its close', async () => {
    const mask = [1, 2, 3, 4];
    const cases = [
      [frame(1, 'x', { mask: false }), 'close 1002 incorrect mask flag'],
      [frame(1, 'x', { rsv: 4 }), 'close 1002 unexpected reserved bits 0x40'],
      [frame(9, 'x', { rsv: 1 }), 'close 1002 unexpected reserved bits 0x10'],
      [frame(3, 'x'), 'close 1002 unknown opcode 3'],
      [frame(11, 'x'), 'close 1002 unknown opcode 11'],
      [frame(9, 'x'.repeat(126)), 'close 1002 control frame length > 125'],
      [frame(9, 'x', { fin: false }), 'close 1002 control frame not final'],
      [frame(0, 'x'), 'close 1002 continuation after final message frame'],
      [Buffer.concat([frame(1, 'a', { fin: false }), frame(1, 'b')]), 'close 1002 message start before final message frame'],
      [frame(8, closePayload(999)), 'close 1002 invalid close code'],
      [frame(8, closePayload(1005)), 'close 1002 invalid close code'],
      [frame(8, Buffer.from([3])), 'close 1002 invalid close code'],
      [frame(8, closePayload(1000, Buffer.from([0xff, 0xfe]))), 'close 1002 invalid utf8 payload in close frame'],
      [Buffer.from([0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, ...mask]), 'close 1002 invalid payload length'],
      [frame(1, Buffer.alloc(1 << 20)).subarray(0, 14), 'close 1009 message too big'],
      [frame(1, Buffer.alloc(MAX_MESSAGE + 1, 0x20)), 'close 1009 message too big'],
      [Buffer.concat([frame(1, 'a'.repeat(40000), { fin: false }), frame(0, 'b'.repeat(40000))]), 'close 1009 message too big'],
      [frame(1, 'not json'), '{"event":"pusher:error","data":{"code":4200,"message":"Generic reconnect immediately"}}\n'],
    ];
    const seen = await Promise.all(cases.map(async ([bytes]) => {
      const raw = await connect(server.port, WS_PATH);
      await expectEvent(raw, 'pusher:connection_established');
      raw.send(bytes);
      return outcome(raw);
    }));
    assert.deepEqual(seen, cases.map(([, answer]) => [answer, 'closed']));
  });

  await t.test('garbage instead of TLS, broken and oversized HTTP requests', async () => {
    // The random garbage starts with a byte no record starts with: random
    // bytes that happen to read as the header of a long old-style hello
    // would only wait for the rest, and for the handshake deadline.
    const garbage = Buffer.concat([Buffer.from([0x00]), crypto.randomBytes(4095)]);
    const tlsCases = ['GET / HTTP/1.1\r\nHost: x\r\n\r\n', garbage, Buffer.from([0x16, 0x03, 0x01, 0xff, 0xff, ...crypto.randomBytes(64)])];
    for (const bytes of tlsCases) {
      const r = await rawExchange(server.tlsPort, bytes, { idleMs: 3000 });
      assert.equal(r.closed, true);
      assert.doesNotMatch(r.data, /^HTTP/);
    }
    assert.match(server.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} http: TLS handshake error from 127\.0\.0\.1:\d+: /m);

    const post = (headers, body = '') => `POST /apps/1/events HTTP/1.1\r\nHost: x\r\n${headers}\r\n${body}`;
    const cases = [
      ['GARBAGE\r\n\r\n', 400],
      [crypto.randomBytes(256), 400],
      ['G@T /x HTTP/1.1\r\nHost: x\r\n\r\n', 400],
      ['GET /x HTTP/1.1\r\nHost: a\0b\r\n\r\n', 400],
      ['GET /x HTTP/1.1\nHost: x\n\n', 400],
      [post('Content-Length: -1\r\n'), 400],
      [post('Content-Length: 5\r\nContent-Length: 6\r\n', 'hello'), 400],
      [post('Transfer-Encoding: chunked\r\nContent-Length: 3\r\n', '0\r\n\r\n'), 400],
      [`GET /${'a'.repeat(2 << 20)} HTTP/1.1\r\n\r\n`, 431],
      [`GET /x HTTP/1.1\r\n${'X-A: b\r\n'.repeat(200000)}\r\n`, 431],
      [post(`Content-Length: ${MAX_BODY + 1}\r\n`, 'x'.repeat(MAX_BODY + 1)), 413],
      [post('Content-Length: 100000000000\r\n'), 413],
    ];
    const answers = await Promise.all(cases.map(([bytes]) => rawExchange(server.port, bytes, { idleMs: 3000 })));
    assert.deepEqual(
      answers.map((r) => [/^HTTP\/1\.1 (\d+) /.exec(r.data)?.[1], r.closed]),
      cases.map(([, status]) => [String(status), true]));
  });

  await t.test('a request body that is not valid chunked encoding is refused', async () => {
    const bytes = 'POST /apps/1/events HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n';
    const r = await rawExchange(server.port, bytes, { idleMs: 3000 });
    assert.match(r.data, /^HTTP\/1\.1 400 /);
  });

  await t.test('badly signed API requests, many at once, each refused with its reason', async () => {
    const body = '{"name":"tick","channel":"steady","data":"forged"}';
    const expired = (ts) => new RegExp(`^Timestamp expired: Given timestamp \\(${ts}\\) not within 600s of server time \\(\\d+\\)\n$`);
    const ts = now();
    const cases = [
      [{ secret: 'wrong' }, 401, 'Not authorized'],
      [{ upperHex: true }, 401, 'Not authorized'],
      [{ signature: null }, 401, 'Not authorized'],
      [{ signature: '' }, 401, 'Not authorized'],
      [{ signature: 'f'.repeat(64) }, 401, 'Not authorized'],
      [{ signature: 'zz'.repeat(1000) }, 401, 'Not authorized'],
      [{ append: 'channel=other' }, 401, 'Not authorized'],
      [{ signMethod: 'post' }, 401, 'Not authorized'],
      [{ signPath: '/apps/1/channels' }, 401, 'Not authorized'],
      [{ key: 'other' }, 401, 'Invalid auth_key'],
      [{ key: null }, 401, 'Invalid auth_key'],
      [{ timestamp: null }, 401, 'Invalid auth_timestamp'],
      [{ timestamp: 'x' }, 401, 'Invalid auth_timestamp'],
      [{ timestamp: ts - 3600 }, 401, expired(ts - 3600)],
      [{ md5: null }, 401, 'body_md5 is required for a request with a body'],
      [{ md5: md5('{}') }, 401, 'body_md5 does not match the request body'],
      [{ path: '/apps/9/events' }, 403, 'Could not found an app with app_id: 9'],
      [{ path: '/apps/2/events', key: 'off-key', secret: 'off-secret' }, 403, 'Application disabled'],
    ];
    const sent = [];
    for (let round = 0; round < 4; round++) {
      for (const [opts] of cases) sent.push(request(server.port, signed({ method: 'POST', path: '/apps/1/events', body, ...opts })));
    }
    const answers = await Promise.all(sent);
    answers.forEach((r, i) => {
      const [opts, status, text] = cases[i % cases.length];
      assert.equal(r.status, status, JSON.stringify(opts));
      if (typeof text === 'string') assert.equal(r.body, `${text}\n`, JSON.stringify(opts));
      else assert.match(r.body, text);
    });
  });

  await t.test('the healthy client saw every event in order and every pong', async (t) => {
    const stats = await steady.stop();
    t.diagnostic(`published ${stats.published.length}, pings ${stats.pings}, slowest pong ${stats.slowestPongMs} ms`);
    assert.equal(stats.readerError, undefined);
    assert.deepEqual(stats.unexpected, []);
    assert.ok(stats.published.length > publishedBefore, 'publishing went on during the attacks');
    assert.deepEqual(stats.published, stats.published.map(() => 200));
    assert.deepEqual(stats.received, stats.published.map((_, i) => i), 'every event, once, in order');
    assert.equal(stats.answered, stats.pings, 'every ping answered');
    assert.ok(stats.slowestPongMs < 10000, `slowest pong ${stats.slowestPongMs} ms`);
    // The socket stuck in the middle of a frame got every event too.
    const ticks = held.framePart.frames.map((f) => JSON.parse(f.payload.toString()).data).map(Number);
    assert.ok(ticks.length > 0);
    assert.deepEqual(ticks, ticks.map((_, i) => ticks[0] + i));
    assert.equal(ticks.at(-1), stats.published.length - 1);
  });

  await t.test('unfinished heads and TLS handshakes are closed at their deadline; closing the rest frees everything', async () => {
    for (const name of ['tcp', 'tlsTcp', 'tlsHello', 'head', 'bigHead']) {
      await until(() => held[name].closedByServer, 15000, `${name} closed by the server`);
      assert.equal(held[name].answered, 0, name);
    }
    assert.equal(held.frameByte.closed, false);
    assert.equal(held.framePart.closed, false);
    for (const h of Object.values(held)) (h.socket ?? h).destroy();
    await until(() => fdCount(pid) <= baseline, 10000, `descriptors back to ${baseline} (now ${fdCount(pid)})`);
  });

  await t.test('the server serves on', async () => {
    const s = await open(server.port);
    join(s, 'after');
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    const r = await publish(server.port, DEMO_APP, '{"name":"e","channel":"after","data":"still here"}');
    assert.equal(r.status, 200);
    assert.deepEqual(await s.json(), { event: 'e', channel: 'after', data: 'still here' });
    s.destroy();
    assert.equal(server.child.exitCode, null);
    assert.doesNotMatch(server.stderr, /Sanitizer|runtime error/);
  });
});

// A connection has ten seconds for its TLS handshake and first request
// head: an attacker who opens connections and sends nothing (or half a head)
// holds their descriptors only that long, and once they are closed everyone
// else is served again.
test('silent connections cannot lock everyone else out', async (t) => {
  const server = await start({ nofile: 64 });
  t.after(() => server.stop());
  const attackers = [];
  t.after(() => { for (const a of attackers) a.socket.destroy(); });
  for (let i = 0; i < 80; i++) attackers.push(await silent(server.port, 'GET /app/demo-key?protocol=7 HTTP/1.1\r\nHo'));
  // A client that keeps trying is served once the deadline has passed.
  const deadline = Date.now() + 20000;
  let answer;
  while (!answer && Date.now() < deadline) {
    answer = await request(server.port, { method: 'GET', path: '/nothing' }, { timeoutMs: 1000 }).catch(() => undefined);
  }
  assert.equal(answer?.status, 404);
});

// A socket's messages are handled one after the other on its worker; a
// client that never pauses (messages that need no answer cost it nothing)
// must still leave the worker to the other sockets between its turns.
test('a client that sends without pause does not starve the others on its worker', async (t) => {
  const server = await start({ workers: 1 });
  t.after(() => server.stop());
  const healthy = await connect(server.port, WS_PATH);
  await expectEvent(healthy, 'pusher:connection_established');
  const flooder = await connect(server.port, WS_PATH);
  await expectEvent(flooder, 'pusher:connection_established');
  const chunk = Buffer.concat(Array(2000).fill(frame(1, '{"event":"nothing"}')));
  // The flood goes on until the healthy client has its pong (or for a
  // generous while, which fails the test).
  let ponged = false;
  const floodEnds = Date.now() + 30000;
  let flooded = 0;
  const flood = (async () => {
    while (!ponged && Date.now() < floodEnds && !flooder.closed) {
      if (flooder.socket.writableLength < (1 << 20)) {
        flooder.socket.write(chunk);
        flooded += chunk.length;
      }
      await new Promise((r) => setImmediate(r));
    }
    flooder.destroy();
  })();
  t.after(() => flood);
  // The flood is under way: megabytes sent before the ping.
  while (flooded < (2 << 20) && Date.now() < floodEnds) await sleep(10);
  healthy.sendText('{"event":"pusher:ping"}');
  // The pong comes while the flood still runs.
  const pong = await nextFrame(healthy, floodEnds - Date.now()).catch(() => undefined);
  const stillFlooding = !flooder.closed && Date.now() < floodEnds;
  ponged = true;
  assert.equal(pong?.payload.toString(), '{"event":"pusher:pong","data":"{}"}\n');
  assert.ok(stillFlooding, 'the pong came while the flood ran');
  healthy.destroy();
});

// The checks of an API request run before its signature is known to be
// good: each costs no more than reading the request. With one worker, a
// small request that comes behind a few unsigned ones with 100,000 query
// names each (inside the 1 MiB head limit) is answered as soon as those
// are read and refused, not after the worker has chewed on them.
test('unsigned requests with huge queries cost no more than reading them', async (t) => {
  const server = await start({ workers: 1 });
  t.after(() => server.stop());
  const query = Array.from({ length: 100000 }, (_, i) => `p${i}=1`).join('&');
  const huge = Array.from({ length: 3 }, () =>
    request(server.port, { method: 'GET', path: `/apps/1/channels?${query}` }, { timeoutMs: 120000 }).catch((e) => e));
  await sleep(100);
  const small = await request(server.port, { method: 'GET', path: '/nothing' }, { timeoutMs: 30000 }).catch((e) => e);
  assert.equal(small.status, 404, `the small request waited: ${small.message ?? ''}`);
  for (const answer of await Promise.all(huge)) {
    assert.equal(answer.status, 401);
    assert.equal(answer.body, 'Not authorized\n');
  }
});

// What one socket may hold is bounded: names past max_channel_name_bytes
// are invalid, and past max_channels_per_socket a subscribe is refused
// while the socket stays and keeps what it has.
test('one socket cannot hold unbounded channels or names', async (t) => {
  const server = await start({ extra: 'limits:\n  max_channels_per_socket: 5' });
  t.after(() => server.stop());
  const s = await open(server.port);
  const invalid = '{"event":"pusher:error","data":{"code":null,"message":"This channel name is not valid"}}';
  join(s, 'n'.repeat(201));
  assert.equal(await s.text(), `${invalid}\n`);
  for (let i = 0; i < 4; i++) {
    join(s, i === 0 ? 'n'.repeat(200) : `c${i}`);
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
  }
  join(s, 'private-c4');
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  join(s, 'c5');
  assert.deepEqual(await s.json(), {
    event: 'pusher:error',
    data: { code: null, message: 'Subscription to c5 refused: a socket may join at most 5 channels' },
  });
  // A channel it holds may be joined again; one left makes room.
  join(s, 'c1');
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  s.sendText('{"event":"pusher:unsubscribe","data":{"channel":"c1"}}');
  join(s, 'c5');
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  const listed = JSON.parse((await request(server.port, signed({ path: '/apps/1/channels' }))).body).channels;
  assert.deepEqual(Object.keys(listed).sort(), ['c2', 'c3', 'c5', 'n'.repeat(200), 'private-c4'].sort());
  // The refusals left the socket open.
  s.sendText('{"event":"pusher:ping"}');
  await expectEvent(s, 'pusher:pong');
  s.destroy();
});

// A webhook endpoint that takes connections and never answers: a socket
// that ends leaves all of its channels at once (the other members hear of
// it, the queries stop showing it), and the webhooks that follow go out side
// by side, each within its own limit, during a shutdown too.
test('a webhook endpoint that never answers holds no departed socket', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({ apps: [{ ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } }], extra: 'shutdown_seconds: 60' });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const channels = Array.from({ length: 30 }, (_, i) => (i === 10 ? 'presence-room' : `c${i}`));
  // Subscribing waits for each channel's occupied webhook: answered at once
  // while the sockets settle in.
  const watcher = await open(server.port);
  join(watcher, 'presence-room', { userId: 'watcher' });
  await expectEvent(watcher, 'pusher_internal:subscription_succeeded');
  const joinAll = async () => {
    const s = await open(server.port);
    for (const c of channels) {
      join(s, c, { userId: 'leaver' });
      await expectEvent(s, 'pusher_internal:subscription_succeeded', 20000);
    }
    return s;
  };
  // The last occupied webhooks are still on their way when the replies
  // are in: they are answered before the endpoint starts to hang.
  const occupiedPosted = (n) => hooks.waitFor((e) => e.filter((x) => x.name === 'channel_occupied').length >= n,
    20000, `${n} channel_occupied webhooks`);
  const leaver = await joinAll();
  await expectEvent(watcher, 'pusher_internal:member_added');
  await occupiedPosted(30);
  hooks.state.delayMs = 3600 * 1000;
  const before = hooks.hooks.length;

  leaver.destroy();
  const removed = await watcher.json(10000);
  assert.deepEqual([removed.event, JSON.parse(removed.data)], ['pusher_internal:member_removed', { user_id: 'leaver' }]);
  // The socket's task takes it out of its channels one after the other, in
  // no set order, without waiting: the list is soon down to the one left.
  let listed;
  for (const until = Date.now() + 10000; ;) {
    listed = JSON.parse((await request(server.port, signed({ path: '/apps/1/channels' }))).body).channels;
    if (Object.keys(listed).length === 1 || Date.now() > until) break;
    await sleep(20);
  }
  assert.deepEqual(listed, { 'presence-room': {} });
  // 29 channels vacated and one member removed, all posted at once.
  const since = (from) => hooks.hooks.slice(from).flatMap((h) => h.json.events.map((e) => e.name));
  await hooks.waitFor(() => since(before).length >= 30, 10000, 'the webhooks of the departed socket');
  const names = since(before);
  assert.equal(names.length, 30);
  assert.equal(names.filter((n) => n === 'channel_vacated').length, 29);
  assert.equal(names.filter((n) => n === 'member_removed').length, 1);

  // A shutdown: every socket's webhooks go out side by side, and the
  // server is done within about one webhook limit, not one per channel.
  hooks.state.delayMs = 0;
  await joinAll();
  await occupiedPosted(59);
  hooks.state.delayMs = 3600 * 1000;
  const atSignal = hooks.hooks.length;
  server.child.kill('SIGTERM');
  let timer;
  const exited = await Promise.race([server.exited, new Promise((r) => { timer = setTimeout(r, 30000); })]);
  clearTimeout(timer);
  assert.equal(exited?.code, 0, 'the shutdown finished well within its 60 s');
  const vacated = hooks.hooks.slice(atSignal).flatMap((h) => h.json.events).filter((e) => e.name === 'channel_vacated');
  assert.equal(vacated.length, 30);
});
