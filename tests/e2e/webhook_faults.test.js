'use strict';
// Webhook endpoints that fail: down, answering 500, too slow, or showing a
// certificate nobody vouches for. The socket that caused a webhook resumes
// within the limit, and the server keeps serving. https endpoints are
// trusted through webhook_ca_file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start, refusingPort } = require('./lib/server');
const { open, join, expectEvent } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');
const { makeCertificate } = require('./lib/tls');

function app(name, url) {
  return { name, app_id: name, key: `${name}-key`, secret: `${name}-secret`, enabled: true, user_events: true, webhooks: { enabled: true, url } };
}

async function logged(server, re, ms = 8000) {
  const deadline = Date.now() + ms;
  while (!re.test(server.stderr)) {
    if (Date.now() > deadline) throw new Error(`not logged: ${re}\n${server.stderr.slice(-1500)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A client event on a private channel, then a ping: the pong comes once the
// client_event webhook is done with, delivered or not.
async function clientEventThenPing(port, name) {
  const a = await open(port, `${name}-key`);
  const b = await open(port, `${name}-key`);
  for (const s of [a, b]) {
    join(s, 'private-f', { key: `${name}-key`, secret: `${name}-secret` });
    await expectEvent(s, 'pusher_internal:subscription_succeeded', 10000);
  }
  const sent = Date.now();
  a.sendText(JSON.stringify({ event: 'client-x', channel: 'private-f', data: { n: 1 } }));
  a.sendText('{"event":"pusher:ping"}');
  assert.equal((await b.json(10000)).event, 'client-x', 'delivered before the webhook');
  await expectEvent(a, 'pusher:pong', 10000);
  const waited = Date.now() - sent;
  a.destroy();
  b.destroy();
  return waited;
}

test('webhook endpoints that fail', async (t) => {
  const tls = makeCertificate();
  const untrusted = makeCertificate();
  const refuser = await refusingPort();
  const down = refuser.port;
  const failing = receiver({ key: 'err-key', secret: 'err-secret', status: 500 });
  const slow = receiver({ key: 'slow-key', secret: 'slow-secret', delayMs: 5000 });
  const secure = receiver({ key: 'tls-key', secret: 'tls-secret', tls: { cert: tls.cert, key: tls.key } });
  const impostor = receiver({ key: 'bad-key', secret: 'bad-secret', tls: { cert: untrusted.cert, key: untrusted.key } });
  await Promise.all([failing, slow, secure, impostor].map((r) => r.ready));
  const server = await start({
    args: ['-logtostderr'],
    extra: `webhook_ca_file: ${tls.ca}`,
    apps: [
      app('down', `http://127.0.0.1:${down}/hooks`), app('err', failing.url), app('slow', slow.url),
      app('tls', secure.url.replace('127.0.0.1', 'localhost')), app('bad', impostor.url),
    ],
  });
  t.after(async () => {
    await server.stop();
    await Promise.all([failing, slow, secure, impostor].map((r) => r.close()));
    refuser.close();
  });

  await t.test('an endpoint that is down: the caller goes on at once', async () => {
    await clientEventThenPing(server.port, 'down');
    await logged(server, /error posting client_event event: /);
  });

  await t.test('an endpoint answering 500 counts as delivered', async () => {
    await clientEventThenPing(server.port, 'err');
    await failing.waitFor((e) => e.find((x) => x.name === 'client_event'));
    assert.equal(failing.hooks.every((h) => h.valid), true);
  });

  await t.test('an endpoint slower than the limit holds the caller for the limit only', async () => {
    const waited = await clientEventThenPing(server.port, 'slow');
    assert.ok(waited >= 2500, `the sender's next message waited for the webhook (${waited} ms)`);
    await logged(server, /triggering webhook .*deadline/);
  });

  await t.test('https endpoints: trusted through webhook_ca_file, impostors refused', async () => {
    await clientEventThenPing(server.port, 'tls');
    const hook = await secure.waitFor((e) => e.find((x) => x.name === 'client_event'));
    assert.equal(hook.socket_id !== undefined, true);
    await clientEventThenPing(server.port, 'bad');
    await logged(server, /error posting client_event event: .*(certificate|verify)/i);
    assert.equal(impostor.hooks.length, 0, 'nothing reaches an endpoint whose certificate fails');
  });
});
