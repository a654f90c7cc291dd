'use strict';
// Signed-in users on a three-node cluster: sendToUser, watchlist events and
// terminate_connections reach every node; a dead node's users go offline;
// an empty Redis is written again with who is signed in.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startCluster, clusterTest, eventually, sleep, TAKEOVER_MS, SETTLE_MS } = require('./lib/cluster');

const settings = { watchlist_events: true };

// Signs the peer in (the SDK's signature) and waits for the success.
async function signIn(peer, userData) {
  const text = JSON.stringify(userData);
  const sig = crypto.createHmac('sha256', 'demo-secret').update(`${peer.id}::user::${text}`).digest('hex');
  const before = peer.messages.length;
  peer.send({ event: 'pusher:signin', data: { auth: `demo-key:${sig}`, user_data: text } });
  return peer.waitFor((m) => peer.messages.indexOf(m) >= before && m.event === 'pusher:signin_success', { what: 'signin_success' });
}

// The socket's messages are handled one at a time: once the pong to a ping
// sent now arrives, everything its signin sent (the snapshot) is in.
async function settled(peer) {
  const before = peer.messages.length;
  peer.send({ event: 'pusher:ping', data: {} });
  await peer.waitFor((m) => peer.messages.indexOf(m) >= before && m.event === 'pusher:pong', { what: 'the pong' });
}

const watchEvents = (peer) => peer.of('pusher_internal:watchlist_events').flatMap((m) => m.payload.events);

clusterTest('sendToUser, watchlist events and terminate across three nodes', async (t) => {
  const cluster = await startCluster(t, { settings });
  const { a, b, c } = cluster.nodes;
  const watcher = await cluster.connect(c);
  await signIn(watcher, { id: 'w', watchlist: ['ann'] });
  const ann1 = await cluster.connect(a);
  await signIn(ann1, { id: 'ann' });
  await watcher.waitFor(() => watchEvents(watcher).length === 1, { what: 'online' });
  const ann2 = await cluster.connect(b);
  await signIn(ann2, { id: 'ann' });

  // sendToUser through node b reaches ann's sockets on a and b, once each.
  await b.api.sendToUser('ann', 'note', { n: 1 });
  for (const p of [ann1, ann2]) {
    const m = await p.waitFor((x) => x.event === 'note', { what: 'the note' });
    assert.deepEqual(m, { event: 'note', channel: '#server-to-user-ann', data: '{"n":1}', payload: { n: 1 } });
  }
  // A watcher signing in on another node learns that ann is online.
  const late = await cluster.connect(b);
  await signIn(late, { id: 'late', watchlist: ['ann', 'nobody'] });
  await settled(late);
  assert.deepEqual(watchEvents(late), [{ name: 'online', user_ids: ['ann'] }]);

  // terminate via c closes ann on a and b with 4009; the watcher hears offline once.
  const closes = [ann1, ann2].map((p) => new Promise((resolve) => p.ws.once('close', (code, reason) => resolve([code, String(reason)]))));
  await c.api.terminateUserConnections('ann');
  for (const closed of await Promise.all(closes)) assert.deepEqual(closed, [4009, 'Connection terminated by the application']);
  await watcher.waitFor(() => watchEvents(watcher).length === 2, { what: 'offline' });
  await sleep(SETTLE_MS);
  assert.deepEqual(watchEvents(watcher), [{ name: 'online', user_ids: ['ann'] }, { name: 'offline', user_ids: ['ann'] }]);
  // Nothing of users' channels shows in the cluster's channel list.
  assert.deepEqual(await a.query('/channels'), { channels: {} });
});

clusterTest('a dead node\'s signed-in users go offline; an emptied Redis learns them again', async (t) => {
  const cluster = await startCluster(t, { settings });
  const { a, b, c } = cluster.nodes;
  const watcher = await cluster.connect(c);
  await signIn(watcher, { id: 'w', watchlist: ['ann', 'bob'] });
  await signIn(await cluster.connect(a), { id: 'ann' });
  await signIn(await cluster.connect(b), { id: 'bob' });
  await watcher.waitFor(() => watchEvents(watcher).length === 2, { what: 'both online' });

  // Redis restarts empty: every node writes its signed-in users again, and
  // a new watcher's snapshot sees them.
  await cluster.redis.restart();
  await eventually(async () => {
    const late = await cluster.connect(c);
    await signIn(late, { id: 'late', watchlist: ['ann', 'bob'] });
    await settled(late);
    const seen = watchEvents(late).flatMap((e) => e.user_ids).sort();
    late.ws.terminate();
    return seen.join() === 'ann,bob';
  }, { ms: TAKEOVER_MS, what: 'ann and bob online again after the restart' });

  // Node a dies: ann goes offline for the watcher, bob stays.
  const before = watchEvents(watcher).length;
  await a.sigkill();
  await watcher.waitFor(() => watchEvents(watcher).slice(before).some((e) => e.name === 'offline'), { ms: TAKEOVER_MS, what: 'ann offline' });
  await sleep(SETTLE_MS);
  const after = watchEvents(watcher).slice(before).filter((e) => e.name === 'offline');
  assert.deepEqual(after, [{ name: 'offline', user_ids: ['ann'] }]);
});
