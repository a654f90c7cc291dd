'use strict';
// A local webhook endpoint: records every request, checks its signature with
// the pusher server SDK, and answers as a test asks (status, delay).

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const Pusher = require('pusher');

// onHook, when given, sees each request as it is recorded.
// `port` listens there (a port a test found free); 0 lets the system choose.
function receiver({ key = 'demo-key', secret = 'demo-secret', status = 200, delayMs = 0, tls, onHook, port = 0 } = {}) {
  const pusher = new Pusher({ appId: '1', key, secret });
  const hooks = [];
  const waiters = [];
  const handler = (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const valid = pusher.webhook({ headers: req.headers, rawBody: body }).isValid();
      const hook = { headers: req.headers, body, valid, json: JSON.parse(body), method: req.method, url: req.url, at: Date.now() };
      hooks.push(hook);
      onHook?.(hook);
      for (const w of waiters.splice(0)) w();
      // The answer is the one asked for when the request came (a test may
      // change it as soon as it has seen this hook). A late answer does not
      // keep the test process alive on its own.
      const status = state.status;
      setTimeout(() => { res.statusCode = status; res.end('ok'); }, state.delayMs).unref();
    });
  };
  const state = { status, delayMs };
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
    : http.createServer(handler);
  const ready = new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    hooks,
    state,
    ready,
    get url() { return `${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}/hooks`; },
    // The events of all hooks so far, flattened.
    events() { return hooks.flatMap((h) => h.json.events); },
    async waitFor(check, ms = 10000, what = 'a webhook') {
      const deadline = Date.now() + ms;
      for (;;) {
        const v = check(this.events());
        if (v) return v;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(this.events())}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
      }
    },
    close() { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); },
  };
}

module.exports = { receiver };
