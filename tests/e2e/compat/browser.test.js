'use strict';
// pusher-js 8's browser build in a real headless Chromium: the page comes
// from the application's back end (which also signs subscriptions), opens
// a socket to the server with the browser's own WebSocket, and records what
// it sees; the test reads that over the DevTools protocol.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('../lib/server');
const { sdk, backend, client, subscribed, next, until } = require('./helpers');
const { launch } = require('./chromium');

const PUSHER_JS = path.join(__dirname, '..', 'node_modules', 'pusher-js', 'dist', 'web', 'pusher.min.js');

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>tarvic</title>
<script src="/pusher.min.js"></script></head>
<body><script>
  const port = Number(new URLSearchParams(location.search).get('port'));
  window.seen = { states: [], subscribed: [], events: [], errors: [], members: {} };
  const pusher = new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    channelAuthorization: { endpoint: '/auth', transport: 'ajax', headers: { 'X-User': 'browser' } },
  });
  window.pusher = pusher;
  pusher.connection.bind('state_change', (s) => seen.states.push(s.current));
  pusher.connection.bind('error', (e) => seen.errors.push(JSON.stringify(e)));
  for (const name of ['browser-news', 'private-browser', 'presence-browser']) {
    const channel = pusher.subscribe(name);
    channel.bind('pusher:subscription_succeeded', () => seen.subscribed.push(name));
    channel.bind('pusher:subscription_error', (e) => seen.errors.push(name + ': ' + JSON.stringify(e)));
    channel.bind_global((event, data) => {
      if (!event.startsWith('pusher')) seen.events.push({ channel: name, event, data });
    });
  }
  const presence = pusher.channel('presence-browser');
  const members = () => { seen.members = { count: presence.members.count, me: presence.members.me }; };
  for (const e of ['pusher:subscription_succeeded', 'pusher:member_added', 'pusher:member_removed']) presence.bind(e, members);
</script></body></html>`;

test('pusher-js in headless Chromium: subscriptions, published events, presence and client events', async (t) => {
  const server = await start();
  const back = await backend({
    files: {
      [`/?port=${server.port}`]: { type: 'text/html; charset=utf-8', body: PAGE },
      '/pusher.min.js': { type: 'text/javascript', body: fs.readFileSync(PUSHER_JS) },
    },
  });
  t.after(async () => { await server.stop(); await back.close(); });
  const browser = await launch(`${back.url}/?port=${server.port}`);
  t.after(() => browser.close());
  const api = sdk(server.port);

  await browser.waitFor('window.seen && window.seen.subscribed.length === 3', 15000, 'three subscriptions');
  const seen = await browser.evaluate('window.seen');
  // pusher-js may report "connecting" before the page's listener is bound;
  // what matters is that it got connected without a detour.
  assert.deepEqual(seen.states.filter((s) => s !== 'connecting'), ['connected']);
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.subscribed.slice().sort(), ['browser-news', 'presence-browser', 'private-browser']);
  assert.deepEqual(seen.members, { count: 1, me: { id: 'browser', info: { name: 'BROWSER' } } });
  const browserId = await browser.evaluate('pusher.connection.socket_id');
  assert.match(browserId, /^\d+\.\d+$/);
  assert.deepEqual(back.requests.map((r) => [r.channel, r.user, r.socketId]).sort(),
    [['presence-browser', 'browser', browserId], ['private-browser', 'browser', browserId]]);

  // Events published with the SDK, text outside ASCII included; one of them
  // leaves the browser's socket out.
  await api.trigger('browser-news', 'headline', { text: 'Grüße, 世界 🌍 </script>' });
  await api.trigger(['private-browser', 'presence-browser'], 'update', { n: 1 });
  await api.trigger('browser-news', 'not-for-you', { n: 2 }, { socket_id: browserId });
  await api.trigger('browser-news', 'last', { n: 3 });
  await browser.waitFor("window.seen.events.some((e) => e.event === 'last')", 10000, 'the published events');
  assert.deepEqual((await browser.evaluate('window.seen.events')).sort((a, b) => a.channel.localeCompare(b.channel)), [
    { channel: 'browser-news', event: 'headline', data: { text: 'Grüße, 世界 🌍 </script>' } },
    { channel: 'browser-news', event: 'last', data: { n: 3 } },
    { channel: 'presence-browser', event: 'update', data: { n: 1 } },
    { channel: 'private-browser', event: 'update', data: { n: 1 } },
  ]);

  // A pusher-js client in Node joins: the browser counts it, and the two
  // exchange client events.
  const node = client(server.port, back, 'node');
  t.after(() => node.disconnect());
  const nodePrivate = node.subscribe('private-browser');
  await subscribed(nodePrivate);
  await subscribed(node.subscribe('presence-browser'));
  await browser.waitFor('window.seen.members.count === 2', 10000, 'the second member');

  const atNode = next(nodePrivate, 'client-from-browser');
  await browser.evaluate("pusher.channel('private-browser').trigger('client-from-browser', { hello: 'node' })");
  assert.deepEqual((await atNode).data, { hello: 'node' });
  nodePrivate.trigger('client-from-node', { hello: 'browser' });
  await browser.waitFor("window.seen.events.some((e) => e.event === 'client-from-node')", 10000, 'the client event');
  const own = (await browser.evaluate('window.seen.events')).filter((e) => e.event.startsWith('client-'));
  assert.deepEqual(own, [{ channel: 'private-browser', event: 'client-from-node', data: { hello: 'browser' } }]);

  node.disconnect();
  await browser.waitFor('window.seen.members.count === 1', 10000, 'the member gone');

  // The browser leaves: the server forgets its channels.
  await browser.evaluate('pusher.disconnect()');
  await until(async () => Object.keys((await (await api.get({ path: '/channels' })).json()).channels).length === 0,
    10000, 'the channels gone');
});
