'use strict';
// Churn as a leak check: three rounds of N sockets, from several loopback
// source addresses, each socket subscribed to a channel of its own (public,
// private and presence in turn) and then gone (a close frame, a TCP end or a
// reset in turn). After every round the application's tables are empty
// again, the sockets' descriptors are closed and every webhook the round set
// off has been settled, none twice; the server's resident memory after
// round 3 is near what it was after round 1 (the bound is below); and the server exits
// 0 on SIGTERM, so that under the sanitizers a report made during the run or
// at exit fails the test.
//
// N is 1,500 here; TARVIC_CHURN_CONNECTIONS sets it (scripts/churn runs
// 15,000). This process and the server each hold N sockets at the peak.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start } = require('./lib/server');
const {
  sleep, waitUntil, eachLimited, gather, loopbacks, apiGet, metrics, startWatched, hookKey, outcomes, rssKb, fdCount, fileLimit, sanitized,
  terminate, openMember,
} = require('./lib/crowd');

const N = Number(process.env.TARVIC_CHURN_CONNECTIONS ?? 1500);
const ROUNDS = 3;
const KINDS = ['', 'private-', 'presence-'];
const LEAVES = ['close', 'end', 'reset'];

test(`churn: ${ROUNDS} rounds of ${N} sockets leave no trace`, { timeout: Math.max(120000, N * 40) }, async (t) => {
  assert.ok(Number.isInteger(N) && N >= 3, `TARVIC_CHURN_CONNECTIONS: a whole number of at least 3, not ${N}`);
  const limit = fileLimit();
  assert.ok(N + 500 <= limit, `${N} sockets need about ${N + 500} descriptors here and in the server; the limit is ${limit}`);

  const { server, hooks, metricsPort } = await startWatched(t);
  const port = server.port;
  const sources = loopbacks(8);
  const rss = [];
  const fds = [];

  // Webhooks as "name channel [user]" keys: those set off so far, and how
  // often each was received. Received hooks are folded in and dropped, so
  // a full-size run keeps little; one that arrives late is still counted.
  const expected = new Set();
  const seen = new Map();
  let slowest = 0;
  const fold = () => {
    for (const h of hooks.hooks.splice(0)) {
      assert.ok(h.valid, `a webhook with a bad signature: ${JSON.stringify(h.json)}`);
      slowest = Math.max(slowest, h.at - h.json.time_ms);
      for (const e of h.json.events) seen.set(hookKey(e), (seen.get(hookKey(e)) ?? 0) + 1);
    }
    const wrong = [...seen].filter(([k, n]) => n > 1 || !expected.has(k));
    assert.deepEqual(wrong, [], 'webhooks posted twice, or never set off');
  };
  let last = outcomes(await metrics(metricsPort));

  for (let round = 1; round <= ROUNDS; round++) {
    const began = Date.now();
    const channelOf = (i) => `${KINDS[i % 3]}churn-${round}-${i}`;
    const sockets = await gather(port, N, { localAddresses: sources, parallel: 256 });
    await eachLimited(sockets, 64, (s, i) => s.subscribe(channelOf(i), { userId: `u${i}` }));
    const full = await metrics(metricsPort);
    assert.deepEqual([full.tarvic_connections, full.tarvic_subscriptions, full.tarvic_channels], [N, N, N], `round ${round} at its peak`);
    const peak = Date.now();
    const atPeak = outcomes(full);

    sockets.forEach((s, i) => s.leave(LEAVES[Math.floor(i / 3) % 3]));
    const setOff = sockets.flatMap((s, i) => {
      const keys = [`channel_occupied ${channelOf(i)}`, `channel_vacated ${channelOf(i)}`];
      if (KINDS[i % 3] === 'presence-') keys.push(`member_added ${channelOf(i)} u${i}`, `member_removed ${channelOf(i)} u${i}`);
      return keys;
    });
    for (const k of setOff) expected.add(k);
    const now = await waitUntil(async () => {
      const m = await metrics(metricsPort);
      const done = sockets.every((s) => s.closed) && m.tarvic_connections === 0 && m.tarvic_subscriptions === 0 &&
        m.tarvic_channels === 0 && outcomes(m).settled - last.settled === setOff.length;
      return done ? outcomes(m) : undefined;
    }, 30000 + N * 4, `round ${round} to be cleaned up`, async () => {
      const m = await metrics(metricsPort);
      return `: connections ${m.tarvic_connections}, subscriptions ${m.tarvic_subscriptions}, channels ${m.tarvic_channels}, ` +
        `client sockets still open ${sockets.filter((s) => !s.closed).length}, ` +
        `webhooks settled ${outcomes(m).settled - last.settled} of ${setOff.length}`;
    });
    const cleaned = Date.now();
    assert.deepEqual((await apiGet(port, '/apps/1/channels')).json, { channels: {} }, `round ${round}: no channel left`);
    assert.deepEqual((await apiGet(port, `/apps/1/channels/presence-churn-${round}-2/users`)).json, { users: [] });

    // A local receiver never refuses, and gets every webhook delivered to
    // it. One held up past its limit behind a burst counts as timed out: the
    // limit bounds what a burst costs, and is reported here, not asserted.
    const delivered = now.delivered - last.delivered;
    const timedOut = `${atPeak.timeout - last.timeout} + ${now.timeout - atPeak.timeout}`;
    assert.equal(now.failed - last.failed, 0, 'no webhook failed');
    fold();
    const received = setOff.filter((k) => seen.has(k)).length;
    assert.ok(received >= delivered, `round ${round}: ${delivered} webhooks delivered, ${received} received`);
    last = now;

    rss.push(rssKb(server.pid));
    fds.push(fdCount(server.pid));
    t.diagnostic(`round ${round}: ${N} sockets open and subscribed in ${peak - began} ms, gone and cleaned up in ` +
      `${cleaned - peak} ms; ${setOff.length} webhooks: ${received} received, ${timedOut} timed out (by the peak + after), ` +
      `slowest received ${slowest} ms after it was made; server RSS ${rss[round - 1]} kB, ${fds[round - 1]} descriptors`);
    slowest = 0;
  }
  await sleep(300);
  fold();
  assert.equal((await metrics(metricsPort)).tarvic_connections_opened_total, ROUNDS * N);

  // No descriptor kept per round; the webhook client's pool (64 at most)
  // and the queries' connections come and go.
  assert.ok(fds[2] <= fds[0] + 64 + 8, `open descriptors after round 3 (${fds[2]}) as after round 1 (${fds[0]})`);
  // The first round grows the allocator's pools to the peak; later rounds
  // reuse them, though each worker's arena keeps a few MB more or less from
  // round to round (seen: +4% to +11% over two rounds, with no leak). What
  // a leak costs grows with the sockets, so the bound is 10% plus half a kB
  // for each socket of the two later rounds. Under the address sanitizer
  // freed memory sits in its quarantine for a while, so RSS says nothing
  // there.
  const allowedKb = rss[0] * 0.1 + 2 * N * 0.5;
  if (sanitized(server.pid)) t.diagnostic('sanitized build: RSS not compared');
  else assert.ok(rss[2] - rss[0] <= allowedKb, `server RSS after round 3 (${rss[2]} kB) within ${Math.round(allowedKb)} kB of round 1 (${rss[0]} kB)`);

  const exit = await terminate(server);
  assert.deepEqual(exit, { code: 0, signal: null }, `exit after SIGTERM\n${server.stderr.slice(-3000)}`);
});

// The exit status above carries the leak sanitizer's verdict only if its
// check runs at exit. With verbosity=2 the check shows on standard error as
// it suspends the server's threads to scan them.
test('a sanitized server runs its leak check when it exits on SIGTERM', async (t) => {
  const options = [process.env.ASAN_OPTIONS, 'verbosity=2'].filter(Boolean).join(':');
  const server = await start({ env: { ASAN_OPTIONS: options } });
  t.after(() => server.stop());
  if (!sanitized(server.pid)) {
    t.skip('not a sanitized build');
    return;
  }
  const s = await openMember(server.port);
  await s.subscribe('presence-leak-check', { userId: 'u' });
  s.leave('close');
  const exit = await terminate(server);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.match(server.stderr, /Detached from thread/, 'the leak check suspended the threads');
});
