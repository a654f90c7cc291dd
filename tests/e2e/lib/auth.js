'use strict';
// An application's own back end, as the Pusher SDK makes one: it signs
// subscriptions for the socket that asks.

const http = require('node:http');
const PusherServer = require('pusher');
const { DEMO_APP } = require('./server');

// The application's own back end for pusher-js: signs subscriptions, the
// user taken from an X-User header. With `encryptionMasterKeyBase64` it
// also hands out the key of each encrypted channel, as the SDK does.
function authEndpoint(app = DEMO_APP, { encryptionMasterKeyBase64 } = {}) {
  const sdk = new PusherServer({ appId: app.app_id, key: app.key, secret: app.secret, encryptionMasterKeyBase64 });
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const form = new URLSearchParams(body);
      const user = req.headers['x-user'];
      const channel = form.get('channel_name');
      const answer = channel.startsWith('presence-')
        ? sdk.authorizeChannel(form.get('socket_id'), channel, { user_id: user, user_info: { name: user } })
        : sdk.authorizeChannel(form.get('socket_id'), channel);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(answer));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

module.exports = { authEndpoint };
