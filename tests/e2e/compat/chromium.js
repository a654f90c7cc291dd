'use strict';
// A headless Chromium driven over the DevTools protocol: it opens one page,
// and the test evaluates expressions in that page. The browser runs in a
// process group of its own with a fresh profile; close() kills that group
// (by the pid of the process started here) and removes the profile.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { deadline, sleep } = require('./helpers');

// TARVIC_CHROMIUM, else the first chromium on PATH.
function findChromium() {
  if (process.env.TARVIC_CHROMIUM) return process.env.TARVIC_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try { fs.accessSync(candidate, fs.constants.X_OK); return candidate; } catch { /* next */ }
    }
  }
  return null;
}

function getJson(url, ms) {
  return deadline(new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    }).on('error', reject);
  }), ms, url);
}

// Starts the browser on `url` and attaches to that page.
async function launch(url, { ms = 20000 } = {}) {
  const bin = findChromium();
  if (!bin) throw new Error('no chromium: install Debian\'s chromium package (scripts/setup) or set TARVIC_CHROMIUM');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvic-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
    '--disable-dev-shm-usage', '--no-proxy-server', `--user-data-dir=${profile}`, '--remote-debugging-port=0',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  args.push(url);
  const child = spawn(bin, args, { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  // 'exit', or 'error' alone when the binary could not be started.
  const exited = new Promise((resolve) => { child.on('exit', resolve); child.on('error', resolve); });
  let gone = false;
  exited.then(() => { gone = true; });

  let socket;
  const close = async () => {
    socket?.terminate();
    if (!gone) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { child.kill('SIGKILL'); }
    }
    await deadline(exited, 10000, 'chromium to exit').catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };

  try {
    const browserUrl = await deadline(new Promise((resolve, reject) => {
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (d) => {
        stderr += d;
        const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
        if (m) resolve(m[1]);
      });
      child.on('error', reject);
      exited.then((code) => reject(new Error(`chromium exited (${code}):\n${stderr}`)));
    }), ms, `chromium's DevTools address\n${stderr}`);
    const { host } = new URL(browserUrl);

    // The page target, once it shows.
    const end = Date.now() + ms;
    let target;
    while (!target) {
      const list = await getJson(`http://${host}/json/list`, ms);
      target = list.find((x) => x.type === 'page' && x.webSocketDebuggerUrl);
      if (!target) {
        if (Date.now() > end) throw new Error(`no page target: ${JSON.stringify(list)}`);
        await sleep(50);
      }
    }
    socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await deadline(new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); }), ms, 'the DevTools socket');
  } catch (e) {
    await close();
    throw e;
  }

  let nextId = 1;
  const pending = new Map();
  socket.on('message', (raw) => {
    const msg = JSON.parse(raw);
    const p = pending.get(msg.id);
    if (p) { pending.delete(msg.id); p(msg); }
  });
  const command = (method, params, wait = 10000) => {
    const id = nextId++;
    socket.send(JSON.stringify({ id, method, params }));
    return deadline(new Promise((resolve) => pending.set(id, resolve)), wait, method);
  };

  // The value of `expression` in the page (awaited when it is a promise).
  const evaluate = async (expression) => {
    const msg = await command('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (msg.error) throw new Error(`${expression}: ${JSON.stringify(msg.error)}`);
    if (msg.result.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(msg.result.exceptionDetails)}`);
    return msg.result.result.value;
  };

  // Polls `expression` until it is truthy.
  const waitFor = async (expression, ms2 = 10000, what = expression) => {
    const stop = Date.now() + ms2;
    for (;;) {
      const v = await evaluate(expression);
      if (v) return v;
      if (Date.now() > stop) throw new Error(`timed out waiting in the page for ${what}: ${JSON.stringify(await evaluate('window.seen'))}`);
      await sleep(50);
    }
  };

  return { pid: child.pid, command, evaluate, waitFor, close, get stderr() { return stderr; } };
}

module.exports = { findChromium, launch };
