'use strict';
// The HTTP front over real connections: routes, the router's own answers,
// malformed requests, keep-alive, and HTTPS serving the same table.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { start, rawExchange } = require('./lib/server');
const { makeCertificate } = require('./lib/tls');
const { signed } = require('./lib/sign');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms).unref());

function request(port, method, path, { agent, headers, body, tls, ca } = {}) {
  const mod = tls ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request({ host: '127.0.0.1', port, method, path, agent, headers, ca }, (res) => {
      let data = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data, socket: req.socket }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

test('HTTP front', async (t) => {
  const tls = makeCertificate();
  const server = await start({ tls: { cert: tls.cert, key: tls.key } });
  t.after(() => server.stop());

  await t.test('routes, redirects, 404 and 405 on both listeners', async () => {
    const cases = [
      ['GET', '/app/abc', 400, /^Bad Request\n$/],
      ['GET', '/app/abc/', 404, /^404 page not found\n$/],
      ['POST', '/app/abc', 405, /^$/],
      ['POST', '/apps/1/events', 401, /^Not authorized\n$/],
      ['POST', '/apps/9/events', 403, /^Could not found an app with app_id: 9\n$/],
      ['GET', '/apps/unknown/events', 405, /^$/],
      ['GET', '/apps/1', 404, /^404 page not found\n$/],
      ['GET', '/apps/1/channels', 401, /^Not authorized\n$/],
      ['HEAD', '/apps/1/channels', 405, /^$/],
      ['GET', '/apps/1/channels/private-a%3Bb', 401, /^Not authorized\n$/],
      ['GET', '/apps/1/channels/a%2Fb', 404, /^404/],
      ['GET', '/apps/1/channels/c/users', 401, /^Not authorized\n$/],
    ];
    for (const tlsOn of [false, true]) {
      const port = tlsOn ? server.tlsPort : server.port;
      for (const [method, path, status, body] of cases) {
        const r = await request(port, method, path, { tls: tlsOn, ca: fs.readFileSync(tls.ca) });
        assert.equal(r.status, status, `${tlsOn ? 'https' : 'http'} ${method} ${path}`);
        if (method !== 'HEAD') assert.match(r.body, body, `${method} ${path}`);
        if (status === 404) {
          assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
          assert.equal(r.headers['x-content-type-options'], 'nosniff');
        }
        if (status === 405) assert.equal(r.headers.allow, undefined);
      }
    }
    const redirects = [
      ['//app/abc?protocol=7', '/app/abc?protocol=7'],
      ['/apps/1/./channels', '/apps/1/channels'],
      ['/apps/1/x/../channels?a=1&b', '/apps/1/channels?a=1&b'],
    ];
    for (const [path, location] of redirects) {
      const r = await request(server.port, 'GET', path);
      assert.equal(r.status, 301, path);
      assert.equal(r.headers.location, location);
      assert.equal(r.body, '');
    }
  });

  await t.test('keep-alive connections serve request after request', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const first = await request(server.port, 'GET', '/nothing', { agent });
    const second = await request(server.port, 'POST', '/apps/1/events', { agent, body: '{"name":"x"}', headers: { 'content-type': 'application/json' } });
    const third = await request(server.port, 'GET', '/apps/1/channels', { agent });
    assert.equal(first.status, 404);
    assert.equal(second.status, 401);
    assert.equal(third.status, 401);
    assert.equal(first.socket, third.socket, 'one connection for all three');
    agent.destroy();
  });

  await t.test('a kept connection\'s next request carries nothing of the last one', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const send = (opts) => {
      const r = signed(opts);
      const headers = r.body ? { 'content-type': 'application/json' } : {};
      return request(server.port, r.method, r.path, { agent, body: r.body, headers });
    };
    const long = JSON.stringify({ name: 'e', channels: ['kept'], data: JSON.stringify({ pad: 'x'.repeat(2000) }) });
    const answers = [
      await send({ method: 'POST', path: '/apps/1/events', body: long }),
      // A body left over would need a body_md5 here, or break the next one's.
      await send({ method: 'GET', path: '/apps/1/channels' }),
      await send({ method: 'POST', path: '/apps/1/events', body: '{"name":"e","channels":["kept"],"data":"{}"}' }),
    ];
    assert.deepEqual(answers.map((a) => [a.status, a.body]), [[200, '{}'], [200, '{"channels":{}}\n'], [200, '{}']]);
    assert.equal(answers[0].socket, answers[2].socket, 'one connection for all three');
    agent.destroy();
  });

  await t.test('malformed requests get 400 and the connection closes; huge heads get 431', async () => {
    for (const raw of ['GARBAGE\r\n\r\n', 'GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n', 'GET nopath HTTP/1.1\r\nHost: x\r\n\r\n']) {
      const r = await rawExchange(server.port, raw, { idleMs: 2000 });
      assert.match(r.data, /^HTTP\/1\.1 400 Bad Request\r\n/, JSON.stringify(raw));
      assert.ok(r.closed, 'closed after 400');
    }
    const future = await rawExchange(server.port, 'GET /app/x HTTP/9.9\r\nHost: x\r\n\r\n', { idleMs: 2000 });
    assert.match(future.data, /^HTTP\/1\.1 (400|505) /);
    const big = `GET /app/x HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(1100 * 1024)}\r\n\r\n`;
    const r = await rawExchange(server.port, big, { idleMs: 2000 });
    assert.match(r.data, /^HTTP\/1\.1 431 /);
    // Heads just under the limit are fine.
    const fine = `GET /nothing HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(900 * 1024)}\r\nConnection: close\r\n\r\n`;
    const ok = await rawExchange(server.port, fine, { idleMs: 2000 });
    assert.match(ok.data, /^HTTP\/1\.1 404 /);
  });

  await t.test('garbage instead of TLS leaves the server serving', async () => {
    const r = await rawExchange(server.tlsPort, 'GET / HTTP/1.1\r\n\r\n', { idleMs: 2000 });
    assert.ok(r.closed);
    const after = await request(server.tlsPort, 'GET', '/nothing', { tls: true, ca: fs.readFileSync(tls.ca) });
    assert.equal(after.status, 404);
    assert.match(server.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} http: TLS handshake error from 127\.0\.0\.1:\d+: /m);
  });
});

test('failed accepts are logged and retried; the listener keeps serving', async (t) => {
  const server = await start({ nofile: 48 });
  t.after(() => server.stop());
  const sockets = [];
  for (let i = 0; i < 80; i++) {
    const s = require('node:net').connect({ port: server.port, host: '127.0.0.1' });
    s.on('error', () => {});
    sockets.push(s);
  }
  const deadline = Date.now() + 10000;
  while (!/http: Accept error: .*; retrying in \d+ms/.test(server.stderr) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.match(server.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: Too many open files; retrying in \d+ms$/m);
  for (const s of sockets) s.destroy();
  let answer;
  for (const until = Date.now() + 30000; Date.now() < until;) {
    answer = await Promise.race([request(server.port, 'GET', '/nothing').catch(() => undefined), sleep(2000)]);
    if (answer) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(answer?.status, 404);
  assert.equal(server.child.exitCode, null, 'still running');
});
