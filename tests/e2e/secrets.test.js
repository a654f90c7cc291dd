'use strict';
// No secret reaches a log line, at any verbosity: the servers below are
// driven through every path that handles one (signed API requests good and
// bad, private and presence subscriptions with good and bad signatures,
// client events, webhooks to URLs with userinfo in them, TLS) and then
// every log file, standard error and standard output are searched for the
// application secrets, the webhook URLs' userinfo and the TLS private key.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const Pusher = require('pusher');
const WebSocket = require('ws');
const { start, run, refusingPort, rawExchange, tempDir, yamlApps } = require('./lib/server');
const { open, subscribe, expectEvent } = require('./lib/clients');
const { makeCertificate } = require('./lib/tls');
const { receiver } = require('./lib/webhooks');
const { signed, md5, now } = require('./lib/sign');
const { request, sleep, nextJson } = require('./lib/steady');

const SECRET = 'main-secret-3f9c1a7e5b';        // comes through the environment
const OTHER_SECRET = 'other-secret-8d2e6b4f0a';
const OFF_SECRET = 'off-secret-1c5a9e3d7f';
const USER = 'hookuser-0c7d';
const PASSWORD = 'hook-pass-6e1b9d4c2a';
const TOKEN = 'hook-token-5f8a2c9e4b';
// A password holding "/", written %2F as it must be.
const SLASHED = ['hook-pass-4d9e', 'zq7wx-slash'];
// The userinfo the webhook URLs carry, and the Basic authorization each makes.
const USERINFO = {
  password: { url: `${USER}:${PASSWORD}`, basic: `${USER}:${PASSWORD}` },
  token: { url: TOKEN, basic: `${TOKEN}:` },
  slashed: { url: `${USER}:${SLASHED.join('%2F')}`, basic: `${USER}:${SLASHED.join('/')}` },
};
const withUserinfo = (url, kind = 'password') => url.replace('://', `://${USERINFO[kind].url}@`);

// The texts that must not appear: the secrets, the userinfo (also as a
// Basic authorization would carry it) and every line of the key's PEM body.
function forbidden(keyFile) {
  const pem = fs.readFileSync(keyFile, 'utf8').split('\n').filter((l) => l.length >= 16 && !l.startsWith('-----'));
  assert.ok(pem.length > 10, 'the key has a body');
  const basics = Object.values(USERINFO).map((u) => Buffer.from(u.basic).toString('base64'));
  return [SECRET, OTHER_SECRET, OFF_SECRET, USER, PASSWORD, TOKEN, ...SLASHED, ...basics, 'PRIVATE KEY', ...pem];
}

// Everything the server wrote: each log file, standard error and output.
function everything(server) {
  const texts = { stderr: server.stderr, stdout: server.stdout };
  for (const name of fs.readdirSync(server.logDir)) {
    const file = path.join(server.logDir, name);
    if (fs.lstatSync(file).isFile()) texts[name] = fs.readFileSync(file, 'latin1');
  }
  return texts;
}

function assertClean(texts, words) {
  for (const [where, text] of Object.entries(texts)) {
    for (const word of words) {
      const at = text.indexOf(word);
      assert.equal(at, -1, `${where} holds ${JSON.stringify(word.slice(0, 12))}...: ${text.slice(Math.max(0, at - 200), at + 100)}`);
    }
  }
}

// Ends the server with SIGTERM, which flushes the log files.
async function stopAndFlush(server) {
  server.child.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 0, server.stderr.slice(-2000));
}

const wait = async (check, ms, what) => {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
};

// Drives every path that handles a secret.
async function drive(server, { tls, hooks }) {
  const port = server.port;
  const pusher = new Pusher({ appId: 'main', key: 'main-key', secret: SECRET, host: '127.0.0.1', port, useTLS: false });
  const api = (opts) => request(port, signed({ key: 'main-key', secret: SECRET, ...opts }));

  // Subscriptions: private and presence, signed by the back end or not.
  const a = await open(port, 'main-key');
  const b = await open(port, 'main-key');
  for (const s of [a, b]) {
    subscribe(s, 'private-room', pusher.authorizeChannel(s.id, 'private-room'));
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
  }
  const member = { user_id: 'u1', user_info: { name: 'Ann' } };
  subscribe(a, 'presence-hall', pusher.authorizeChannel(a.id, 'presence-hall', member));
  await expectEvent(a, 'pusher_internal:subscription_succeeded');
  const forged = new Pusher({ appId: 'main', key: 'main-key', secret: 'not-the-secret' });
  const refusals = [
    ['private-x', forged.authorizeChannel(b.id, 'private-x')],
    ['private-x', { auth: `main-key:${'0'.repeat(64)}` }],
    ['private-x', { auth: `other-key:${pusher.authorizeChannel(b.id, 'private-x').auth.split(':')[1]}` }],
    ['private-x', { auth: SECRET }],
    ['presence-hall', forged.authorizeChannel(b.id, 'presence-hall', { user_id: 'u2' })],
    ['presence-hall', { auth: pusher.authorizeChannel(a.id, 'presence-hall', { user_id: 'u2' }).auth, channel_data: '{"user_id":"u2"}' }],
  ];
  for (const [channel, data] of refusals) {
    subscribe(b, channel, data);
    const m = await b.json();
    assert.equal(m.event, 'pusher:error', JSON.stringify(m));
    assert.match(m.data.message, /^Auth value for subscription to .* is invalid$/);
  }
  subscribe(b, 'presence-hall', { ...pusher.authorizeChannel(b.id, 'presence-hall', { user_id: 'u2', user_info: {} }), channel_data: undefined });
  subscribe(b, 'presence-hall', pusher.authorizeChannel(b.id, 'presence-hall', { user_id: 'u2', user_info: { n: 2 } }));
  for (;;) if ((await b.json()).event === 'pusher_internal:subscription_succeeded') break;

  // A client event, which is posted as a webhook.
  a.sendText(JSON.stringify({ event: 'client-hi', channel: 'private-room', data: { text: 'hello' } }));
  assert.equal((await nextJson(b, 5000)).event, 'client-hi');

  // The API through the SDK, and signed wrongly in every way.
  assert.equal((await pusher.trigger(['private-room', 'news'], 'e', { n: 1 })).status, 200);
  assert.equal((await pusher.get({ path: '/channels', params: { filter_by_prefix: 'presence-', info: 'user_count' } })).status, 200);
  assert.equal((await pusher.get({ path: '/channels/presence-hall/users' })).status, 200);
  const body = '{"name":"e","channel":"news","data":"x"}';
  const bad = [
    [{ secret: 'wrong' }, 401], [{ signature: null }, 401], [{ upperHex: true }, 401],
    [{ append: `secret=${SECRET}` }, 401], [{ append: `auth_signature=${SECRET}` }, 401],
    [{ key: 'other-key' }, 401], [{ timestamp: now() - 7200 }, 401], [{ md5: md5('') }, 401],
    [{ md5: null }, 401], [{ path: '/apps/off/events', key: 'off-key', secret: OFF_SECRET }, 403],
  ];
  for (const [opts, status] of bad) {
    const r = await api({ method: 'POST', path: '/apps/main/events', body, ...opts });
    assert.equal(r.status, status, `${JSON.stringify(opts)}: ${r.body}`);
  }

  // Over TLS: a subscription signed with the secret, then garbage.
  const wss = new WebSocket(`wss://127.0.0.1:${server.tlsPort}/app/main-key?protocol=7`, { ca: fs.readFileSync(tls.ca) });
  const greeting = await new Promise((resolve, reject) => { wss.once('message', (m) => resolve(JSON.parse(m))); wss.once('error', reject); });
  const socketId = JSON.parse(greeting.data).socket_id;
  wss.send(JSON.stringify({ event: 'pusher:subscribe', data: { channel: 'private-tls', ...pusher.authorizeChannel(socketId, 'private-tls') } }));
  const subscribed = await new Promise((resolve) => wss.once('message', (m) => resolve(JSON.parse(m))));
  assert.equal(subscribed.event, 'pusher_internal:subscription_succeeded');
  wss.close();
  assert.equal((await rawExchange(server.tlsPort, 'GET / HTTP/1.1\r\n\r\n', { idleMs: 2000 })).closed, true);

  // Webhooks that fail: an impostor's certificate, a port nobody listens on.
  for (const key of ['other-key', 'refused-key', 'token-key']) {
    const s = await open(port, key);
    subscribe(s, 'news');
    await expectEvent(s, 'pusher_internal:subscription_succeeded');
    s.destroy();
  }

  a.destroy();
  b.destroy();
  await hooks.waitFor((e) => e.some((x) => x.name === 'member_removed') && e.some((x) => x.name === 'client_event'), 8000, 'the webhooks');
  const failed = (scheme) => new RegExp(`error posting channel_occupied event: Post "${scheme}://xxxxx@127\\.0\\.0\\.1:\\d+/hooks": `, 'g');
  await wait(() => server.stderr.match(failed('http'))?.length >= 2 && failed('https').test(server.stderr), 8000, 'the failed posts');
}

const RUNS = [
  ['-v=0', ['-v=0']],
  ['-v=10 -vmodule=*=10 -alsologtostderr', ['-v=10', '-vmodule=*=10,webhooks=10', '-alsologtostderr']],
];

for (const [label, args] of RUNS) {
  test(`no secret in any log, ${label}`, async (t) => {
    const tls = makeCertificate();
    const impostor = makeCertificate();
    const hooks = receiver({ key: 'main-key', secret: SECRET });
    const bad = receiver({ key: 'other-key', secret: OTHER_SECRET, tls: { cert: impostor.cert, key: impostor.key } });
    await Promise.all([hooks.ready, bad.ready]);
    const refuser = await refusingPort();
    const refused = refuser.port;
    const server = await start({
      args, env: { TARVIC_MAIN_SECRET: SECRET },
      tls: { cert: tls.cert, key: tls.key },
      apps: [
        { name: 'main', app_id: 'main', key: 'main-key', secret: '${TARVIC_MAIN_SECRET}', enabled: true, user_events: true, webhooks: { enabled: true, url: withUserinfo(hooks.url, 'slashed') } },
        { name: 'other', app_id: 'other', key: 'other-key', secret: OTHER_SECRET, enabled: true, webhooks: { enabled: true, url: withUserinfo(bad.url) } },
        { name: 'refused', app_id: 'refused', key: 'refused-key', secret: OTHER_SECRET, enabled: true, webhooks: { enabled: true, url: withUserinfo(`http://127.0.0.1:${refused}/hooks`) } },
        { name: 'token', app_id: 'token', key: 'token-key', secret: OTHER_SECRET, enabled: true, webhooks: { enabled: true, url: withUserinfo(`http://127.0.0.1:${refused}/hooks`, 'token') } },
        { name: 'off', app_id: 'off', key: 'off-key', secret: OFF_SECRET, enabled: false },
      ],
    });
    t.after(async () => {
      await server.stop();
      await Promise.all([hooks.close(), bad.close()]);
      refuser.close();
    });

    await drive(server, { tls, hooks });
    assert.ok(hooks.hooks.length >= 5 && hooks.hooks.every((h) => h.valid), 'webhooks signed with the secret');
    // The password's "/" was read as part of it: the posts came here, with it.
    const basic = `Basic ${Buffer.from(USERINFO.slashed.basic).toString('base64')}`;
    assert.ok(hooks.hooks.every((h) => h.headers.authorization === basic), hooks.hooks[0].headers.authorization);
    await stopAndFlush(server);

    const texts = everything(server);
    assertClean(texts, forbidden(tls.key));
    // The paths were taken and logged.
    const all = Object.values(texts).join('\n');
    const expected = [
      /\] Not authorized$/m, /\] Invalid auth_key$/m, /\] Timestamp expired: /m, /\] body_md5 does not match the request body$/m,
      /\] body_md5 is required for a request with a body$/m, /Subscribing \d+\.\d+ to Channel private-room/, /Subscribing \d+\.\d+ to Channel presence-hall/,
      /Triggering client_event event/, /Triggering member_removed event/, /http: TLS handshake error from /,
      /error posting channel_occupied event: Post "https:\/\/xxxxx@/,
    ];
    if (args.includes('-v=10')) expected.push(/\] map\[Content-Type:\[application\/json\] .*X-Pusher-Signature:\[[0-9a-f]{64}\]\]$/m, /\] \{"time_ms":\d+,"events":\[\{"name":"client_event"/);
    for (const re of expected) assert.match(all, re);
    assert.ok(Object.keys(texts).some((n) => n.includes('.log.INFO.')), 'an INFO log file');
  });
}

test('a webhook URL that does not parse keeps its userinfo out of the log', async (t) => {
  const server = await start({
    apps: [{ name: 'a', app_id: '1', key: 'k', secret: SECRET, enabled: true, webhooks: { enabled: true, url: withUserinfo('http://127.0.0.1:1/a b') } }],
  });
  t.after(() => server.stop());
  const s = await open(server.port, 'k');
  subscribe(s, 'news');
  await expectEvent(s, 'pusher_internal:subscription_succeeded');
  await wait(() => /Error creating request: /.test(server.stderr), 5000, 'the refused URL');
  s.destroy();
  assertClean({ stderr: server.stderr }, [USER, PASSWORD]);
  assert.match(server.stderr, /Error creating request: parse "http:\/\/xxxxx@127\.0\.0\.1:1\/a b": /);
});

test('configuration errors never quote a secret', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const app = '  - name: a\n    app_id: "1"\n    key: k\n';
  const cases = [
    `${app}    secret ${SECRET}\n`,          // the colon forgotten
    `${app}    secret:\n    ${SECRET}\n`,     // the value a line too low
    `${app}    secret: ${SECRET}\n    enabled: maybe\n`,
    `${app}    secret: !!int ${SECRET}\n`,
    `${app}    secret: "${SECRET}\n`,
  ];
  const leaks = [];
  for (const [i, apps] of cases.entries()) {
    const file = path.join(dir, `${i}.yml`);
    fs.writeFileSync(file, `host: 127.0.0.1:0\napps:\n${apps}`);
    const r = await run(['-config', file, '-logtostderr']);
    assert.equal(r.code, 1, r.stderr);
    if (r.stderr.includes(SECRET.slice(0, 7)) || r.stdout.includes(SECRET.slice(0, 7))) leaks.push(r.stderr.trim().split('\n').slice(-1)[0]);
  }
  assert.deepEqual(leaks, []);
});

test('applications that cannot be served are refused at start, naming the entry and the key, never a value', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Never posted to: the start is refused.
  const port = 6001;
  const app = (fields) => ({ enabled: true, user_events: true, ...fields });
  const [before, after] = [PASSWORD.slice(0, 9), PASSWORD.slice(10)];
  const misread = { enabled: true, url: `http://${USER}:${before}/${after}@127.0.0.1:${port}/hooks` };
  const misreadLine = (entry) => `${entry}: webhooks.url "http://xxxxx@127.0.0.1:${port}/hooks" would be read with part of its `
    + 'userinfo as the host: write "/", "?" and "#" of a user name or password as %2F, %3F and %23, and an "@" after the host as %40';
  const cases = [
    {
      what: 'a secret from a variable that is unset',
      apps: [app({ name: 'shop', app_id: 'shop-id-4f1', key: 'shop-key-9b2', secret: '${TARVIC_UNSET_SHOP_SECRET}' })],
      lines: ['application "shop" (entry 1 of apps): secret is empty'],
    },
    {
      what: 'an enabled entry without a name, app_id or key',
      apps: [app({ name: 'a', app_id: 'a-id-2c8', key: 'a-key-7e3', secret: SECRET }), app({ secret: OTHER_SECRET })],
      lines: ['entry 2 of apps: app_id is empty', 'entry 2 of apps: key is empty'],
    },
    {
      what: 'a repeated app_id, and a disabled entry shadowing a key',
      apps: [
        app({ name: 'a', app_id: 'dup-id-5d0', key: 'a-key-7e3', secret: SECRET }),
        { name: 'old', app_id: 'old-id-1a6', key: 'dup-key-8c4', secret: OFF_SECRET, enabled: false },
        app({ name: 'b', app_id: 'dup-id-5d0', key: 'dup-key-8c4', secret: OTHER_SECRET }),
      ],
      lines: [
        'application "b" (entry 3 of apps): the same app_id as application "a" (entry 1 of apps)',
        'application "b" (entry 3 of apps): the same key as application "old" (entry 2 of apps)',
      ],
    },
    {
      what: 'a password holding "/", on a disabled entry too',
      apps: [
        app({ name: 'hooked', app_id: 'h-id-3b9', key: 'h-key-6f2', secret: SECRET, webhooks: misread }),
        { name: 'off', app_id: 'off-id-0e5', key: 'off-key-4a7', secret: OFF_SECRET, enabled: false, webhooks: { ...misread, enabled: false } },
      ],
      lines: [misreadLine('application "hooked" (entry 1 of apps)'), misreadLine('application "off" (entry 2 of apps)')],
    },
  ];
  for (const c of cases) {
    const file = path.join(dir, 'refused.yml');
    fs.writeFileSync(file, `host: 127.0.0.1:0\napps:\n${yamlApps(c.apps)}\n`);
    const r = await run(['-config', file, '-logtostderr'], { env: { TARVIC_UNSET_SHOP_SECRET: undefined } });
    assert.equal(r.code, 1, `${c.what}: ${r.stderr}`);
    const lines = r.stderr.trimEnd().split('\n');
    const header = lines.findIndex((l) => /^E\d{4} .*\] config: invalid applications:$/.test(l));
    assert.ok(header >= 0, `${c.what}: ${r.stderr}`);
    assert.deepEqual(lines.slice(header + 1), c.lines.map((l) => `  ${l}`), c.what);
    const values = c.apps.flatMap((a) => [a.app_id, a.key]).filter(Boolean);
    assertClean({ stderr: r.stderr, stdout: r.stdout }, [SECRET, OTHER_SECRET, OFF_SECRET, USER, before, after, ...values]);
  }
});
