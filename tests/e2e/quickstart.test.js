'use strict';
// A newcomer's path: the README's run command starts the demo server, and
// the README's two quick-start snippets, as written there, talk to it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { readPortFile, tempDir } = require('./lib/server');

const ROOT = path.resolve(__dirname, '../..');

// The ```js blocks of the README's quick-start section, in order.
function snippets() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const section = readme.split(/^## /m).find((s) => s.startsWith('Quick start'));
  return [...section.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
}

function node(code, { timeoutMs = 15000 } = {}) {
  const child = spawn(process.execPath, ['-e', code], {
    env: { ...process.env, NODE_PATH: path.join(__dirname, 'node_modules') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const done = new Promise((resolve) => child.on('close', (code) => { clearTimeout(timer); resolve({ code, out }); }));
  return { child, done, output: () => out };
}

test('the README quick start works as written', async (t) => {
  const logs = tempDir();
  const portFile = path.join(logs, 'ports');
  const server = spawn('bash', [path.join(ROOT, 'scripts/run'), '-log_dir', logs, '-port_file', portFile], {
    env: { ...process.env, TARVIC_DEMO_HOST: '127.0.0.1:0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let serverOut = '';
  server.stdout.on('data', (d) => { serverOut += d; });
  server.stderr.on('data', (d) => { serverOut += d; });
  t.after(() => { server.kill('SIGTERM'); fs.rmSync(logs, { recursive: true, force: true }); });

  // scripts/run may have to build first.
  const deadline = Date.now() + 240000;
  while (!fs.existsSync(portFile)) {
    assert.ok(Date.now() < deadline && server.exitCode === null, `the demo server did not start:\n${serverOut}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const port = readPortFile(portFile).http;

  const [clientCode, serverCode] = snippets().map((code) => code.replaceAll('6001', String(port)));
  assert.ok(clientCode && serverCode, 'two snippets in the quick start');
  const client = node(clientCode);
  // Publish until the client, once subscribed, has printed the event.
  while (!client.output().includes('received hello world') && client.child.exitCode === null) {
    await node(serverCode).done;
    await new Promise((r) => setTimeout(r, 200));
  }
  const { out } = await client.done;
  assert.match(out, /^received hello world$/m);
});
