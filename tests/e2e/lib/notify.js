'use strict';
// The service manager's end of the readiness protocol (sd_notify), on a
// Unix datagram socket of the test's own, for a server started with
// NOTIFY_SOCKET set to `socketPath`. Node has no such sockets: a small
// listener built with the tests (tests/tools/notify_listener.cpp, named by
// TARVIC_NOTIFY_LISTENER) receives them and prints one state a line.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./server');

const LISTENER = process.env.TARVIC_NOTIFY_LISTENER;
// A reason to skip, or false: for `test(name, { skip }, ...)`.
const notifySkip = LISTENER ? false : 'TARVIC_NOTIFY_LISTENER names no listener (ctest sets it)';

// Resolves {socketPath, states (every state received, in order), next(what,
// ms): the next state not yet taken, stop()} once the socket is bound.
async function notifyListener() {
  const dir = tempDir('tarvic-notify-');
  const socketPath = path.join(dir, 'notify.sock');
  const child = spawn(LISTENER, [socketPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  const states = [];
  let buffered = '';
  let bound;
  const listening = new Promise((resolve) => { bound = resolve; });
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
      const line = buffered.slice(0, end);
      if (line === 'listening') bound();
      else states.push(line.replaceAll('\\n', '\n'));
    }
  });
  const exited = new Promise((resolve) => child.on('close', resolve));
  await Promise.race([listening, exited.then(() => { throw new Error('the notify listener exited'); })]);
  let taken = 0;
  const next = async (what, ms = 60000) => {
    for (const deadline = Date.now() + ms; taken >= states.length;) {
      if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms; states: ${JSON.stringify(states)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    return states[taken++];
  };
  const stop = async () => {
    child.kill('SIGKILL');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { socketPath, states, next, stop };
}

module.exports = { notifyListener, notifySkip };
