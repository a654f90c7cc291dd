'use strict';
// Protocol-level helpers over raw sockets: connect and learn the socket ID,
// subscribe with a signature made here with the application's secret.

const crypto = require('node:crypto');
const http = require('node:http');
const PusherClient = require('pusher-js');
const { connect } = require('./rawws');
const { signed } = require('./sign');

const GREETING = /"socket_id\\":\\"(\d+\.\d+)\\"/;

async function open(port, key = 'demo-key') {
  const raw = await connect(port, `/app/${key}?protocol=7`);
  const greeting = await raw.text();
  const match = GREETING.exec(greeting);
  if (!match) throw new Error(`no greeting: ${greeting}`);
  raw.id = match[1];
  return raw;
}

function sign(secret, parts) {
  return crypto.createHmac('sha256', secret).update(parts.join(':')).digest('hex');
}

// The auth a back end would hand out for this socket and channel.
function auth(raw, channel, { key = 'demo-key', secret = 'demo-secret', channelData } = {}) {
  const parts = [raw.id, channel];
  if (channelData !== undefined) parts.push(channelData);
  return `${key}:${sign(secret, parts)}`;
}

function subscribe(raw, channel, data = {}) {
  raw.sendText(JSON.stringify({ event: 'pusher:subscribe', data: { channel, ...data } }));
}

// Subscribes with a valid signature for private and presence channels.
function join(raw, channel, { userId, userInfo, channelData, ...rest } = {}) {
  if (channel.startsWith('presence-')) {
    channelData ??= JSON.stringify({ user_id: userId, user_info: userInfo });
    subscribe(raw, channel, { auth: auth(raw, channel, { channelData, ...rest }), channel_data: channelData });
  } else if (channel.startsWith('private-')) {
    subscribe(raw, channel, { auth: auth(raw, channel, rest) });
  } else {
    subscribe(raw, channel);
  }
}

// Reads messages until one matches `event` (skipping none: a different one fails).
async function expectEvent(raw, event, ms) {
  const m = await raw.json(ms);
  if (m.event !== event) throw new Error(`expected ${event}, got ${JSON.stringify(m)}`);
  return m;
}

// True when nothing arrives within `ms`.
async function quiet(raw, ms = 200) {
  try {
    const f = await raw.next(ms);
    return f === undefined ? true : f;
  } catch {
    return true;
  }
}

// Proves, without waiting for a silence, that nothing more is on its way to
// the sockets `raws` (one or a list) on `channel`, which they have joined:
// publishes a sentinel event there through the events API and resolves true
// when the sentinel is each socket's next message, else the first other
// message. Whatever the server queued for a socket before the publish was
// answered (events, member_added and member_removed of other sockets' joins
// and leaves, client events) reaches it first. List every subscriber that is
// read again afterwards: each gets the sentinel. A reply to the socket's own
// request is proven absent by `answered` instead.
let sentinels = 0;
async function drained(port, raws, channel, { app = { app_id: '1', key: 'demo-key', secret: 'demo-secret' }, ms = 10000 } = {}) {
  const sentinel = { event: 'sentinel', channel, data: `s${++sentinels}` };
  const req = signed({ method: 'POST', path: `/apps/${app.app_id}/events`, key: app.key, secret: app.secret,
    body: JSON.stringify({ name: sentinel.event, channel, data: sentinel.data }) });
  const status = await new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method: req.method, path: req.path, agent: false,
      headers: { 'content-type': 'application/json' } }, (res) => { res.resume(); resolve(res.statusCode); });
    r.setTimeout(ms, () => r.destroy(new Error('no answer to the sentinel publish')));
    r.on('error', reject);
    r.end(req.body);
  });
  if (status !== 200) throw new Error(`sentinel publish answered ${status}`);
  for (const raw of [raws].flat()) {
    const m = await raw.json(ms);
    if (JSON.stringify(m) !== JSON.stringify(sentinel)) return m;
  }
  return true;
}

// Proves that the server sent `raw` nothing more in answer to what it sent
// so far: a socket's messages are handled in order, one at a time, so the
// pong to a ping sent now comes after every earlier reply. Resolves true when
// the pong is the next message, else that message.
async function answered(raw, ms = 10000) {
  raw.sendText('{"event":"pusher:ping"}');
  const m = await raw.json(ms);
  return m.event === 'pusher:pong' ? true : m;
}

// A pusher-js client of `user` on `port` for the application of `key`,
// signed by the auth endpoint at `authPort`.
function pusherJs(port, authPort, user, key = 'demo-key') {
  return new PusherClient(key, {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    channelAuthorization: { endpoint: `http://127.0.0.1:${authPort}/auth`, transport: 'ajax', headers: { 'X-User': user } },
  });
}

module.exports = { open, sign, auth, subscribe, join, expectEvent, quiet, drained, answered, pusherJs };
