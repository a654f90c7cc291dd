'use strict';
// The levelled logger as the running server uses it: line headers, log files
// and their links, where lines go under the options, and the periodic flush.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start } = require('./lib/server');
const { makeCertificate } = require('./lib/tls');
const { signed } = require('./lib/sign');
const http = require('node:http');

// One signed publish of the demo application (`sign`: options of signed(),
// such as a wrong secret); resolves with the answer.
function publishSigned(port, body, sign = {}) {
  const req = signed({ method: 'POST', path: '/apps/1/events', body, ...sign });
  return new Promise((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method: req.method, path: req.path, agent: false,
      headers: { 'content-type': 'application/json' } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    r.setTimeout(5000, () => r.destroy(new Error('no answer to the publish')));
    r.on('error', reject);
    r.end(body);
  });
}

function header(server, severity, file) {
  const pid = String(server.child.pid).padStart(7, ' ');
  return new RegExp(`^${severity}\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} ${pid} ${file.replace('.', '\\.')}:\\d+\\] `, 'm');
}

// The line of a source file that holds `text`, counted from 1.
function sourceLine(file, text) {
  const lines = fs.readFileSync(path.join(__dirname, '../../src', file), 'utf8').split('\n');
  const at = lines.findIndex((l) => l.includes(text));
  assert.ok(at >= 0, `${text} in ${file}`);
  return at + 1;
}

async function waitFor(check, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return check();
}

test('log files: names, links, headers, and the 30-second flush', async (t) => {
  // With HTTPS on, start-up logs two INFO lines: glog writes the first at
  // once and buffers the second, which only the periodic flush brings out.
  const tls = makeCertificate();
  const server = await start({ tls: { cert: tls.cert, key: tls.key } });
  t.after(() => server.stop());
  const host = os.hostname();
  const user = os.userInfo().username;
  const name = new RegExp(`^tarvic\\.${host.replace(/\./g, '\\.')}\\.${user}\\.log\\.INFO\\.\\d{8}-\\d{6}\\.${server.child.pid}$`);
  const files = fs.readdirSync(server.logDir);
  assert.ok(files.some((f) => name.test(f)), `INFO log file among ${files}`);
  for (const f of files.filter((f) => name.test(f))) {
    assert.equal(fs.statSync(path.join(server.logDir, f)).mode & 0o777, 0o640, `${f} is for the owner and its group`);
  }
  const link = path.join(server.logDir, 'tarvic.INFO');
  assert.ok(fs.lstatSync(link).isSymbolicLink());
  assert.match(fs.readlinkSync(link), name);

  assert.match(fs.readFileSync(link, 'utf8'), /Starting HTTPS service/);
  assert.doesNotMatch(fs.readFileSync(link, 'utf8'), /Starting HTTP service/, 'the second line waits in the buffer');
  const flushed = await waitFor(() => fs.readFileSync(link, 'utf8').includes('Starting HTTP service'), 40000);
  assert.ok(flushed, 'INFO line flushed within the flush period');
  const text = fs.readFileSync(link, 'utf8');
  assert.match(text, header(server, 'I', 'tarvic.cpp'));
  // The address as configured: port 0, the system picks one.
  assert.match(text, /\] Starting HTTP service on 127\.0\.0\.1:0 \.\.\.\n/);
  assert.doesNotMatch(server.stderr, /Starting HTTP service/, 'INFO stays off the console by default');
});

test('-logtostderr writes only to standard error; -alsologtostderr to both', async (t) => {
  const only = await start({ args: ['-logtostderr'] });
  t.after(() => only.stop());
  const also = await start({ args: ['-alsologtostderr=true'] });
  t.after(() => also.stop());
  const both = await Promise.all([only, also].map((s) => waitFor(() => /Starting HTTP service/.test(s.stderr), 5000)));
  assert.deepEqual(both, [true, true]);
  assert.match(only.stderr, header(only, 'I', 'tarvic.cpp'));
  assert.deepEqual(fs.readdirSync(only.logDir), [], 'no log file with -logtostderr');
  assert.ok(fs.readdirSync(also.logDir).some((f) => f.startsWith('tarvic.')), 'files as well with -alsologtostderr');
});

test('-stderrthreshold by name or number brings INFO to the console', async (t) => {
  for (const value of ['info', '0']) {
    const server = await start({ args: [`-stderrthreshold=${value}`] });
    t.after(() => server.stop());
    assert.ok(await waitFor(() => /Starting HTTP service/.test(server.stderr), 5000), value);
  }
});

test('-minloglevel by name or number drops the lower lines everywhere', async (t) => {
  for (const value of ['WARNING', '1']) {
    const server = await start({ args: ['-alsologtostderr', `-minloglevel=${value}`] });
    t.after(() => server.stop());
    // A publish logs INFO lines through both paths; a reload that meets a
    // setting it cannot change logs a WARNING.
    const body = JSON.stringify({ name: 'e', channels: ['quiet'], data: '{}' });
    const answer = await publishSigned(server.port, body);
    assert.equal(answer.status, 200);
    fs.writeFileSync(server.configPath, fs.readFileSync(server.configPath, 'utf8').replace(/^workers: \d+$/m, 'workers: 5'));
    process.kill(server.pid, 'SIGHUP');
    assert.ok(await waitFor(() => /^W.*ignored the change to workers/m.test(server.stderr), 5000), value);
    assert.doesNotMatch(server.stderr, /^I/m, value);
    // The WARNING line flushes what the INFO file buffered before it.
    const file = fs.readFileSync(path.join(server.logDir, 'tarvic.INFO'), 'utf8');
    assert.match(file, /^W.*ignored the change to workers/m, value);
    assert.doesNotMatch(file, /^I/m, value);
  }
});

test("a publish's INFO lines read the same in the log file and on the console", async (t) => {
  // The request's own line is made past glog when INFO goes to the file
  // alone, and by glog otherwise; the text is the same either way.
  const body = JSON.stringify({ name: 'e', channels: ['log-a', 'log-b'], data: '{"n":1}' });
  const lines = (server) => [
    new RegExp(`^I\\d{4} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} ${String(server.child.pid).padStart(7, ' ')} events\\.cpp:\\d+\\] \\[log-a log-b\\]$`, 'm'),
    /^I[^\n]* channel\.cpp:\d+\] Publishing message "\{\\"n\\":1\}" to Channel log-a$/m,
  ];
  // [options, where the lines are expected: file, console]
  const cases = [[[], true, false], [['-logtostderr'], false, true], [['-alsologtostderr=true'], true, true]];
  for (const [args, inFile, onConsole] of cases) {
    const server = await start({ args });
    t.after(() => server.stop());
    const r = await publishSigned(server.port, body);
    assert.equal(r.status, 200, `${args}: ${r.body}`);
    server.child.kill('SIGTERM');
    assert.equal((await server.exited).code, 0);
    const file = path.join(server.logDir, 'tarvic.INFO');
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    for (const line of lines(server)) {
      assert.equal(line.test(text), inFile, `${args}: ${line} in the INFO file`);
      assert.equal(line.test(server.stderr), onConsole, `${args}: ${line} on the console`);
    }
    if (inFile) {
      // The request's line comes before the channel's, each whole on its own line.
      const at = text.indexOf('[log-a log-b]\n');
      assert.ok(at > 0 && at < text.indexOf('Publishing message'), 'in order');
    }
  }
});

test('each log file opens with a preamble that describes the lines below it', async (t) => {
  const server = await start();
  t.after(() => server.stop());
  // A refused publish writes an ERROR line: it makes the ERROR file and goes
  // to the files of the lower severities too.
  const r = await publishSigned(server.port, '{"name":"e","channel":"c","data":"{}"}', { secret: 'wrong' });
  assert.equal(r.status, 401);
  server.child.kill('SIGTERM');
  assert.equal((await server.exited).code, 0);
  for (const severity of ['INFO', 'WARNING', 'ERROR']) {
    const lines = fs.readFileSync(path.join(server.logDir, `tarvic.${severity}`), 'utf8').split('\n');
    assert.match(lines[0], /^Log file created at: \d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/, severity);
    assert.equal(lines[1], `Running on machine: ${os.hostname()}`, severity);
    assert.match(lines[2], /^Running duration \(h:mm:ss\): \d+:\d{2}:\d{2}$/, severity);
    assert.equal(lines[3], 'Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg', severity);
    // What the preamble says is what follows: no year, the process ID.
    assert.match(`${lines[4]}\n`, header(server, severity === 'INFO' ? 'I' : 'E', severity === 'INFO' ? 'tarvic.cpp' : 'checks.cpp'));
    assert.equal(lines.filter((l) => l.startsWith('Log line format:')).length, 1, `${severity}: one preamble`);
  }
});

test('-log_backtrace_at: the line keeps its message, the stack trace follows it', async (t) => {
  const line = sourceLine('api/checks.cpp', 'core::Refuse({.what = core::Refused::api');
  const server = await start({ args: [`-log_backtrace_at=checks.cpp:${line}`] });
  t.after(() => server.stop());
  const body = '{"name":"e","channel":"c","data":"{}"}';
  assert.equal((await publishSigned(server.port, body, { secret: 'wrong' })).status, 401);
  assert.equal((await publishSigned(server.port, body)).status, 200);
  server.child.kill('SIGTERM');
  assert.equal((await server.exited).code, 0);
  // The header line whole, then one "    @ ADDRESS  FUNCTION" line per frame,
  // from the code that logged (not the logger's own frames) outwards.
  const traced = new RegExp(`^E[^\n]* checks\\.cpp:${line}\\] Not authorized\n((?: {4}@ +0x[0-9a-f]+ {2}[^\n]+\n)+)`, 'm');
  const where = {
    'standard error': server.stderr,
    'ERROR file': fs.readFileSync(path.join(server.logDir, 'tarvic.ERROR'), 'utf8'),
    'INFO file': fs.readFileSync(path.join(server.logDir, 'tarvic.INFO'), 'utf8'),
  };
  for (const [name, text] of Object.entries(where)) {
    const m = traced.exec(text);
    assert.ok(m, `${name}: the line, then its trace:\n${text}`);
    const frames = m[1].trimEnd().split('\n');
    assert.doesNotMatch(frames[0], /google::|tarvic::logging::/, `${name}: the trace starts at the caller`);
    // The refusal helper writes the line for the API's check that called it.
    assert.match(frames[0], /tarvic::core::Refuse/, `${name}: the caller is the refusal helper`);
    assert.match(frames[1], /tarvic.*api/, `${name}: called by the API's check`);
    assert.doesNotMatch(text, /stacktrace/, `${name}: nothing of glog's own trace`);
    // Only that line has a trace.
    assert.equal(text.split('\n').filter((l) => /^ {4}@ /.test(l)).length, frames.length, name);
  }
});

test('-log_event_data=false keeps the publish lines, with the size in place of the data', async (t) => {
  const { open, join, expectEvent } = require('./lib/clients');
  const body = JSON.stringify({ name: 'e', channels: ['log-secret'], data: '{"card":"card-4111"}' });
  // [options, the data written]
  for (const [args, withData] of [[[], true], [['-log_event_data=false'], false]]) {
    const server = await start({ args });
    t.after(() => server.stop());
    assert.equal((await publishSigned(server.port, body)).status, 200, `${args}`);
    // A client event's line is the same line.
    const [a, b] = [await open(server.port), await open(server.port)];
    for (const s of [a, b]) {
      join(s, 'private-log');
      await expectEvent(s, 'pusher_internal:subscription_succeeded');
    }
    a.sendText(JSON.stringify({ event: 'client-note', channel: 'private-log', data: { pin: 'pin-1234' } }));
    await expectEvent(b, 'client-note');
    server.child.kill('SIGTERM');
    assert.equal((await server.exited).code, 0);
    const text = fs.readFileSync(path.join(server.logDir, 'tarvic.INFO'), 'utf8');
    const lines = withData
      ? [/\] Publishing message "\{\\"card\\":\\"card-4111\\"\}" to Channel log-secret$/m,
        /\] Publishing message \{"pin":"pin-1234"\} to Channel private-log$/m]
      : [/\] Publishing message of 26 bytes to Channel log-secret$/m,
        /\] Publishing message of 18 bytes to Channel private-log$/m];
    for (const line of lines) assert.match(text, line, `${args}`);
    // Markers that timestamps, process IDs and ports cannot hold.
    assert.equal(/card-4111|pin-1234/.test(text), withData, `${args}: the data in the file`);
  }
});

test('-max_log_size and -log_files_kept bound the files of each severity', async (t) => {
  // The user's name is given, so that the files of "earlier runs" made here
  // carry the names the server gives its own.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvic-logs-kept-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const prefix = `tarvic.${os.hostname()}.logtest.log.`;
  const earlier = ['INFO.20000101-000000.11', 'INFO.20000102-000000.12'].map((s) => prefix + s);
  const others = [`${prefix}WARNING.20000101-000000.11`, `tarvic.elsewhere.logtest.log.INFO.20000101-000000.11`, 'notes.txt'];
  for (const name of [...earlier, ...others]) fs.writeFileSync(path.join(dir, name), 'x\n');

  const server = await start({ args: ['-log_dir', dir, '-max_log_size=1', '-log_files_kept=2'], env: { USER: 'logtest' } });
  t.after(() => server.stop());
  // Over 1 MiB of INFO lines (each publish's line holds its 10,000 bytes of
  // data), then more in a later second. The file sees the INFO lines in
  // batches stamped with their first line's time, and one may hold 256 KiB:
  // 300 KB after the pause make sure one batch starts in a later second.
  const body = JSON.stringify({ name: 'e', channel: 'big', data: JSON.stringify('x'.repeat(9990)) });
  const publish = async (n) => {
    for (let i = 0; i < n; ++i) assert.equal((await publishSigned(server.port, body)).status, 200);
  };
  await publish(120);
  await new Promise((r) => setTimeout(r, 1100));
  await publish(30);
  server.child.kill('SIGTERM');
  assert.equal((await server.exited).code, 0);

  const info = fs.readdirSync(dir).filter((f) => f.startsWith(`${prefix}INFO.`)).sort();
  assert.equal(info.length, 2, `two INFO files kept: ${info}`);
  for (const f of info) assert.ok(f.endsWith(`.${server.pid}`), `${f} is this run's: the earlier runs' went first`);
  assert.ok(fs.statSync(path.join(dir, info[0])).size >= 1 << 20, 'the first one was full');
  assert.equal(fs.readlinkSync(path.join(dir, 'tarvic.INFO')), info[1]);
  for (const name of others) assert.ok(fs.existsSync(path.join(dir, name)), `${name} left alone`);
});

test('an unwritable -log_dir: one WARNING on standard error names it and the directory used', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvic-logs-fallback-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  // Under a regular file: no one can make a directory there, root included.
  const file = path.join(tmp, 'a-file');
  fs.writeFileSync(file, '');
  const wanted = path.join(file, 'logs');
  const server = await start({ args: ['-log_dir', wanted], env: { TMPDIR: tmp } });
  t.after(() => server.stop());
  const warning = new RegExp(`^W\\d{4} [^\\n]*\\] log: cannot create log file in ${wanted}: Not a directory; logging to ${tmp} instead$`, 'mg');
  assert.equal(server.stderr.match(warning)?.length, 1, server.stderr);
  assert.ok(fs.readdirSync(tmp).some((f) => f.startsWith('tarvic.') && f.includes('.log.INFO.')), 'the files are in TMPDIR');
  assert.match(fs.readFileSync(path.join(tmp, 'tarvic.WARNING'), 'utf8'), warning, 'and in the files');
});
