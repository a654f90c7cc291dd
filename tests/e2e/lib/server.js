'use strict';
// Starts the real server binary on loopback ports it chooses itself, with a
// temporary configuration, and stops it again. Every wait has a deadline.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const BIN = process.env.TARVIC_BIN;
if (!BIN) throw new Error('TARVIC_BIN must name the server binary');

function tempDir(prefix = 'tarvic-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A loopback port where nothing listens, held for as long as the returned
// socket stays open (close() releases it): the local port of a connected
// socket. No listener can take it meanwhile, so a connection to it is
// refused, unlike a port that was merely free a moment ago.
async function refusingPort() {
  const srv = net.createServer();
  const accepted = new Promise((resolve) => srv.once('connection', resolve));
  await new Promise((resolve, reject) => { srv.once('error', reject); srv.listen(0, '127.0.0.1', resolve); });
  const client = net.connect({ port: srv.address().port, host: '127.0.0.1' });
  await new Promise((resolve, reject) => { client.once('connect', resolve); client.once('error', reject); });
  const peer = await accepted;
  // Stops listening at once; its callback would wait for `peer` to close.
  srv.close();
  return { port: client.localPort, close() { client.destroy(); peer.destroy(); } };
}

// The listeners of a -port_file: {http, https, metrics} -> port, for the
// lines there are.
function readPortFile(file) {
  const ports = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (!line) continue;
    const m = /^(\w+) (.*):(\d+)$/.exec(line);
    if (!m) throw new Error(`malformed line in ${file}: ${JSON.stringify(line)}`);
    ports[m[1]] = Number(m[3]);
  }
  return ports;
}

function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Runs the binary to its end; resolves {code, signal, stdout, stderr}.
function run(args, { cwd, env, timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`timed out: ${args.join(' ')}\n${stderr}`)); }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

// The demo application most tests use.
const DEMO_APP = { name: 'demo', app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true, user_events: true };

// The `apps` entries as YAML lines (a name is always written, empty when absent).
function yamlApps(apps) {
  return apps.map((a) => {
    const lines = [`  - name: ${JSON.stringify(a.name ?? '')}`];
    for (const k of ['app_id', 'key', 'secret']) if (a[k] !== undefined) lines.push(`    ${k}: ${JSON.stringify(a[k])}`);
    for (const k of ['enabled', 'only_ssl', 'user_events', 'watchlist_events']) if (a[k] !== undefined) lines.push(`    ${k}: ${a[k]}`);
    for (const k of ['subscription_count', 'server_pings', 'activity_timeout_seconds', 'pong_timeout_seconds']) {
      if (a[k] !== undefined) lines.push(`    ${k}: ${a[k]}`);
    }
    if (a.webhooks) lines.push('    webhooks:', `      enabled: ${a.webhooks.enabled}`, `      url: ${JSON.stringify(a.webhooks.url)}`);
    for (const k of ['batch', 'retry', 'delay_removals']) if (a.webhooks?.[k] !== undefined) lines.push(`      ${k}: ${a.webhooks[k]}`);
    if (a.limits) lines.push('    limits:', ...Object.entries(a.limits).map(([k, v]) => `      ${k}: ${v}`));
    return lines.join('\n');
  }).join('\n');
}

// Starts a server and waits until it serves. Every listener binds port 0 and
// the server reports the ports it got (-port_file); server.port, tlsPort and
// metricsPort are those, server.listeners the kinds the server reported.
// opts: apps, extra (more YAML at the top level), tls ({cert, key}), metrics
// (true: the metrics listener), args, env, port (a fixed plain HTTP port,
// e.g. to start again where a killed server was), host (the whole `host`
// setting instead).
async function start(opts = {}) {
  const dir = tempDir();
  const apps = opts.apps ?? [DEMO_APP];
  let yaml = `host: ${JSON.stringify(opts.host ?? `127.0.0.1:${opts.port ?? 0}`)}\nworkers: ${opts.workers ?? 2}\n`;
  if (opts.tls) {
    yaml += `ssl:\n  enabled: true\n  host: 127.0.0.1:0\n  cert_file: ${opts.tls.cert}\n  key_file: ${opts.tls.key}\n`;
  }
  if (opts.metrics) yaml += 'metrics:\n  host: 127.0.0.1:0\n';
  if (opts.extra) yaml += opts.extra + '\n';
  yaml += apps.length ? `apps:\n${yamlApps(apps)}\n` : '';
  const configPath = path.join(dir, 'config.yml');
  fs.writeFileSync(configPath, yaml);
  const logDir = path.join(dir, 'logs');
  fs.mkdirSync(logDir);
  const portFile = path.join(dir, 'ports');
  const args = ['-config', configPath, '-log_dir', logDir, '-port_file', portFile, ...(opts.args ?? [])];
  // With `nofile` the server runs under that open-file limit; `through`, a
  // command that execs it (such as ['taskset', '-c', '0']).
  const [cmd, argv] = opts.nofile
    ? ['/bin/sh', ['-c', `ulimit -n ${opts.nofile} && exec "$0" "$@"`, BIN, ...args]]
    : opts.through ? [opts.through[0], [...opts.through.slice(1), BIN, ...args]] : [BIN, args];
  const child = spawn(cmd, argv, { env: { ...process.env, ...opts.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  // pid: the server's own (the shell that sets `nofile`, and `through`, exec it).
  const server = { child, pid: child.pid, dir, logDir, configPath, portFile, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { server.stdout += d; });
  child.stderr.on('data', (d) => { server.stderr += d; });
  server.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  let gone = false;
  server.exited.then(() => { gone = true; });

  // The file appears, whole, once every listener is bound and the server
  // runs. A sanitized build on a busy machine may take a while to get there.
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(portFile)) {
    if (gone) throw new Error(`server exited at start:\n${server.stderr}`);
    if (Date.now() > deadline) { child.kill('SIGKILL'); throw new Error(`server reported no ports:\n${server.stderr}`); }
    await new Promise((r) => setTimeout(r, 20));
  }
  const ports = readPortFile(portFile);
  server.listeners = Object.keys(ports);
  server.port = ports.http;
  server.tlsPort = ports.https;
  server.metricsPort = ports.metrics;

  server.stop = async () => {
    if (!gone) child.kill('SIGKILL');
    await server.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return server;
}

// Sends raw bytes and collects everything the server answers until it
// closes the connection or `idleMs` pass without data after its first
// bytes; until those come, it waits `firstMs`, so that a busy machine
// answering late is not taken for a server that said nothing. The bytes go
// out a piece per turn of the event loop, and stop once an answer has
// begun, as a client sends a body the server may refuse early: a server
// that answers and then closes with the rest unread resets the connection,
// and a client still sending in the same turn would lose the answer to that
// reset.
const PIECE = 64 * 1024;
function rawExchange(port, bytes, { idleMs = 300, firstMs = 15000, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host });
    const out = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
    const chunks = [];
    let timer, sent = 0;
    const finish = (closed) => { clearTimeout(timer); s.destroy(); resolve({ data: Buffer.concat(chunks).toString('latin1'), closed }); };
    const arm = (ms) => { clearTimeout(timer); timer = setTimeout(() => finish(false), ms); };
    const more = () => {
      if (chunks.length || s.destroyed || sent >= out.length) return;
      const piece = out.subarray(sent, sent + PIECE);
      sent += piece.length;
      arm(Math.max(idleMs, firstMs));
      s.write(piece, () => setImmediate(more));
    };
    s.on('connect', () => { arm(Math.max(idleMs, firstMs)); more(); });
    s.on('data', (d) => { chunks.push(d); arm(idleMs); });
    s.on('end', () => finish(true));
    s.on('error', (e) => (chunks.length ? finish(true) : reject(e)));
  });
}

module.exports = { BIN, DEMO_APP, tempDir, refusingPort, readPortFile, canConnect, run, start, rawExchange, yamlApps };
