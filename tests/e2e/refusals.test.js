'use strict';
// What the server refuses, as an operator sees it: every refused socket,
// subscription, client event and API request is counted by kind and reason
// in tarvic_refused_total, and shows in the console's live tail as a
// "refused" happening with what was refused and why.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { start, rawExchange } = require('./lib/server');
const { connect } = require('./lib/rawws');
const { open, subscribe, join, expectEvent } = require('./lib/clients');
const { signed, now } = require('./lib/sign');
const { request } = require('./lib/steady');
const { openStream } = require('./lib/sse');

const DEMO = { name: 'demo', app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true };
const CHAT = { name: 'chat', app_id: '2', key: 'chat-key', secret: 'chat-secret', enabled: true, user_events: true };
const OFF = { name: 'off', app_id: '3', key: 'off-key', secret: 'off-secret', enabled: false };

function metricsText(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/metrics' }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
}

// tarvic_refused_total's samples: {"kind reason": count}.
async function refusedCounts(port) {
  const out = {};
  const text = await metricsText(port);
  for (const m of text.matchAll(/^tarvic_refused_total\{kind="(\w+)",reason="(\w+)"\} (\d+)$/gm)) out[`${m[1]} ${m[2]}`] = Number(m[3]);
  return out;
}

// The answer to a signed API request, broken as `opts` says.
function api(port, app, opts) {
  const body = opts.body;
  return request(port, signed({ key: app.key, secret: app.secret, method: body ? 'POST' : 'GET', ...opts }));
}

// The pusher:error that a refused request of a socket gets.
async function refusedMessage(raw) {
  const m = await raw.json();
  assert.equal(m.event, 'pusher:error', JSON.stringify(m));
  return m;
}

// Provokes one refusal of each kind and reason that a client can reach
// here; each entry says what the console shows of it.
async function provoke(port) {
  const seen = [];
  const expect = (kind, reason, more = {}) => seen.push({ kind, reason, ...more });

  // Sockets refused at their opening.
  assert.match((await rawExchange(port, 'GET /app/demo-key?protocol=7 HTTP/1.1\r\nHost: x\r\n\r\n')).data, /^HTTP\/1.1 400/);
  expect('connection', 'bad_handshake', { status: 400 });
  for (const [path, reason, app] of [['/app/nobody?protocol=7', 'unknown_key'], ['/app/demo-key?protocol=5', 'bad_protocol', '1'],
    ['/app/off-key?protocol=7', 'disabled', '3']]) {
    const raw = await connect(port, path);
    await refusedMessage(raw);
    await raw.end();
    expect('connection', reason, app ? { app_id: app } : {});
  }

  // Subscriptions.
  const demo = await open(port);
  subscribe(demo, 'bad name!');
  await refusedMessage(demo);
  expect('subscription', 'invalid_name', { app_id: '1', socket_id: demo.id, channel: 'bad name!' });
  subscribe(demo, 'private-vault', { auth: `demo-key:${'0'.repeat(64)}` });
  await refusedMessage(demo);
  expect('subscription', 'bad_signature', { app_id: '1', socket_id: demo.id, channel: 'private-vault' });
  for (const name of ['one', 'two']) {
    join(demo, name);
    await expectEvent(demo, 'pusher_internal:subscription_succeeded');
  }
  join(demo, 'three');
  await refusedMessage(demo);
  expect('subscription', 'limit', { app_id: '1', socket_id: demo.id, channel: 'three' });

  // Client events.
  demo.sendText(JSON.stringify({ event: 'client-hi', channel: 'one', data: {} }));
  await refusedMessage(demo);
  expect('client_event', 'disabled', { app_id: '1', socket_id: demo.id });
  const chat = await open(port, CHAT.key);
  chat.sendText(JSON.stringify({ event: 'client-hi', channel: 'private-room', data: {} }));
  await refusedMessage(chat);
  expect('client_event', 'not_subscribed', { app_id: '2', socket_id: chat.id, channel: 'private-room' });
  join(chat, 'lobby', { key: CHAT.key, secret: CHAT.secret });
  await expectEvent(chat, 'pusher_internal:subscription_succeeded');
  chat.sendText(JSON.stringify({ event: 'client-hi', channel: 'lobby', data: {} }));
  await refusedMessage(chat);
  expect('client_event', 'not_allowed', { app_id: '2', socket_id: chat.id, channel: 'lobby' });
  demo.destroy();
  chat.destroy();

  // API requests.
  const event = '{"name":"e","channel":"c","data":"{}"}';
  const cases = [
    [{ ...DEMO, app_id: '9' }, { path: '/apps/9/channels' }, 403, 'unknown_app'],
    [OFF, { path: '/apps/3/channels' }, 403, 'disabled', '3'],
    [DEMO, { path: '/apps/1/channels', secret: 'wrong' }, 401, 'bad_signature', '1'],
    [DEMO, { path: '/apps/1/channels', key: 'chat-key' }, 401, 'unknown_key', '1'],
    [DEMO, { path: '/apps/1/channels', timestamp: now() - 3600 }, 401, 'bad_timestamp', '1'],
    [DEMO, { path: '/apps/1/events', body: event, md5: '0'.repeat(32) }, 401, 'bad_body', '1'],
    [DEMO, { path: '/apps/1/events', body: '{"name":"e","channel":"a b","data":"{}"}' }, 400, 'invalid_name', '1'],
    [DEMO, { path: '/apps/1/events', body: '[]' }, 400, 'invalid_data', '1'],
    [DEMO, { path: '/apps/1/events', body: `{"name":"e","channel":"c","data":"${'x'.repeat(10001)}"}` }, 413, 'limit', '1'],
  ];
  for (const [app, opts, status, reason, appID] of cases) {
    const answer = await api(port, app, opts);
    assert.equal(answer.status, status, `${reason}: ${answer.body}`);
    expect('api', reason, { status, ...(appID ? { app_id: appID } : {}) });
  }
  return seen;
}

test('each refusal is counted by kind and reason, and shown in the console', async (t) => {
  const server = await start({
    metrics: true, apps: [DEMO, CHAT, OFF], extra: 'limits:\n  max_channels_per_socket: 2',
  });
  t.after(() => server.stop());

  // Every kind's reasons are listed from the start.
  const before = await refusedCounts(server.metricsPort);
  assert.equal(Object.keys(before).length, 26);
  assert.ok(Object.values(before).every((n) => n === 0));
  for (const kind of ['connection', 'subscription', 'client_event', 'api']) {
    assert.ok(Object.keys(before).some((k) => k.startsWith(`${kind} `)), kind);
  }

  const tail = await openStream(server.metricsPort, '/console/events');
  t.after(() => tail.close());
  const seen = await provoke(server.port);

  const after = await refusedCounts(server.metricsPort);
  const expected = { ...before };
  for (const { kind, reason } of seen) expected[`${kind} ${reason}`] += 1;
  assert.deepEqual(after, expected);

  const rows = await tail.waitFor((hs) => {
    const refused = hs.filter((h) => h.kind === 'refused');
    return refused.length >= seen.length && refused;
  }, 15000, 'a refused happening for each refusal');
  assert.equal(rows.length, seen.length);
  seen.forEach((want, i) => {
    const { kind, reason, ...more } = want;
    const row = rows[i];
    assert.equal(row.event, kind, JSON.stringify(row));
    assert.equal(row.detail, reason, JSON.stringify(row));
    for (const [name, value] of Object.entries(more)) assert.equal(row[name], value, `${kind} ${reason} ${name}`);
  });
});
