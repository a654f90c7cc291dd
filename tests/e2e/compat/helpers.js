'use strict';
// What an application around Tarvic has: a back end that signs channel
// subscriptions with the `pusher` server SDK's authorizeChannel (and may serve
// a few static files), pusher-js clients pointed at the server, the SDK for
// publishing and queries, and waits that each have a deadline.

const http = require('node:http');
const Pusher = require('pusher-js');
const PusherServer = require('pusher');

const KEY = 'demo-key';
const SECRET = 'demo-secret';

// The key end-to-end encrypted channels derive their secrets from, known to
// the back end alone (32 bytes, base64).
const MASTER_KEY = Buffer.from('tarvic-e2e-encryption-master-key').toString('base64');

// The server SDK as a back end configures it for a Tarvic on `port`; with
// the master key it encrypts what it publishes to private-encrypted- channels.
function sdk(port, { key = KEY, secret = SECRET, encryptionMasterKeyBase64 } = {}) {
  return new PusherServer({ appId: '1', key, secret, host: '127.0.0.1', port, useTLS: false, encryptionMasterKeyBase64 });
}

// The application's back end. POST /auth signs the subscription of the user
// named by the X-User header (or a `user` form field); `secret` lets a
// test hand out signatures the server must refuse. `files` maps GET paths
// to {type, body}. Every auth request is recorded in `requests`. With
// `encryptionMasterKeyBase64` it signs private-encrypted- channels too
// (adding their shared_secret). POST /user-auth signs in that user (the
// SDK's authenticateUser) with `watchlists[user]` as its watchlist, and
// records {user, socketId} in `signins`.
async function backend({ secret = SECRET, files = {}, encryptionMasterKeyBase64, watchlists = {} } = {}) {
  const signer = new PusherServer({ appId: '1', key: KEY, secret, encryptionMasterKeyBase64 });
  const requests = [];
  const signins = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'GET' && files[req.url]) {
        res.setHeader('Content-Type', files[req.url].type);
        res.setHeader('Cache-Control', 'no-store');
        res.end(files[req.url].body);
        return;
      }
      const form = new URLSearchParams(body);
      const user = req.headers['x-user'] ?? form.get('user');
      if (req.method === 'POST' && req.url === '/user-auth') {
        const socketId = form.get('socket_id');
        signins.push({ user, socketId });
        const userData = { id: user, user_info: { name: user.toUpperCase() } };
        if (watchlists[user]) userData.watchlist = watchlists[user];
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify(signer.authenticateUser(socketId, userData)));
        return;
      }
      if (req.method !== 'POST' || req.url !== '/auth') { res.statusCode = 404; res.end(); return; }
      const channel = form.get('channel_name');
      const socketId = form.get('socket_id');
      requests.push({ user, channel, socketId });
      const answer = channel.startsWith('presence-')
        ? signer.authorizeChannel(socketId, channel, { user_id: user, user_info: { name: user.toUpperCase() } })
        : signer.authorizeChannel(socketId, channel);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    requests,
    signins,
    url: `http://127.0.0.1:${port}`,
    authUrl: `http://127.0.0.1:${port}/auth`,
    userAuthUrl: `http://127.0.0.1:${port}/user-auth`,
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// The connection options pusher-js needs to reach Tarvic on `port`.
function socketOptions(port) {
  return { wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true };
}

// A pusher-js client for `user`, authorised by `back`.
function client(port, back, user = 'anon', extra = {}) {
  return new Pusher(KEY, {
    ...socketOptions(port),
    channelAuthorization: { endpoint: back.authUrl, transport: 'ajax', headers: { 'X-User': user } },
    ...extra,
  });
}

// Settles with `promise`, or fails after `ms` naming `what`.
function deadline(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function connected(pusher, ms = 15000) {
  if (pusher.connection.state === 'connected') return Promise.resolve(pusher.connection.socket_id);
  return deadline(new Promise((resolve) => pusher.connection.bind('connected', () => resolve(pusher.connection.socket_id))),
    ms, 'the connection');
}

// Resolves with the members (presence) or undefined; rejects on a failed authorisation.
function subscribed(channel, ms = 15000) {
  return deadline(new Promise((resolve, reject) => {
    channel.bind('pusher:subscription_succeeded', resolve);
    channel.bind('pusher:subscription_error', (e) => reject(Object.assign(new Error(`subscription to ${channel.name} failed`), { detail: e })));
  }), ms, `the subscription to ${channel.name}`);
}

// The next `event` on `channel`: resolves with {data, metadata}.
function next(channel, event, ms = 15000) {
  return deadline(new Promise((resolve) => {
    const handler = (data, metadata) => { channel.unbind(event, handler); resolve({ data, metadata }); };
    channel.bind(event, handler);
  }), ms, `${event} on ${channel.name}`);
}

// The next `pusher:error` the server sends on this connection.
function nextError(pusher, ms = 15000) {
  return deadline(new Promise((resolve) => {
    const handler = (e) => { if (e.type === 'PusherError') { pusher.connection.unbind('error', handler); resolve(e.data); } };
    pusher.connection.bind('error', handler);
  }), ms, 'a pusher:error');
}

async function until(check, ms = 15000, what = 'a condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(20);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The event `settled` publishes.
const SENTINEL = 'tarvic-sentinel';

// Records every event bound on `channel` (pusher: events and the sentinel
// left out).
function record(channel) {
  const seen = [];
  channel.bind_global((event, data) => { if (!event.startsWith('pusher') && event !== SENTINEL) seen.push({ event, data }); });
  return seen;
}

// Proves that nothing more is on its way to `channels` (pusher-js channels
// named `name`, on any clients) without waiting for a silence: publishes a
// sentinel event there through the server SDK `api` and resolves once each
// has it. Whatever the server queued for them before the publish was
// answered (events, client events, member announcements) came first.
async function settled(api, channels, name) {
  const arrived = channels.map((ch) => next(ch, SENTINEL));
  await api.trigger(name, SENTINEL, {});
  await Promise.all(arrived);
}

module.exports = { KEY, SECRET, MASTER_KEY, Pusher, sdk, backend, socketOptions, client, deadline, connected, subscribed, next, nextError, until, sleep, record, settled };
