'use strict';
// Start-up as a user sees it: options, banner, exit statuses, configuration
// failures and listener failures, against the real binary.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const { run, start, tempDir } = require('./lib/server');

const BANNER_START = '\x1b[31m';

function writeConfig(dir, text, name = 'config.yml') {
  const p = path.join(dir, name);
  fs.writeFileSync(p, text);
  return p;
}

test('options: help, unknown options and bad values never start the server', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    { args: ['-h'], code: 0, err: /Usage of tarvic:/ },
    { args: ['--help'], code: 0, err: /-config string/ },
    { args: ['-nosuch'], code: 2, err: /flag provided but not defined: -nosuch/ },
    { args: ['-v', 'x'], code: 2, err: /invalid value "x" for flag -v/ },
    { args: ['-stderrthreshold=LOUD'], code: 2, err: /invalid value "LOUD" for flag -stderrthreshold/ },
    { args: ['-vmodule=file=-1'], code: 2, err: /-vmodule/ },
    { args: ['-log_backtrace_at=nodot:3'], code: 2, err: /-log_backtrace_at/ },
    { args: ['-logtostderr=maybe'], code: 2, err: /-logtostderr/ },
    { args: ['-config'], code: 2, err: /flag needs an argument: -config/ },
  ];
  for (const c of cases) {
    const r = await run(c.args, { cwd: dir });
    assert.equal(r.code, c.code, `${c.args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, c.err, c.args.join(' '));
    assert.equal(r.stdout, '', `no banner for ${c.args.join(' ')}`);
  }
});

test('-version prints the version and build; -new-app prints an entry that serves as written', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const version = await run(['-version'], { cwd: dir });
  assert.equal(version.code, 0, version.stderr);
  assert.match(version.stdout, /^tarvic \d+\.\d+\.\d+\+\d{14}\.git\.\w+\n$/);
  assert.deepEqual(fs.readdirSync(dir), [], 'no log files');

  const [first, second] = [await run(['-new-app', 'Shop "east"'], { cwd: dir }), await run(['-new-app', 'x'], { cwd: dir })];
  assert.equal(first.code, 0, first.stderr);
  const m = /^ {2}- name: "Shop \\"east\\""\n {4}app_id: "(\d{7})"\n {4}key: "([0-9a-f]{20})"\n {4}secret: "([0-9a-f]{64})"\n {4}enabled: true\n$/.exec(first.stdout);
  assert.ok(m, first.stdout);
  const other = /key: "([0-9a-f]{20})"\n {4}secret: "([0-9a-f]{64})"/.exec(second.stdout);
  assert.notEqual(other[1], m[2], 'a fresh key each time');
  assert.notEqual(other[2], m[3], 'a fresh secret each time');

  // Pasted under apps, it is an application that answers a signed publish.
  const server = await start({ apps: [], extra: `apps:\n${first.stdout}` });
  t.after(() => server.stop());
  const PusherServer = require('pusher');
  const api = new PusherServer({ appId: m[1], key: m[2], secret: m[3], host: '127.0.0.1', port: server.port, useTLS: false });
  const res = await api.trigger('ch', 'ev', { a: 1 });
  assert.equal(res.status, 200);
});

test('configuration failures: ERROR on standard error, exit status 1, no listener', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const cases = [
    { args: ['-config', path.join(dir, 'missing.yml')], err: new RegExp(`^E\\d{4} .*\\] open ${dir}/missing.yml: no such file or directory$`, 'm') },
    { args: ['-config', writeConfig(dir, `host: 127.0.0.1:0\nprofilling: true\n`, 'typo.yml')], err: /yaml: unmarshal errors:\n {2}line 2: field profilling not found in type config\.File/ },
    { args: ['-config', writeConfig(dir, `host: a\nhost: b\n`, 'twice.yml')], err: /line 2: field host already set in type config\.File/ },
    { args: ['-config', writeConfig(dir, `host: [1\n`, 'syntax.yml')], err: /yaml: line \d+: / },
    { args: ['-config', writeConfig(dir, `workers: 010\n`, 'int.yml')], err: /cannot unmarshal !!int `010` into int/ },
    { args: ['-config', writeConfig(dir, `webhook_ca_file: ${dir}/nope.pem\n`, 'ca.yml')], err: /open .*nope\.pem: no such file or directory/ },
    // The system would take a port past 65535 modulo 2^16: 99999 would listen on 34463.
    { args: ['-config', writeConfig(dir, `host: 127.0.0.1:99999\n`, 'port.yml')], err: /^ {2}host: port 99999 is out of range \(1 to 65535, or 0 for any free port\)$/m },
    { args: ['-config', writeConfig(dir, `host: 127.0.0.1:0\nmetrics:\n  host: ":65536"\n`, 'metrics-port.yml')], err: /^ {2}metrics\.host: port 65536 is out of range/m },
    { args: ['-config', writeConfig(dir, `host: 127.0.0.1:0\nssl:\n  enabled: true\n  host: "[::1]:100000"\n`, 'tls-port.yml')], err: /^ {2}ssl\.host: port 100000 is out of range/m },
  ];
  for (const c of cases) {
    const r = await run([...c.args, '-log_dir', dir], { cwd: dir });
    assert.equal(r.code, 1, `${c.args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, c.err);
    assert.ok(r.stdout.startsWith(BANNER_START), 'the banner comes before the configuration is read');
  }
  // Without -config the file config.yml of the working directory is read.
  const r = await run(['-log_dir', dir], { cwd: dir });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /open config\.yml: no such file or directory/);
});

test('-check_config reads and checks the file as the start does, binds nothing, and lists every problem', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A port held here: a check that bound it would fail.
  const held = net.createServer();
  await new Promise((resolve) => held.listen(0, '127.0.0.1', resolve));
  t.after(() => held.close());
  const good = writeConfig(dir, `host: 127.0.0.1:${held.address().port}\napps:\n  - name: shop\n    app_id: "1"\n    key: k\n    secret: \${SHOP_SECRET}\n    enabled: true\n`, 'good.yml');
  const ok = await run(['-config', good, '-check_config'], { cwd: dir, env: { SHOP_SECRET: 's3cret' } });
  assert.equal(ok.code, 0, ok.stderr);
  assert.equal(ok.stdout, `${good}: the configuration is valid\n`);
  assert.equal(ok.stderr, '');
  assert.deepEqual(fs.readdirSync(dir).sort(), ['good.yml'], 'no log files');

  // The same file without its secret in the environment, and more wrong with it.
  fs.appendFileSync(good, 'workers: 0\nmetrics:\n  host: 127.0.0.1:99999\ncluster:\n  redis_url: "http://redis"\n');
  const bad = await run(['-config', good, '-check_config'], { cwd: dir, env: { SHOP_SECRET: '' } });
  assert.equal(bad.code, 1);
  assert.equal(bad.stdout, '');
  assert.equal(bad.stderr, [
    'config: invalid applications:',
    '  application "shop" (entry 1 of apps): secret is empty',
    'config: invalid settings:',
    '  metrics.host: port 99999 is out of range (1 to 65535, or 0 for any free port)',
    '  cluster.redis_url is not a redis://[:password@]host:port[/db] URL',
    '',
  ].join('\n'));
  // A file that does not decode lists every problem of the document.
  const typos = writeConfig(dir, 'hots: x\nworkers: many\n', 'typos.yml');
  const undecoded = await run(['-config', typos, '-check_config'], { cwd: dir });
  assert.equal(undecoded.code, 1);
  assert.match(undecoded.stderr, /^yaml: unmarshal errors:\n {2}line 1: field hots not found in type config\.File\n {2}line 2: cannot unmarshal !!str `many` into int\n$/);
});

test('workers 0 takes the CPUs the process may run on', async (t) => {
  const server = await start({ workers: 0, through: ['taskset', '-c', '0'] });
  t.after(() => server.stop());
  const deadline = Date.now() + 10000;
  while (!server.stdout.includes('Serving')) {
    assert.ok(Date.now() < deadline, `no serving line: ${server.stdout}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.match(server.stdout, /^Serving 1 application with 1 worker$/m);
});

test('banner: six writes of red picture, green welcome and version, yellow credit', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = await run(['-config', path.join(dir, 'none.yml'), '-log_dir', dir], { cwd: dir });
  const out = r.stdout;
  assert.ok(out.startsWith('\x1b[31m'));
  const lines = out.split('\n');
  const reset = lines.indexOf('\x1b[0m');
  assert.ok(reset > 2, 'the picture spans several lines, then the reset with its own line feed');
  assert.match(lines[reset + 1], /^\x1b\[32mWelcome to Tarvic.*\x1b\[0m$/);
  assert.match(lines[reset + 2], /^\x1b\[32mVersion [^+]+\+[^.]+\.git\.\S+\x1b\[0m$/);
  assert.match(lines[reset + 3], /^\x1b\[33m.+\x1b\[0m$/);
  assert.equal(lines[reset + 4], '');
  assert.equal(lines.length, reset + 5);
});

test('an impossible log directory exits with status 2 before the banner', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = await run(['-log_dir', path.join(dir, 'no', 'such'), '-config', path.join(dir, 'c.yml')], {
    cwd: dir, env: { TMPDIR: path.join(dir, 'missing-tmp') },
  });
  assert.equal(r.code, 2, r.stderr);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /log/);
});

test('a listener that cannot start ends the start: one line, exit status 255', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // The port is taken.
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  t.after(() => blocker.close());
  const taken = blocker.address().port;
  let r = await run(['-config', writeConfig(dir, `host: 127.0.0.1:${taken}\n`, 'taken.yml'), '-log_dir', dir]);
  assert.equal(r.code, 255, r.stderr);
  assert.match(r.stderr, new RegExp(`^E\\d{4} [^\\n]*\\] listen tcp 127\\.0\\.0\\.1:${taken}: address already in use\\n$`));
  assert.doesNotMatch(r.stdout, /Listening on/, 'nothing claims to listen');

  // HTTPS with a missing certificate ends the process, the HTTP listener too.
  r = await run(['-config', writeConfig(dir,
    `host: 127.0.0.1:0\nssl:\n  enabled: true\n  host: 127.0.0.1:0\n  cert_file: ${dir}/none.pem\n  key_file: ${dir}/none.key\n`,
    'nocert.yml'), '-log_dir', dir]);
  assert.equal(r.code, 255, r.stderr);
  assert.match(r.stderr, /^E[^\n]*none\.pem: no such file or directory\n$/);

  // Both listeners on one address: the second cannot bind. (Should another
  // process take the port first, the first listener fails the same way.)
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => { const p = probe.address().port; probe.close(() => resolve(p)); });
  });
  r = await run(['-config', writeConfig(dir,
    `host: 127.0.0.1:${port}\nssl:\n  enabled: true\n  host: 127.0.0.1:${port}\n  cert_file: ${certs().cert}\n  key_file: ${certs().key}\n`,
    'same.yml'), '-log_dir', dir]);
  assert.equal(r.code, 255, r.stderr);
  assert.match(r.stderr, /^E[^\n]*listen tcp 127\.0\.0\.1:\d+: address already in use\n$/);
});

// Resolves once `check(text)` holds for the server's standard output.
async function stdoutWhere(server, check) {
  const deadline = Date.now() + 10000;
  while (!check(server.stdout)) {
    if (Date.now() > deadline) throw new Error(`standard output so far:\n${server.stdout}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('the start says where each listener is, and what it serves', async (t) => {
  const tls = certs();
  const server = await start({ tls: { cert: tls.cert, key: tls.key }, metrics: true, workers: 3,
    apps: [{ name: 'a', app_id: '1', key: 'k1', secret: 's1', enabled: true }, { name: 'b', app_id: '2', key: 'k2', secret: 's2' }] });
  t.after(() => server.stop());
  await stdoutWhere(server, (out) => out.includes('Serving'));
  const lines = server.stdout.split('\n');
  const after = lines.slice(lines.findIndex((l) => l.startsWith('\x1b[33m')) + 1);
  assert.deepEqual(after, [
    `Listening on http://127.0.0.1:${server.port}`,
    `Listening on https://127.0.0.1:${server.tlsPort}`,
    `Metrics on http://127.0.0.1:${server.metricsPort}/metrics`,
    `Debug console on http://127.0.0.1:${server.metricsPort}/console`,
    'Serving 2 applications with 3 workers',
    '',
  ]);

  // A host without an address is every interface, and the line says so.
  const every = await start({ host: ':0', workers: 1 });
  t.after(() => every.stop());
  await stdoutWhere(every, (out) => out.includes('Serving'));
  assert.match(every.stdout, /^Listening on http:\/\/(\[::\]|0\.0\.0\.0):\d+ \(all interfaces\)$/m);
  assert.match(every.stdout, /^Serving 1 application with 1 worker$/m);
});

test('ssl.enabled false starts only the HTTP listener, whatever the other keys say', async (t) => {
  const server = await start({ extra: 'ssl:\n  enabled: false\n  host: 127.0.0.1:0\n  cert_file: /nonexistent' });
  t.after(() => server.stop());
  assert.deepEqual(server.listeners, ['http']);
});

// Resolves the status of GET `p` on `port`, over TLS with `ca`.
function status(port, p, ca) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port, path: p, ...(ca && { ca: fs.readFileSync(ca) }) };
    (ca ? https : http).get(options, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
}

test('-port_file: one line per listener, each the address it is bound to', async (t) => {
  const tls = certs();
  const server = await start({ tls: { cert: tls.cert, key: tls.key }, metrics: true });
  t.after(() => server.stop());
  const lines = fs.readFileSync(server.portFile, 'utf8').split('\n');
  assert.deepEqual(lines.map((l) => l.replace(/:\d+$/, ':N')), ['http 127.0.0.1:N', 'https 127.0.0.1:N', 'metrics 127.0.0.1:N', '']);
  assert.equal(new Set([server.port, server.tlsPort, server.metricsPort]).size, 3);
  assert.ok(!fs.existsSync(`${server.portFile}.tmp`), 'the temporary file is renamed');
  // Each port is the listener it is named for.
  assert.equal(await status(server.port, '/nothing'), 404);
  assert.equal(await status(server.tlsPort, '/nothing', tls.ca), 404);
  assert.equal(await status(server.metricsPort, '/ready'), 200);
});

test('a -port_file that cannot be written is FATAL', async (t) => {
  const dir = tempDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = await run(['-config', writeConfig(dir, 'host: 127.0.0.1:0\n'), '-log_dir', dir,
    '-port_file', path.join(dir, 'no', 'such', 'ports')]);
  assert.equal(r.code, 255, r.stderr);
  assert.match(r.stderr, /^F.*-port_file: write .*no\/such\/ports\.tmp: No such file or directory/m);
});

let made;
function certs() {
  if (!made) made = require('./lib/tls').makeCertificate();
  return made;
}
