'use strict';
// A disconnect storm: two thousand presence sockets, spread over a few
// channels, all reset at the same moment (TCP RST, no close frame), as when a
// load balancer or a client network drops. Every one of them must be
// disconnected: no connection, subscription, channel or member left behind,
// each user's departure and each channel's vacancy posted exactly once, the
// sockets' descriptors closed, and the server still serving afterwards and
// exiting cleanly.
//
// Each webhook has 3 s from the moment it is set off. A release build
// delivers the whole storm's well within that; a sanitized build, several
// times slower, may run past it on a small machine, so there a webhook that
// the server counts as timed out is excused, and everything else still holds.

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sleep, waitUntil, eachLimited, gather, loopbacks, apiGet, metrics, startWatched, hookKey, outcomes, socketCount, sanitized, terminate, openMember,
} = require('./lib/crowd');

const CHANNELS = 16;
const PER_CHANNEL = 125; // sockets per channel: 2,000 in all
const TWICE = 3;         // users per channel with two sockets
const USERS = PER_CHANNEL - TWICE;
const SOCKETS = CHANNELS * PER_CHANNEL;

const channelOf = (i) => `presence-storm-${i % CHANNELS}`;
// The k-th socket of a channel is user u<k>; the last TWICE sockets are
// second sockets of u0, u1, ... The same user IDs recur in every channel.
const userOf = (i) => { const k = Math.floor(i / CHANNELS); return `u${k < USERS ? k : k - USERS}`; };

// Compares the webhooks received (keys) with those wanted, given what the
// server counted meanwhile (`delta` of its outcomes). Nothing may come
// twice or unasked, nothing may fail; with `strict` nothing may be missing
// either, otherwise only as many as timed out.
function judge(what, received, wanted, delta, strict) {
  const left = new Map(wanted.map((k) => [k, 1]));
  const extra = received.filter((k) => { if (!left.get(k)) return true; left.set(k, 0); return false; });
  const missing = [...left].filter(([, n]) => n).map(([k]) => k);
  const show = (list) => `${list.length} ${JSON.stringify(list.slice(0, 10))}`;
  assert.deepEqual(extra, [], `${what}: posted twice or never set off: ${show(extra)}`);
  assert.equal(delta.failed, 0, `${what}: failed deliveries`);
  if (strict) assert.deepEqual([missing.length, delta.timeout], [0, 0], `${what}: missing ${show(missing)}, timed out ${delta.timeout}`);
  else assert.ok(missing.length <= delta.timeout, `${what}: missing ${show(missing)}, timed out ${delta.timeout}`);
}

test('a disconnect storm of 2,000 presence sockets leaves nothing behind', { timeout: 120000 }, async (t) => {
  const { server, hooks, metricsPort } = await startWatched(t);
  const port = server.port;
  const strict = !sanitized(server.pid);
  const channels = Array.from({ length: CHANNELS }, (_, c) => channelOf(c)).sort();
  const everyMember = (name) => channels.flatMap((ch) => Array.from({ length: USERS }, (_, k) => `${name} ${ch} u${k}`));
  const socketsAtStart = socketCount(server.pid);
  // Waits until the server has settled `count` more webhooks than `since`.
  const settle = (since, count, what) => waitUntil(async () => {
    const o = outcomes(await metrics(metricsPort));
    return o.settled - since.settled >= count ? o : undefined;
  }, 20000, what);
  const delta = (now, since) => ({ failed: now.failed - since.failed, timeout: now.timeout - since.timeout });

  let started = Date.now();
  const sockets = await gather(port, SOCKETS, { localAddresses: loopbacks(4), parallel: 256 });
  const opened = Date.now() - started;
  // Joins in flight are bounded: each awaits its member_added webhook.
  await eachLimited(sockets, 64, (s, i) => s.subscribe(channelOf(i), { userId: userOf(i) }));
  t.diagnostic(`${SOCKETS} sockets opened in ${opened} ms, joined in ${Date.now() - started - opened} ms more`);

  // The crowd as the server sees it.
  const joinHooks = [...everyMember('member_added'), ...channels.map((ch) => `channel_occupied ${ch}`)];
  const afterJoins = await settle({ settled: 0 }, joinHooks.length, 'the webhooks of the joins'); // none before
  await sleep(200);
  judge('joins', hooks.events().map(hookKey), joinHooks, delta(afterJoins, { failed: 0, timeout: 0 }), strict);
  const m = await metrics(metricsPort);
  assert.deepEqual([m.tarvic_connections, m.tarvic_subscriptions, m.tarvic_channels], [SOCKETS, SOCKETS, CHANNELS]);
  const listed = await apiGet(port, '/apps/1/channels', { filter_by_prefix: 'presence-', info: 'user_count' });
  assert.deepEqual(listed.json, { channels: Object.fromEntries(channels.map((ch) => [ch, { user_count: USERS }])) });
  const one = await apiGet(port, `/apps/1/channels/${channels[0]}`, { info: 'user_count,subscription_count' });
  assert.deepEqual(one.json, { occupied: true, user_count: USERS, subscription_count: PER_CHANNEL });

  // The storm: every socket reset in the same turn of the event loop.
  const mark = hooks.hooks.length;
  const before = outcomes(m);
  started = Date.now();
  for (const s of sockets) s.socket.resetAndDestroy();
  const stormHooks = [...everyMember('member_removed'), ...channels.map((ch) => `channel_vacated ${ch}`)];
  await waitUntil(async () => {
    const now = await metrics(metricsPort);
    const done = now.tarvic_connections === 0 && now.tarvic_subscriptions === 0 && now.tarvic_channels === 0 &&
      outcomes(now).settled - before.settled >= stormHooks.length;
    return done ? true : undefined;
  }, 25000, 'the storm to be cleaned up', async () => {
    const now = await metrics(metricsPort);
    return `: connections ${now.tarvic_connections}, subscriptions ${now.tarvic_subscriptions}, channels ${now.tarvic_channels}, ` +
      `webhooks settled ${outcomes(now).settled - before.settled} of ${stormHooks.length}, received ${hooks.hooks.length - mark}`;
  });
  const cleanedMs = Date.now() - started;

  // Late duplicates would show within a moment.
  await sleep(500);
  const after = outcomes(await metrics(metricsPort));
  const storm = hooks.hooks.slice(mark);
  judge('storm', storm.flatMap((h) => h.json.events).map(hookKey), stormHooks, delta(after, before), strict);
  assert.ok(hooks.hooks.every((h) => h.valid), 'every webhook signed');
  const slowest = Math.max(...storm.map((h) => h.at - h.json.time_ms));
  t.diagnostic(`cleaned up ${cleanedMs} ms after the resets; ${storm.length} of ${stormHooks.length} webhooks received, ` +
    `${after.timeout - before.timeout} timed out; the slowest received ${slowest} ms after it was set off`);
  assert.equal((await metrics(metricsPort)).tarvic_connections_opened_total, SOCKETS);
  // The sockets are closed, not only forgotten; the webhook client may keep
  // its pooled connections (64 at most) and the queries theirs.
  const socketsLeft = socketCount(server.pid);
  assert.ok(socketsLeft <= socketsAtStart + 64 + 8, `open sockets ${socketsLeft}, ${socketsAtStart} at start`);

  // Nothing left for the events API either.
  assert.deepEqual((await apiGet(port, '/apps/1/channels')).json, { channels: {} });
  for (const ch of channels) {
    const query = await apiGet(port, `/apps/1/channels/${ch}`, { info: 'user_count,subscription_count' });
    assert.deepEqual(query.json, { occupied: false }, ch);
    assert.deepEqual((await apiGet(port, `/apps/1/channels/${ch}/users`)).json, { users: [] }, ch);
  }
  assert.doesNotMatch(server.stderr, /socket not found|error while calling Channel\.Unsubscribe/);

  // The server goes on: a newcomer is the only member of a fresh channel.
  const newcomer = await openMember(port);
  await newcomer.subscribe(channels[0], { userId: 'newcomer' });
  assert.deepEqual((await apiGet(port, `/apps/1/channels/${channels[0]}/users`)).json, { users: [{ id: 'newcomer' }] });
  newcomer.leave('close');
  await waitUntil(async () => ((await metrics(metricsPort)).tarvic_connections === 0 ? true : undefined), 5000, 'the newcomer to leave');

  const exit = await terminate(server);
  assert.deepEqual(exit, { code: 0, signal: null }, `exit after SIGTERM\n${server.stderr.slice(-3000)}`);
});
