'use strict';
// Batches of events, the counts a publish reports back with `info`, and the
// limits of a publish, over real connections: the pusher server SDK's
// triggerBatch and trigger against raw WebSocket subscribers, and
// hand-signed requests for the refusals, with their exact statuses and texts.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const Pusher = require('pusher');
const { start } = require('./lib/server');
const { open, join, drained } = require('./lib/clients');
const { signed } = require('./lib/sign');

function send(port, { method, path, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false,
      headers: { 'content-type': 'application/json' } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.setTimeout(5000, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.on('error', reject);
    req.end(body);
  });
}

const post = (port, path, body) => send(port, signed({ method: 'POST', path, body: JSON.stringify(body) }));

// Sockets subscribed to `channel` each, as [channel, userId] pairs.
async function subscribed(port, pairs) {
  const sockets = [];
  for (const [channel, userId] of pairs) {
    const s = await open(port);
    join(s, channel, { userId, userInfo: {} });
    const m = await s.json();
    assert.equal(m.event, 'pusher_internal:subscription_succeeded', JSON.stringify(m));
    sockets.push(s);
  }
  return sockets;
}


test('batch events, info and the publish limits', async (t) => {
  const server = await start();
  t.after(() => server.stop());
  const port = server.port;
  const pusher = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port, useTLS: false });
  // news: two sockets; presence-room: user u1 on two sockets, u2 on one.
  const [n1, n2, u1a, u1b, u2] = await subscribed(port,
    [['news'], ['news'], ['presence-room', 'u1'], ['presence-room', 'u1'], ['presence-room', 'u2']]);
  const room = [u1a, u1b, u2];
  for (const s of [u1a, u1b]) assert.equal((await s.json()).event, 'pusher_internal:member_added');

  await t.test('triggerBatch delivers each event in order, leaving out its own socket_id', async () => {
    const res = await pusher.triggerBatch([
      { channel: 'news', name: 'first', data: { n: 1 } },
      { channel: 'presence-room', name: 'second', data: 'two', socket_id: u1b.id },
      { channel: 'news', name: 'third', data: '3', socket_id: n1.id },
    ]);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(await res.text(), '{}');
    assert.deepEqual(await n1.json(), { event: 'first', channel: 'news', data: '{"n":1}' });
    assert.deepEqual(await n2.json(), { event: 'first', channel: 'news', data: '{"n":1}' });
    assert.deepEqual(await n2.json(), { event: 'third', channel: 'news', data: '3' });
    for (const s of [u1a, u2]) assert.deepEqual(await s.json(), { event: 'second', channel: 'presence-room', data: 'two' });
    assert.equal(await drained(port, [n1, n2], 'news'), true, 'n1 was left out of the third event');
    assert.equal(await drained(port, room, 'presence-room'), true, 'u1b was left out of the second event');
  });

  await t.test('triggerBatch with info answers the counts of each event, in request order', async () => {
    const res = await pusher.triggerBatch([
      { channel: 'presence-room', name: 'a', data: '1', info: 'user_count,subscription_count' },
      { channel: 'news', name: 'b', data: '2' },
      { channel: 'news', name: 'c', data: '3', info: 'subscription_count,user_count' },
      { channel: 'empty', name: 'd', data: '4', info: 'subscription_count' },
    ]);
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(),
      { batch: [{ user_count: 2, subscription_count: 3 }, {}, { subscription_count: 2 }, { subscription_count: 0 }] });
    for (const s of room) assert.deepEqual(await s.json(), { event: 'a', channel: 'presence-room', data: '1' });
    for (const s of [n1, n2]) assert.deepEqual([await s.json(), await s.json()].map((m) => m.event), ['b', 'c']);
  });

  await t.test('trigger with info answers one entry per channel', async () => {
    const res = await pusher.trigger(['news', 'presence-room', 'news'], 'e', 'x', { info: 'user_count,subscription_count' });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(),
      { channels: { news: { subscription_count: 2 }, 'presence-room': { user_count: 2, subscription_count: 3 } } });
    for (const s of room) assert.deepEqual(await s.json(), { event: 'e', channel: 'presence-room', data: 'x' });
    for (const s of [n1, n2]) assert.deepEqual([await s.json(), await s.json()].map((m) => m.event), ['e', 'e']);
    const plain = await pusher.trigger('news', 'e', 'x');
    assert.equal(await plain.text(), '{}');
    for (const s of [n1, n2]) assert.equal((await s.json()).event, 'e');
  });

  await t.test('the limits, with their statuses and texts, and nothing published', async () => {
    const ok = { channel: 'news', name: 'e', data: '1' };
    const many = Array.from({ length: 101 }, (_, i) => `c${i}`);
    const cases = [
      ['/events', { name: 'e', channels: many, data: '1' }, 400, 'Too many channels (max 100)'],
      ['/events', { name: 'n'.repeat(201), channel: 'news', data: '1' }, 400, 'Event name too long (max 200 characters)'],
      ['/events', { name: 'e', channel: 'news', data: 'x'.repeat(10000) }, 413, 'Request too large.'],
      ['/events', { name: 'e', channels: ['news', 'private-encrypted-x'], data: '1' }, 400,
        'You cannot trigger to multiple channels when using encrypted channels'],
      ['/events', { name: 'e', channel: 'news!', data: '1' }, 400, 'Invalid channel name'],
      ['/events', { name: 'e', channel: 'c'.repeat(201), data: '1' }, 400, 'Channel name too long (max 200 bytes)'],
      ['/events', { name: 'e', channel: 'news', data: '1', socket_id: 'abc' }, 400, 'Invalid socket_id'],
      ['/batch_events', { batch: Array(11).fill(ok) }, 400, 'Batch too large (max 10)'],
      ['/batch_events', { batch: [ok, { ...ok, channel: 'news!' }] }, 400, 'batch[1]: Invalid channel name'],
      ['/batch_events', { batch: [ok, { ...ok, data: 'x'.repeat(10000) }] }, 413, 'batch[1]: Request too large.'],
      ['/batch_events', { batch: [ok, ok, { channel: 'news', name: 'e' }] }, 400, 'batch[2]: Missing data'],
      ['/batch_events', { batch: [{ ...ok, socket_id: '1.' }] }, 400, 'batch[0]: Invalid socket_id'],
      ['/batch_events', { events: [ok] }, 400, 'Bad request'],
    ];
    for (const [path, body, status, text] of cases) {
      const r = await post(port, `/apps/1${path}`, body);
      assert.equal(r.status, status, `${path} ${text}: ${r.body}`);
      assert.equal(r.body, `${text}\n`);
    }
    // The largest accepted: 10 events, 100 channels, a 200-character name.
    const r = await post(port, '/apps/1/batch_events', { batch: Array(10).fill(ok) });
    assert.equal(r.status, 200);
    for (let i = 0; i < 10; ++i) assert.deepEqual(await n1.json(), { event: 'e', channel: 'news', data: '1' });
    for (let i = 0; i < 10; ++i) await n2.json();
    const wide = await post(port, '/apps/1/events', { name: 'n'.repeat(200), channels: [...many.slice(2), 'news'], data: '1' });
    assert.equal(wide.status, 200, wide.body);
    assert.equal((await n1.json()).event, 'n'.repeat(200));
    await n2.json();
    assert.equal(await drained(port, [n1, n2], 'news'), true, 'no refused event went out');
  });

  for (const s of [n1, n2, ...room]) s.destroy();
});
