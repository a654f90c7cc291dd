'use strict';
// The lingering close of HTTP connections. After its last answer on a
// connection the server ends its sending side and waits up to half a second
// for the client to end too, so that the answer is not lost to a reset. A
// client that ends just as that wait runs out, while new connections keep
// coming in, must cost nothing but its own connection: the new ones are
// answered, and the server stays up. (Busy clients end late this way: under
// a disconnect storm the test process itself did.)

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { start } = require('./lib/server');
const { sleep, terminate } = require('./lib/crowd');

// One request with "Connection: close"; the client ends its side `endAfterMs`
// after the answer's head (keeping it open meanwhile, although the server
// has ended its own). Resolves {status, error}.
function request(port, endAfterMs) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    let got = '';
    let error;
    let timer;
    s.on('connect', () => s.write('GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
    s.on('data', (d) => {
      got += d;
      if (timer === undefined && got.includes('\r\n\r\n')) timer = setTimeout(() => s.end(), endAfterMs);
    });
    s.on('end', () => { if (timer === undefined) s.end(); }); // ended unanswered
    s.on('error', (e) => { error = e.code ?? e.message; });
    s.on('close', () => { clearTimeout(timer); resolve({ status: /^HTTP\/1\.1 (\d+)/.exec(got)?.[1], error }); });
  });
}

// Until the wait's timer was guarded, its handler could run after the
// session had gone and cancel freed memory: the next connection was reset,
// or the server crashed (the sanitizer saw a use-after-free).
test('clients that end as the lingering close gives up cost only their own connection', async (t) => {
  const server = await start({ workers: 1 });
  t.after(() => server.stop());
  const results = [];
  for (let round = 0; round < 10 && server.child.exitCode === null && server.child.signalCode === null; round++) {
    const lingering = Array.from({ length: 50 }, () => request(server.port, 500));
    // New connections coming in while the lingering ones end.
    const fresh = (async () => {
      await sleep(480);
      const all = [];
      for (let i = 0; i < 40; i++) { all.push(request(server.port, 0)); await sleep(1); }
      return Promise.all(all);
    })();
    results.push(...await Promise.all(lingering), ...await fresh);
    if (results.some((r) => r.status !== '404')) break;
  }
  const failed = results.filter((r) => r.status !== '404');
  const { exitCode, signalCode } = server.child;
  const state = signalCode ? `the server died of ${signalCode}` : exitCode !== null ? `the server exited ${exitCode}` : 'the server is up';
  assert.deepEqual(failed.slice(0, 3), [], `${failed.length} of ${results.length} requests unanswered; ${state}`);
  const exit = await terminate(server);
  assert.deepEqual(exit, { code: 0, signal: null }, `exit after SIGTERM\n${server.stderr.slice(-3000)}`);
});
