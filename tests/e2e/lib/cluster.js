'use strict';
// A cluster on loopback for end-to-end tests: a redis-server of the test's
// own (killed, paused, restarted on the same port and stopped by its pid),
// relays that cut one node off from it, Tarvic nodes started by
// lib/server.js with the same applications and a `cluster` section, one
// webhook receiver shared by every node, WebSocket clients (`ws`) that
// record what they receive, and an nginx in front of the nodes.
// Every wait has a deadline; every process started here is stopped by the
// test that started it.

const test = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const WebSocket = require('ws');
const PusherServer = require('pusher');
const { start, tempDir, canConnect, DEMO_APP } = require('./server');
const { sign, pusherJs } = require('./clients');
const { receiver } = require('./webhooks');
const { authEndpoint } = require('./auth');

const REDIS_BIN = '/usr/bin/redis-server';
const NGINX_BIN = '/usr/sbin/nginx';
// A reason to skip, or false: for `test(name, { skip }, ...)`.
const redisMissing = fs.existsSync(REDIS_BIN) ? false : `${REDIS_BIN} is not installed (scripts/setup installs it)`;
const nginxMissing = fs.existsSync(NGINX_BIN) ? false : `${NGINX_BIN} is not installed (scripts/setup installs it)`;

// The settings every cluster here runs with: a node that stops beating is
// taken out after 3 s.
const HEARTBEAT_SECONDS = 1;
const NODE_TIMEOUT_SECONDS = 3;
// The bound of waiting for a killed node's state to go: the timeout and a
// heartbeat, with room for a busy machine.
const TAKEOVER_MS = 15000;
// How long to keep watching for a duplicate, or for a message that must not
// come, once the expected ones (or a sentinel behind them) have arrived.
const SETTLE_MS = 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` (sync or async) until it returns a truthy value, which it
// resolves; past `ms` it fails with `what` and the last value seen.
async function eventually(check, { ms = 10000, every = 50, what = 'a condition' } = {}) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      const shown = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${ms} ms waiting for ${what}; last: ${shown}`);
    }
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// True when a Redis server answers PING on `port` (or asks for a password).
function redisPing(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    const done = (v) => { s.destroy(); resolve(v); };
    s.setTimeout(2000, () => done(false));
    s.once('connect', () => s.write('PING\r\n'));
    s.on('data', (d) => { got += d; if (got.includes('\r\n')) done(got.startsWith('+PONG') || got.startsWith('-NOAUTH')); });
    s.once('error', () => done(false));
  });
}

// A redis-server on a loopback port of its own, with nothing on disk;
// `args` go to it as well (such as ['--requirepass', 'secret']).
class Redis {
  constructor({ args = [] } = {}) {
    this.args = args;
    this.dir = tempDir('tarvic-redis-');
    this.log = '';
    this.child = undefined;
  }

  async start() {
    for (let attempt = 0; ; attempt++) {
      this.port = await freePort();
      if (await this.spawn()) return this;
      // Someone else took the port between the probe and the bind.
      if (attempt === 4) throw new Error(`redis-server did not start:\n${this.log}`);
    }
  }

  // Starts the server on this.port; resolves true once it answers, false
  // when it exited first.
  async spawn() {
    const args = ['--port', String(this.port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--daemonize', 'no', '--dir', this.dir, ...this.args];
    const child = spawn(REDIS_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    child.stdout.on('data', (d) => { this.log += d; });
    child.stderr.on('data', (d) => { this.log += d; });
    child.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    let gone = false;
    child.exited.then(() => { gone = true; });
    const deadline = Date.now() + 10000;
    while (!(await redisPing(this.port))) {
      if (gone) return false;
      if (Date.now() > deadline) { child.kill('SIGKILL'); throw new Error(`redis-server did not answer:\n${this.log}`); }
      await sleep(20);
    }
    return true;
  }

  get url() { return `redis://127.0.0.1:${this.port}`; }

  // SIGKILL: the connections of the nodes are reset, nothing is saved.
  async kill() {
    const child = this.child;
    if (!child) return;
    this.child = undefined;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await child.exited;
  }

  // SIGSTOP: the connections stay open and nothing is answered, until resume().
  pause() { this.child.kill('SIGSTOP'); }
  resume() { this.child.kill('SIGCONT'); }

  // Again on the same port, empty.
  async restart() {
    await this.kill();
    if (!(await this.spawn())) throw new Error(`redis-server did not start again on ${this.port}:\n${this.log}`);
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A TCP relay between one node and Redis, to cut that node off alone:
// cut() drops its connections and refuses new ones (accepted and closed at
// once) until restore().
class Relay {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.cutOff = false;
    this.pairs = new Set();
    this.server = net.createServer((client) => {
      if (this.cutOff) { client.destroy(); return; }
      const upstream = net.connect({ port: this.targetPort, host: '127.0.0.1' });
      const pair = [client, upstream];
      this.pairs.add(pair);
      const end = () => { client.destroy(); upstream.destroy(); this.pairs.delete(pair); };
      client.on('error', end).on('close', end);
      upstream.on('error', end).on('close', end);
      client.pipe(upstream);
      upstream.pipe(client);
    });
  }

  async start() {
    await new Promise((resolve, reject) => { this.server.once('error', reject); this.server.listen(0, '127.0.0.1', resolve); });
    this.port = this.server.address().port;
    return this;
  }

  get url() { return `redis://127.0.0.1:${this.port}`; }

  cut() {
    this.cutOff = true;
    for (const [a, b] of this.pairs) { a.destroy(); b.destroy(); }
    this.pairs.clear();
  }

  restore() { this.cutOff = false; }

  stop() {
    this.cut();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

function clusterYaml({ redisUrl, nodeId, heartbeat = HEARTBEAT_SECONDS, timeout = NODE_TIMEOUT_SECONDS }) {
  return [
    'cluster:',
    `  redis_url: ${JSON.stringify(redisUrl)}`,
    `  node_id: ${JSON.stringify(nodeId)}`,
    `  heartbeat_seconds: ${heartbeat}`,
    `  node_timeout_seconds: ${timeout}`,
  ].join('\n');
}

function get(port, p) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.setTimeout(5000, () => req.destroy(new Error(`no answer to GET ${p}`)));
    req.on('error', reject);
  });
}

// The value of a cluster metric of node `id` in a /metrics text, or undefined.
function clusterMetric(text, name, id) {
  const m = new RegExp(`^${name}\\{node="${id}"\\} (\\d+)$`, 'm').exec(text);
  return m ? Number(m[1]) : undefined;
}

// A second application on every node, without webhooks: what happens in
// one application stays there.
const OTHER_APP = { name: 'other', app_id: '2', key: 'other-key', secret: 'other-secret', enabled: true, user_events: true };

// The clusters of the running test, whose logs go with its failure.
const running = new Set();

// One node: a server of lib/server.js with the cluster's settings.
async function startNode(id, { redisUrl, app, heartbeat, timeout }) {
  const server = await start({
    apps: [app, OTHER_APP],
    metrics: true,
    extra: clusterYaml({ redisUrl, nodeId: id, heartbeat, timeout }),
    // Every line on standard error, kept in server.stderr.
    args: ['-logtostderr'],
  });
  const node = server;
  node.id = id;
  // The pusher server SDK on this node, for `app` or another application.
  node.apiOf = (x) => new PusherServer({ appId: x.app_id, key: x.key, secret: x.secret, host: '127.0.0.1', port: server.port, useTLS: false });
  node.api = node.apiOf(app);
  node.metrics = async () => (await get(server.metricsPort, '/metrics')).body;
  node.metric = async (name) => clusterMetric(await node.metrics(), name, id);
  node.clusterUp = () => node.metric('tarvic_cluster_up');
  // A parsed answer of a query of the events API.
  node.query = async (p, params = {}) => {
    const res = await node.api.get({ path: p, params });
    return res.json();
  };
  node.alive = () => node.child.exitCode === null && node.child.signalCode === null;
  node.sigkill = async () => { node.child.kill('SIGKILL'); return node.exited; };
  node.sigterm = async () => { node.child.kill('SIGTERM'); return node.exited; };
  return node;
}

// Starts Redis, a webhook receiver and the nodes `ids`, and waits until
// every node reports itself connected to the cluster. The nodes of
// `relayed` reach Redis through a Relay of their own (cluster.relays[id]);
// `heartbeat` and `timeout` are the cluster's seconds. Everything is
// stopped after the test `t`. Returns {redis, hooks, app, nodes: {id:
// node}, list (every node started, in order), relays, ...}.
// `webhooks`: more of the application's webhook settings (batch, ...);
// `limits`: the application's limits; `settings`: more of the
// application's (e.g. watchlist_events).
async function startCluster(t, { ids = ['a', 'b', 'c'], relayed = [], heartbeat, timeout, webhooks, limits,
                                 settings = {} } = {}) {
  const redis = await new Redis().start();
  const hooks = receiver();
  await hooks.ready;
  const app = { ...DEMO_APP, ...settings, webhooks: { enabled: true, url: hooks.url, ...webhooks }, limits };
  const cluster = { redis, hooks, app, nodes: {}, list: [], relays: {}, clients: new Set() };
  running.add(cluster);
  t.after(async () => {
    running.delete(cluster);
    // Peers are cut off, pusher-js clients told to stop reconnecting.
    for (const c of cluster.clients) (c instanceof Peer ? c.ws.terminate() : c.disconnect());
    await Promise.all(cluster.list.map((n) => n.stop()));
    await Promise.all(Object.values(cluster.relays).map((r) => r.stop()));
    await redis.stop();
    await hooks.close();
  });
  for (const id of relayed) cluster.relays[id] = await new Relay(redis.port).start();
  const urlOf = (id) => cluster.relays[id]?.url ?? redis.url;
  // Starts node `id` (again, after the one of that name ended: it takes
  // its place in cluster.nodes).
  cluster.startNode = async (id) => {
    const node = await startNode(id, { redisUrl: urlOf(id), app, heartbeat, timeout });
    cluster.list.push(node);
    cluster.nodes[id] = node;
    return node;
  };
  const started = await Promise.allSettled(ids.map((id) => cluster.startNode(id)));
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
  cluster.list.sort((x, y) => ids.indexOf(x.id) - ids.indexOf(y.id));
  await eventually(async () => (await Promise.all(cluster.list.map((n) => n.clusterUp()))).every((v) => v === 1),
    { what: 'tarvic_cluster_up 1 on every node' });

  // Publishes a numbered sentinel event on `channel` through `node` and
  // waits until each of `peers` (Peers) received it: a client that got it
  // has had everything published to the channel before.
  let sentinels = 0;
  cluster.sentinel = async (channel, peers, node = cluster.list.find((n) => n.alive())) => {
    const n = ++sentinels;
    await node.api.trigger(channel, 'sentinel', { n });
    await Promise.all(peers.map((p) => p.waitFor((m) => m.event === 'sentinel' && m.channel === channel && m.payload?.n === n,
      { what: `sentinel ${n} on ${channel}` })));
  };
  // Has each live node occupy a fresh channel of its own and waits for the
  // channel_occupied webhooks: a node starts a webhook's request when it
  // decides it, so one it decided before the sentinel's join was on its way
  // before the sentinel's, to the same receiver.
  cluster.hookSentinel = async () => {
    const n = ++sentinels;
    const live = cluster.list.filter((node) => node.alive());
    const name = (node) => `sentinel-${n}-${node.id}`;
    await Promise.all(live.map(async (node) => (await cluster.connect(node)).join(name(node))));
    await hooks.waitFor(() => live.every((node) => cluster.hooksOf('channel_occupied', name(node)).length > 0), 10000,
      `sentinel webhooks ${n}`);
  };
  // Webhook events of `name` (on `channel`, for `user`) received so far.
  cluster.hooksOf = (name, channel, user) => hooks.events()
    .filter((e) => e.name === name && (channel === undefined || e.channel === channel) && (user === undefined || e.user_id === user));
  cluster.connect = async (node, key) => {
    const p = await Peer.open(node.port, key);
    cluster.clients.add(p);
    return p;
  };
  // A pusher-js client, disconnected after the test.
  cluster.track = (client) => { cluster.clients.add(client); return client; };
  return cluster;
}

// Runs `body(t)` as a test that needs Redis, with the logs of the nodes and
// of Redis added to its failure.
function clusterTest(name, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  test(name, { timeout: 120000, ...options, skip: redisMissing || options.skip }, async (t) => {
    try {
      await body(t);
    } catch (e) {
      const logs = [...running].map(clusterLogs).join('\n');
      if (e && typeof e === 'object' && logs) e.message = `${e.message}\n${logs}`;
      throw e;
    }
  });
}

function tail(text, lines = 60) {
  const all = text.trimEnd().split('\n');
  return all.slice(-lines).join('\n');
}

function clusterLogs(cluster) {
  const parts = cluster.list.map((n) => `--- node ${n.id} (pid ${n.pid}) standard error, last lines:\n${tail(n.stderr)}`);
  const redisLog = cluster.redis.log.split('\n').filter((l) => !l.includes('WARNING Memory overcommit')).join('\n');
  parts.push(`--- redis on ${cluster.redis.port}, last lines:\n${tail(redisLog, 15)}`);
  return parts.join('\n');
}

// A client socket over `ws` that records every message it receives, parsed,
// with `payload` the event's data decoded when it is JSON text.
class Peer {
  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.waiters = new Set();
    this.closed = false;
    ws.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (typeof m.data === 'string') {
        try { m.payload = JSON.parse(m.data); } catch { m.payload = m.data; }
      } else {
        m.payload = m.data;
      }
      this.messages.push(m);
      this.wake();
    });
    ws.on('close', () => { this.closed = true; this.wake(); });
    ws.on('error', () => {});
  }

  static async open(port, key = 'demo-key') {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/app/${key}?protocol=7`);
    const peer = new Peer(ws);
    const hello = await peer.waitFor((m) => m.event === 'pusher:connection_established', { what: 'the greeting' });
    peer.id = hello.payload.socket_id;
    return peer;
  }

  wake() { for (const w of [...this.waiters]) w(); }

  // The first message so far that matches `check`, waited for up to `ms`.
  async waitFor(check, { ms = 10000, what = 'a message' } = {}) {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = this.messages.find(check);
      if (m) return m;
      if (this.closed) throw new Error(`connection closed while waiting for ${what}: ${JSON.stringify(this.messages)}`);
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(this.messages.slice(-20))}`);
      await new Promise((resolve) => {
        const done = () => { clearTimeout(timer); this.waiters.delete(done); resolve(); };
        const timer = setTimeout(done, Math.max(1, deadline - Date.now()));
        this.waiters.add(done);
      });
    }
  }

  // The messages of `event` on `channel` so far.
  of(event, channel) {
    return this.messages.filter((m) => m.event === event && (channel === undefined || m.channel === channel));
  }

  send(message) { this.ws.send(JSON.stringify(message)); }

  // Subscribes, signed for private and presence channels; resolves the
  // subscription_succeeded data (the member list on presence channels).
  async join(channel, { userId, userInfo } = {}) {
    const data = { channel };
    if (channel.startsWith('presence-')) {
      data.channel_data = JSON.stringify({ user_id: userId, user_info: userInfo ?? { name: userId } });
      data.auth = `demo-key:${sign('demo-secret', [this.id, channel, data.channel_data])}`;
    } else if (channel.startsWith('private-')) {
      data.auth = `demo-key:${sign('demo-secret', [this.id, channel])}`;
    }
    const before = this.messages.length;
    this.send({ event: 'pusher:subscribe', data });
    const reply = await this.waitFor((m) => this.messages.indexOf(m) >= before && m.channel === channel
      && ['pusher_internal:subscription_succeeded', 'pusher:subscription_error'].includes(m.event), { what: `the answer to joining ${channel}` });
    if (reply.event !== 'pusher_internal:subscription_succeeded') throw new Error(`joining ${channel}: ${JSON.stringify(reply)}`);
    return reply.payload;
  }

  leave(channel) { this.send({ event: 'pusher:unsubscribe', data: { channel } }); }

  // A clean close; resolves once the connection is closed.
  async close() {
    if (this.closed) return;
    this.ws.close();
    await this.ended();
  }

  async ended(ms = 10000) {
    const deadline = Date.now() + ms;
    while (!this.closed) {
      if (Date.now() > deadline) { this.ws.terminate(); throw new Error('the connection did not close'); }
      await new Promise((resolve) => { const timer = setTimeout(resolve, 50); this.waiters.add(() => { clearTimeout(timer); resolve(); }); });
    }
  }
}


// Resolves the subscription_succeeded data of a pusher-js channel.
function subscribed(channel, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no subscription_succeeded on ${channel.name}`)), ms);
    channel.bind('pusher:subscription_succeeded', (d) => { clearTimeout(timer); resolve(d); });
    channel.bind('pusher:subscription_error', (e) => { clearTimeout(timer); reject(new Error(JSON.stringify(e))); });
  });
}

// nginx in front of `ports`, unprivileged, everything it writes in a
// temporary directory: round robin over the nodes, WebSocket upgrades passed
// through. Returns {port, stop()}.
async function startBalancer(ports) {
  const dir = tempDir('tarvic-nginx-');
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const conf = `daemon off;
master_process on;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path ${dir}/client_body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    map $http_upgrade $connection_upgrade { default upgrade; '' close; }
    upstream tarvic {
${ports.map((p) => `        server 127.0.0.1:${p};`).join('\n')}
    }
    server {
        listen 127.0.0.1:${port};
        location / {
            proxy_pass http://tarvic;
            proxy_http_version 1.1;
            proxy_set_header Host $host;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_read_timeout 3600s;
            proxy_send_timeout 3600s;
        }
    }
}
`;
    const confPath = path.join(dir, 'nginx.conf');
    fs.writeFileSync(confPath, conf);
    const child = spawn(NGINX_BIN, ['-p', dir, '-c', confPath, '-e', path.join(dir, 'error.log')], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    let gone = false;
    exited.then(() => { gone = true; });
    const deadline = Date.now() + 10000;
    while (!gone && !(await canConnect(port))) {
      if (Date.now() > deadline) { child.kill('SIGKILL'); await exited; throw new Error(`nginx did not listen:\n${log}`); }
      await sleep(20);
    }
    if (!gone) {
      return {
        port,
        log: () => log + (fs.existsSync(path.join(dir, 'error.log')) ? fs.readFileSync(path.join(dir, 'error.log'), 'utf8') : ''),
        // SIGQUIT would let it finish its connections; the test is done with them.
        async stop() {
          if (!gone) child.kill('SIGTERM');
          const until = setTimeout(() => child.kill('SIGKILL'), 5000);
          await exited;
          clearTimeout(until);
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    }
    if (attempt === 4) throw new Error(`nginx did not start:\n${log}`);
  }
}

module.exports = {
  HEARTBEAT_SECONDS, NODE_TIMEOUT_SECONDS, TAKEOVER_MS, SETTLE_MS,
  OTHER_APP, redisMissing, nginxMissing, sleep, eventually, get, clusterMetric,
  Redis, Relay, startCluster, clusterTest, Peer, authEndpoint, pusherJs, subscribed, startBalancer,
};
