'use strict';
// pusher-js 8's browser build in headless Chromium signs in through the
// application's user-auth endpoint (the `pusher` SDK's authenticateUser) and
// receives what the back end sends to that user (sendToUser).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const PusherServer = require('pusher');
const { start } = require('../lib/server');
const { sdk } = require('./helpers');
const { launch } = require('./chromium');

const PUSHER_JS = path.join(__dirname, '..', 'node_modules', 'pusher-js', 'dist', 'web', 'pusher.min.js');

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>tarvic users</title>
<script src="/pusher.min.js"></script></head>
<body><script>
  const port = Number(new URLSearchParams(location.search).get('port'));
  window.seen = { signedIn: null, notes: [], errors: [] };
  const pusher = new Pusher('demo-key', {
    wsHost: '127.0.0.1', wsPort: port, forceTLS: false, enabledTransports: ['ws'], cluster: '', disableStats: true,
    userAuthentication: { endpoint: '/user-auth', transport: 'ajax' },
  });
  window.pusher = pusher;
  pusher.connection.bind('error', (e) => seen.errors.push(JSON.stringify(e)));
  pusher.user.bind('note', (data) => seen.notes.push(data));
  pusher.signin();
  pusher.user.signinDonePromise.then(() => { seen.signedIn = pusher.user.user_data; });
</script></body></html>`;

// The application's back end: the page, pusher-js, and the user-auth endpoint.
async function backend() {
  const signer = new PusherServer({ appId: '1', key: 'demo-key', secret: 'demo-secret' });
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/user-auth') {
        const socketId = new URLSearchParams(body).get('socket_id');
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify(signer.authenticateUser(socketId, { id: 'browser-user', user_info: { name: 'B' } })));
      } else if (req.url === '/pusher.min.js') {
        res.setHeader('Content-Type', 'text/javascript');
        res.end(fs.readFileSync(PUSHER_JS));
      } else if (req.url.startsWith('/?port=')) {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end(PAGE);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

test('pusher-js in headless Chromium signs in and receives sendToUser events', async (t) => {
  const server = await start();
  const back = await backend();
  t.after(async () => { await server.stop(); await back.close(); });
  const browser = await launch(`${back.url}/?port=${server.port}`);
  t.after(() => browser.close());

  await browser.waitFor('window.seen && window.seen.signedIn !== null', 15000, 'the signin');
  assert.deepEqual(await browser.evaluate('window.seen.signedIn'), { id: 'browser-user', user_info: { name: 'B' } });
  // pusher-js subscribes to the user's channel after the signin; once that
  // is answered, what the back end sends reaches the page.
  await browser.waitFor('pusher.user.serverToUserChannel && pusher.user.serverToUserChannel.subscribed', 10000, 'the user channel');
  await sdk(server.port).sendToUser('browser-user', 'note', { text: 'Grüße 🌍' });
  await browser.waitFor('window.seen.notes.length === 1', 10000, 'the note');
  assert.deepEqual(await browser.evaluate('window.seen.notes'), [{ text: 'Grüße 🌍' }]);
  assert.deepEqual(await browser.evaluate('window.seen.errors'), []);
});
