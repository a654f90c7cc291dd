'use strict';
// The HTTP events API over real connections: publishing and channel queries
// through the pusher server SDK and through hand-signed requests, the checks
// every request passes (application, signature, key, timestamp, body digest)
// in their order, the answers' exact forms, and the bound on request bodies.

const test = require('node:test');
const assert = require('node:assert/strict');
const Pusher = require('pusher');
const { start, rawExchange, DEMO_APP } = require('./lib/server');
const { open, join, drained } = require('./lib/clients');
const { signed, md5, now } = require('./lib/sign');
const { send } = require('./lib/request');

const OFF_APP = { name: 'off', app_id: '2', key: 'off-key', secret: 'off-secret', enabled: false };

const api = (port, opts) => send(port, signed(opts));
const publish = (port, body, opts = {}) => api(port, { method: 'POST', path: '/apps/1/events', body, ...opts });

function isError(r, status, text, what = '') {
  assert.equal(r.status, status, `${what}: ${r.body}`);
  assert.equal(r.body, `${text}\n`, what);
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', what);
  assert.equal(r.headers['x-content-type-options'], 'nosniff', what);
}

function isJson(r, value, what = '') {
  assert.equal(r.status, 200, `${what}: ${r.body}`);
  assert.equal(r.headers['content-type'], 'application/json', what);
  assert.ok(r.body.endsWith('\n'), `${what}: a JSON answer ends with a newline`);
  assert.deepEqual(JSON.parse(r.body), value, what);
}

function isPublished(r, what = '') {
  assert.equal(r.status, 200, `${what}: ${r.body}`);
  assert.equal(r.body, '{}', what);
  assert.equal(r.headers['content-type'], 'application/json', what);
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const errorLines = (server, text) => (server.stderr.match(new RegExp(`^E\\d{4} [^\\n]*\\] ${escapeRe(text)}$`, 'gm')) ?? []).length;

// Waits until the server's standard error holds more ERROR lines of `text` than `before`.
async function logsError(server, text, before) {
  const deadline = Date.now() + 10000;
  while (errorLines(server, text) <= before) {
    if (Date.now() > deadline) throw new Error(`no ERROR line "${text}"\n${server.stderr.slice(-1500)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The channel list as the server answers it.
async function channels(port, params = {}) {
  const r = await api(port, { path: '/apps/1/channels', params });
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body).channels;
}

// Waits until the channel list is `expected` (sockets leave asynchronously).
async function listed(port, expected, params = {}) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const got = await channels(port, params);
    try { assert.deepEqual(got, expected); return; } catch (e) { if (Date.now() > deadline) throw e; }
    await new Promise((r) => setTimeout(r, 30));
  }
}

// One socket per [channel, user ID] pair, subscribed and confirmed.
async function subscribed(port, pairs) {
  const sockets = [];
  for (const [channel, userId] of pairs) {
    const s = await open(port);
    join(s, channel, { userId, userInfo: { n: userId } });
    const m = await s.json();
    assert.equal(m.event, 'pusher_internal:subscription_succeeded', JSON.stringify(m));
    sockets.push(s);
  }
  return sockets;
}

// Leaves at least half a second before the clock's next second, so that a
// timestamp made now is read in the same second by the server.
async function earlyInSecond() {
  const ms = Date.now() % 1000;
  if (ms > 400) await new Promise((r) => setTimeout(r, 1010 - ms));
}

test('events API', async (t) => {
  // Every line each case makes is looked for: none is limited away.
  const server = await start({ args: ['-logtostderr', '-log_limit_per_second=0'], apps: [DEMO_APP, OFF_APP] });
  t.after(() => server.stop());
  const port = server.port;
  const pusher = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port, useTLS: false });

  await t.test('the pusher SDK publishes to one and to several channels, leaving out socket_id', async () => {
    const [a, b, b2, c] = await subscribed(port, [['news'], ['news'], ['private-sport'], ['private-sport']]);
    let res = await pusher.trigger('news', 'headline', { title: 'x', n: 1 });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(await res.text(), '{}');
    // The SDK sends an object as its JSON text: the subscribers get that string.
    const headline = { event: 'headline', channel: 'news', data: '{"title":"x","n":1}' };
    assert.deepEqual(await a.json(), headline);
    assert.deepEqual(await b.json(), headline);
    assert.equal(await drained(port, [c, b2], 'private-sport'), true);

    res = await pusher.trigger(['news', 'private-sport'], 'score', 'goal', { socket_id: c.id });
    assert.equal(await res.text(), '{}');
    for (const s of [a, b]) assert.deepEqual(await s.json(), { event: 'score', channel: 'news', data: 'goal' });
    assert.deepEqual(await b2.json(), { event: 'score', channel: 'private-sport', data: 'goal' });
    assert.equal(await drained(port, [c, b2], 'private-sport'), true, 'the socket named by socket_id gets nothing');

    res = await pusher.trigger(['news', 'private-sport'], 'again', [1, 2], { socket_id: a.id });
    assert.deepEqual(await b.json(), { event: 'again', channel: 'news', data: '[1,2]' });
    assert.deepEqual(await b2.json(), { event: 'again', channel: 'private-sport', data: '[1,2]' });
    assert.deepEqual(await c.json(), { event: 'again', channel: 'private-sport', data: '[1,2]' });
    assert.equal(await drained(port, [a, b], 'news'), true);
    for (const s of [a, b, b2, c]) s.destroy();
    await listed(port, {});
  });

  await t.test('the pusher SDK queries the list, one channel and presence users', async () => {
    const sockets = await subscribed(port, [
      ['news'], ['private-x'], ['presence-room', 'u1'], ['presence-room', 'u1'], ['presence-room', 'u2'], ['presence-solo', 'u3'],
    ]);
    const get = async (path, params) => {
      const res = await pusher.get({ path, params });
      const body = await res.text();
      return { status: res.status, headers: { 'content-type': res.headers.get('content-type') }, body };
    };
    const cases = [
      ['/channels', {}, { channels: { news: {}, 'presence-room': {}, 'presence-solo': {}, 'private-x': {} } }],
      ['/channels', { filter_by_prefix: 'presence-', info: 'user_count' }, { channels: { 'presence-room': { user_count: 2 }, 'presence-solo': { user_count: 1 } } }],
      ['/channels', { filter_by_prefix: 'presence-' }, { channels: { 'presence-room': {}, 'presence-solo': {} } }],
      ['/channels', { filter_by_prefix: 'private-' }, { channels: { 'private-x': {} } }],
      ['/channels', { filter_by_prefix: 'public-' }, { channels: { news: {} } }],
      ['/channels', { filter_by_prefix: 'presence' }, { channels: { news: {}, 'presence-room': {}, 'presence-solo': {}, 'private-x': {} } }],
      ['/channels', { filter_by_prefix: 'pres' }, { channels: { news: {}, 'presence-room': {}, 'presence-solo': {}, 'private-x': {} } }],
      ['/channels/presence-room', { info: 'subscription_count,user_count' }, { occupied: true, user_count: 2, subscription_count: 3 }],
      ['/channels/presence-room', { info: 'user_count' }, { occupied: true, user_count: 2 }],
      ['/channels/presence-room', {}, { occupied: true }],
      ['/channels/news', { info: 'subscription_count' }, { occupied: true, subscription_count: 1 }],
      ['/channels/news', { info: 'subscription_count,whatever' }, { occupied: true, subscription_count: 1 }],
    ];
    for (const [path, params, value] of cases) isJson(await get(path, params), value, `${path} ${JSON.stringify(params)}`);

    // Exact texts: map members sorted by name, record members in their order.
    assert.equal((await get('/channels', {})).body, '{"channels":{"news":{},"presence-room":{},"presence-solo":{},"private-x":{}}}\n');
    assert.equal((await get('/channels/presence-room', { info: 'user_count,subscription_count' })).body,
      '{"occupied":true,"user_count":2,"subscription_count":3}\n');

    // Each user once, though u1 has two sockets.
    const users = await get('/channels/presence-room/users');
    isJson(users, JSON.parse(users.body));
    assert.deepEqual(JSON.parse(users.body).users.map((u) => u.id).sort(), ['u1', 'u2']);
    assert.deepEqual(JSON.parse(users.body).users.map((u) => Object.keys(u)), [['id'], ['id']]);
    isJson(await get('/channels/presence-solo/users'), { users: [{ id: 'u3' }] });

    // One of u1's sockets leaves: u1 stays through the other, one subscription fewer.
    sockets[2].destroy();
    const deadline = Date.now() + 10000;
    let r;
    for (;;) {
      r = JSON.parse((await get('/channels/presence-room', { info: 'user_count,subscription_count' })).body);
      if (r.subscription_count === 2 || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    assert.deepEqual(r, { occupied: true, user_count: 2, subscription_count: 2 });
    for (const s of sockets) s.destroy();
    await listed(port, {});
  });

  await t.test('signatures: the canonical query text', async () => {
    const path = '/apps/1/channels';
    const cases = [
      ['as the SDK signs', {}, true],
      ['Foo=1 is signed as foo=', { params: { Foo: '1' }, signAs: { foo: '' } }, true],
      ['Foo=1 signed as written', { params: { Foo: '1' } }, false],
      ['Foo=1&foo=2 is signed as foo=2&foo=2', { params: [['Foo', '1'], ['foo', '2']], signAs: [['foo', '2'], ['foo', '2']] }, true],
      ['a=1&a=2 is signed as a=1', { params: [['a', '1'], ['a', '2']], signAs: [['a', '1']] }, true],
      ['a=1&a=2 signed with both', { params: [['a', '1'], ['a', '2']] }, false],
      ['values are signed decoded', { params: { info: 'a b,c&d' } }, true],
      ['the order in the URL does not count', { params: { filter_by_prefix: 'private-', b: '2' }, reverse: true }, true],
      ['a pair with a bad percent escape is dropped alone', { append: 'x=%zz' }, true],
      ['a pair holding ";" is dropped alone', { append: 'y=a;b' }, true],
      ['an unsigned pair', { append: 'x=1' }, false],
      ['upper-case hex', { upperHex: true }, false],
      ['the method signed in lower case', { signMethod: 'get' }, false],
      ['another secret', { secret: 'other' }, false],
      ['the path signed percent-encoded', { path: '/apps/1/channels/private-a%3Bb', signPath: '/apps/1/channels/private-a%3Bb' }, false],
      ['the path signed decoded', { path: '/apps/1/channels/private-a%3Bb' }, true],
      ['no auth_signature', { signature: null }, false],
      ['an empty auth_signature', { signature: '' }, false],
    ];
    for (const [what, opts, ok] of cases) {
      const r = await api(port, { path, ...opts });
      if (ok) assert.equal(r.status, 200, `${what}: ${r.body}`);
      else isError(r, 401, 'Not authorized', what);
    }
    const before = errorLines(server, 'Not authorized');
    isError(await send(port, { method: 'GET', path: '/apps/1/channels' }), 401, 'Not authorized');
    await logsError(server, 'Not authorized', before);
  });

  await t.test('key, timestamp and body digest are checked after the signature, in order', async () => {
    const body = '{"name":"e","channel":"safe"}';
    const expired = (given, ts) => `Timestamp expired: Given timestamp (${given}) not within 600s of server time (${ts})`;
    // [options, the refusal (null: published)]; a function of the current second where the clock counts.
    const cases = [
      (ts) => [{ timestamp: ts - 600 }, null],
      (ts) => [{ timestamp: ts + 600 }, null],
      (ts) => [{ timestamp: ts - 601 }, expired(ts - 601, ts)],
      (ts) => [{ timestamp: ts + 601 }, expired(ts + 601, ts)],
      (ts) => [{ timestamp: 0 }, expired(0, ts)],
      [{ key: 'other' }, 'Invalid auth_key'],
      [{ key: null }, 'Invalid auth_key'],
      [{ key: 'off-key' }, 'Invalid auth_key'],
      [{ timestamp: null }, 'Invalid auth_timestamp'],
      [{ timestamp: '' }, 'Invalid auth_timestamp'],
      [{ timestamp: 'soon' }, 'Invalid auth_timestamp'],
      (ts) => [{ timestamp: `${ts}.5` }, 'Invalid auth_timestamp'],
      (ts) => [{ timestamp: `${ts}x` }, 'Invalid auth_timestamp'],
      [{ md5: null }, 'body_md5 is required for a request with a body'],
      [{ md5: md5('{}') }, 'body_md5 does not match the request body'],
      [{ md5: md5(body).toUpperCase() }, 'body_md5 does not match the request body'],
      [{ md5: '' }, 'body_md5 does not match the request body'],
      // The order: signature, key, timestamp, digest.
      [{ key: 'other', secret: 'other' }, 'Not authorized'],
      (ts) => [{ key: 'other', timestamp: ts - 601, md5: null }, 'Invalid auth_key'],
      [{ timestamp: 'soon', md5: null }, 'Invalid auth_timestamp'],
      (ts) => [{ timestamp: ts + 601, md5: null }, expired(ts + 601, ts)],
    ];
    for (const entry of cases) {
      if (typeof entry === 'function') await earlyInSecond();
      const [opts, refusal] = typeof entry === 'function' ? entry(now()) : entry;
      const what = JSON.stringify(opts);
      const before = refusal && errorLines(server, refusal);
      const r = await publish(port, body, opts);
      if (!refusal) { isPublished(r, what); continue; }
      isError(r, 401, refusal, what);
      await logsError(server, refusal, before);
    }
    // A request without a body needs no body_md5; an empty body is no body.
    const before = errorLines(server, 'body_md5 is required for a request with a body');
    assert.equal((await api(port, { path: '/apps/1/channels' })).status, 200);
    isError(await publish(port, ''), 400, 'Bad request', 'empty body, no body_md5');
    assert.equal(errorLines(server, 'body_md5 is required for a request with a body'), before);
  });

  await t.test('the application is checked before the signature', async () => {
    const unknown = [
      ['GET', '/apps/9/channels', undefined],
      ['POST', '/apps/9/events', '{"name":"e","channel":"c"}'],
      ['GET', '/apps/nope/channels/presence-x/users', undefined],
    ];
    for (const [method, path, body] of unknown) {
      const id = path.split('/')[2];
      isError(await send(port, { method, path, body }), 403, `Could not found an app with app_id: ${id}`, path);
      isError(await api(port, { method, path, body }), 403, `Could not found an app with app_id: ${id}`, `${path}, signed`);
    }
    const off = { key: 'off-key', secret: 'off-secret' };
    isError(await api(port, { path: '/apps/2/channels', ...off }), 403, 'Application disabled');
    isError(await api(port, { method: 'POST', path: '/apps/2/events', body: '{"name":"e","channel":"c"}', ...off }), 403, 'Application disabled');
    isError(await send(port, { method: 'GET', path: '/apps/2/channels' }), 403, 'Application disabled', 'unsigned');
  });

  await t.test('publishing by hand: the body, its data, its targets', async () => {
    const [p, p2, dup] = await subscribed(port, [['pub'], ['pub2'], ['dup']]);
    const msg = (channel, data, event = 'e') => ({ event, channel, data });
    const big = (n) => `"${'x'.repeat(n - 2)}"`;
    // [body, the answer (null: published), what `pub` and `pub2` receive (undefined: nothing)]
    const cases = [
      ['{"name":"e","channel":"pub","data":{"b":1,"a":[1.0,"<&>"]}}', null, msg('pub', { a: [1, '<&>'], b: 1 })],
      ['{"name":"e","channel":"pub","data":"text"}', null, msg('pub', 'text')],
      ['{"name":"e","channel":"pub"}', null, msg('pub', null)],
      ['{"name":"e","channel":"pub","data":null}', null, msg('pub', null)],
      ['{"NAME":"up","CHANNELS":["pub"],"Data":1}', null, msg('pub', 1, 'up')],
      ['{"name":"e","channel":"pub","channel":"pub2","data":2}', null, undefined, msg('pub2', 2)],
      ['{"name":"e","channels":["pub"],"channel":"pub2","data":3}', null, msg('pub', 3)],
      ['{"name":"e","channels":[],"channel":"pub2","data":4}', null, undefined, msg('pub2', 4)],
      ['{"name":"e","channel":"pub","data":5} {"name":"x"} trailing', null, msg('pub', 5)],
      ['{"name":"e","channel":"pub","data":6}}}', null, msg('pub', 6)],
      [`{"name":"e","channel":"pub","data":${big(10000)}}`, null, msg('pub', 'x'.repeat(9998))],
      [`{"name":"e","channel":"pub","data":${big(10001)}}`, [413, 'Request too large.']],
      ['{"name":"e","data":{}}', null],
      ['{}', null],
      ['{"name":5,"channel":"pub"}', [400, 'Bad request']],
      ['{"name":"e","channels":"pub"}', [400, 'Bad request']],
      ['{"name":"e","channel":["pub"]}', [400, 'Bad request']],
      ['{"name":"e","channel":"pub","socket_id":1}', [400, 'Bad request']],
      ['not json', [400, 'Bad request']],
      ['{"name":"e",', [400, 'Bad request']],
      ['{"name":"e","channels":["pub","pub2","ghost"],"data":1e400}', [500, 'Internal Server Error']],
    ];
    for (const [body, refusal, toPub, toPub2] of cases) {
      const r = await publish(port, body);
      if (refusal) isError(r, ...refusal, body.slice(0, 80));
      else isPublished(r, body.slice(0, 80));
      if (toPub) assert.deepEqual(await p.json(), toPub, body.slice(0, 80));
      if (toPub2) assert.deepEqual(await p2.json(), toPub2, body.slice(0, 80));
      assert.equal(await drained(port, p, 'pub'), true, `${body.slice(0, 80)}: nothing more to pub`);
      assert.equal(await drained(port, p2, 'pub2'), true, `${body.slice(0, 80)}: nothing more to pub2`);
    }

    // A name listed twice is published twice; socket_id leaves that one socket out.
    isPublished(await publish(port, '{"name":"e","channels":["dup","dup","pub"],"data":0}'));
    assert.deepEqual(await dup.json(), msg('dup', 0));
    assert.deepEqual(await dup.json(), msg('dup', 0));
    assert.deepEqual(await p.json(), msg('pub', 0));
    isPublished(await publish(port, JSON.stringify({ name: 'e', channels: ['dup', 'pub'], data: 1, socket_id: dup.id })));
    assert.deepEqual(await p.json(), msg('pub', 1));
    assert.equal(await drained(port, dup, 'dup'), true);

    // Publishing to nobody leaves no channel; a failed publish leaves none either.
    isPublished(await publish(port, '{"name":"e","channel":"ghost","data":1}'));
    isError(await publish(port, '{"name":"e","channels":["c1","c2","c3"],"data":1e400}'), 500, 'Internal Server Error');
    assert.deepEqual(await channels(port), { dup: {}, pub: {}, pub2: {} });
    for (const name of ['ghost', 'c1', 'c2', 'c3']) {
      isJson(await api(port, { path: `/apps/1/channels/${name}`, params: { info: 'subscription_count' } }), { occupied: false }, name);
    }
    isPublished(await publish(port, '{"name":"e","channel":"presence-ghost"}'));
    isJson(await api(port, { path: '/apps/1/channels', params: { filter_by_prefix: 'presence-', info: 'user_count' } }), { channels: {} });
    for (const s of [p, p2, dup]) s.destroy();
    await listed(port, {});
  });

  await t.test('queries: refusals, unknown names, the "info" list', async () => {
    const sockets = await subscribed(port, [['news'], ['private-x'], ['presence-room', 'u1'], ['presence-room', 'u1']]);
    const USER_COUNT = [400, 'Attribute user_count is restricted to presence channels'];
    const PRESENCE_ONLY = [400, 'This api endpoint is restricted to presence channels.'];
    // [path after /apps/1, params, the JSON answer or [status, text]]
    const cases = [
      ['/channels', { info: 'user_count' }, USER_COUNT],
      ['/channels', { filter_by_prefix: 'presence', info: 'user_count' }, USER_COUNT],
      ['/channels', { filter_by_prefix: 'private-', info: 'subscription_count,user_count' }, USER_COUNT],
      ['/channels', { filter_by_prefix: 'presence-', info: 'user_count ' }, { channels: { 'presence-room': {} } }],
      ['/channels', { info: 'subscription_count' }, { channels: { news: {}, 'presence-room': {}, 'private-x': {} } }],
      ['/channels/news', { info: 'user_count' }, USER_COUNT],
      ['/channels/nowhere', { info: 'user_count' }, USER_COUNT],
      ['/channels/nowhere', {}, { occupied: false }],
      ['/channels/presence-nowhere', { info: 'user_count,subscription_count' }, { occupied: false }],
      ['/channels/presence-room', { info: 'user_count, subscription_count' }, { occupied: true, user_count: 1 }],
      ['/channels/presence-room', { info: 'subscription_count' }, { occupied: true, subscription_count: 2 }],
      ['/channels/presence-room', { info: 'user_count,subscription_count' }, { occupied: true, user_count: 1, subscription_count: 2 }],
      ['/channels/private-x', { info: 'subscription_count' }, { occupied: true, subscription_count: 1 }],
      ['/channels/%20%20', {}, [400, 'Empty channel name']],
      ['/channels/%20%20', { info: 'user_count' }, [400, 'Empty channel name']],
      ['/channels/presence-room/users', {}, { users: [{ id: 'u1' }] }],
      ['/channels/presence-nowhere/users', {}, { users: [] }],
      ['/channels/private-x/users', {}, PRESENCE_ONLY],
      ['/channels/news/users', {}, PRESENCE_ONLY],
      ['/channels/presence/users', {}, PRESENCE_ONLY],
    ];
    for (const [sub, params, want] of cases) {
      const r = await api(port, { path: `/apps/1${sub}`, params });
      const what = `${sub} ${JSON.stringify(params)}`;
      if (Array.isArray(want)) isError(r, ...want, what);
      else isJson(r, want, what);
    }
    // The request checks come before the endpoint's own.
    isError(await send(port, { method: 'GET', path: '/apps/1/channels/private-x/users' }), 401, 'Not authorized');
    for (const s of sockets) s.destroy();
    await listed(port, {});
  });
});

// The bound is the configured one on both sides of the HTTP layer's own
// default of 1 MiB.
test('request bodies over limits.max_body_bytes', async (t) => {
  const TOO_LARGE = /^HTTP\/1\.1 413 [^\r]*\r\n(?:[^\r]+\r\n)*\r\nRequest too large\.\n$/;
  // A publishing body of exactly n bytes; the padding member is ignored.
  const body = (n) => {
    const head = '{"name":"e","channel":"c","pad":"';
    return `${head}${'x'.repeat(n - head.length - 2)}"}`;
  };
  const head = (port, req, extra) => {
    let text = `${req.method} ${req.path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n`;
    for (const line of extra) text += `${line}\r\n`;
    return `${text}\r\n`;
  };

  for (const bound of [2048, 2 * 1048576]) {
    await t.test(`max_body_bytes ${bound}: a body up to it is read, past it 413 and the connection closes`, async () => {
      const server = await start({ apps: [DEMO_APP], extra: `limits:\n  max_body_bytes: ${bound}` });
      try {
        const port = server.port;
        isPublished(await publish(port, body(bound)), `${bound} bytes`);
        const over = signed({ method: 'POST', path: '/apps/1/events', body: body(bound + 1) });
        const chunks = (n) => `400\r\n${'x'.repeat(1024)}\r\n`.repeat(n);
        // A body refused from its head is sent in part only: the server
        // reads at most 1 MiB after its answer before it closes, and a
        // reset for the unread rest could take the answer with it.
        const early = (text) => text.slice(0, 768 * 1024);
        const cases = [
          ['signed, with its length', early(head(port, over, [`Content-Length: ${bound + 1}`]) + over.body)],
          ['unsigned', early(head(port, { method: 'POST', path: '/apps/1/events' }, [`Content-Length: ${bound + 1}`]) + over.body)],
          ['the length alone, no body sent', head(port, over, [`Content-Length: ${bound + 1}`])],
          ['a length far over, no body sent', head(port, over, ['Content-Length: 100000000'])],
          ['chunked', early(`${head(port, over, ['Transfer-Encoding: chunked'])}${(bound + 1).toString(16)}\r\n${over.body}\r\n0\r\n\r\n`)],
          ['chunked, past the bound before its end', head(port, over, ['Transfer-Encoding: chunked']) + chunks(Math.ceil(bound / 1024) + 1)],
        ];
        for (const [what, bytes] of cases) {
          const r = await rawExchange(port, bytes, { idleMs: 2000 });
          assert.match(r.data, TOO_LARGE, what);
          assert.match(r.data, /\r\ncontent-type: text\/plain; charset=utf-8\r\n/i, what);
          assert.equal(r.closed, true, `${what}: the connection is closed`);
        }
        // The application is checked before the size.
        for (const length of [bound + 1, 100000000]) {
          const r = await rawExchange(port, `POST /apps/9/events HTTP/1.1\r\nHost: x\r\nContent-Length: ${length}\r\n\r\n`, { idleMs: 1000 });
          assert.match(r.data, /^HTTP\/1\.1 403 [^]*\r\n\r\nCould not found an app with app_id: 9\n$/, `unknown application, length ${length}`);
        }
      } finally {
        await server.stop();
      }
    });
  }
});
