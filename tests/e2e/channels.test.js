'use strict';
// Channels over real sockets: subscribe and unsubscribe with their refusals,
// private and presence signatures, presence per user, client events, the
// webhooks every happening sends, and the clean-up when sockets go.

const test = require('node:test');
const assert = require('node:assert/strict');
const { start, DEMO_APP } = require('./lib/server');
const { open, auth, subscribe, join, expectEvent, drained, answered } = require('./lib/clients');
const { receiver } = require('./lib/webhooks');

const NULL_CODE = (message) => ({ event: 'pusher:error', data: { code: null, message } });
const RECONNECT = { event: 'pusher:error', data: { code: 4200, message: 'Generic reconnect immediately' } };

async function logged(server, re, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!re.test(server.stderr)) {
    if (Date.now() > deadline) throw new Error(`not logged: ${re}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('channels', async (t) => {
  const hooks = receiver();
  await hooks.ready;
  const server = await start({
    args: ['-logtostderr'],
    apps: [
      { ...DEMO_APP, webhooks: { enabled: true, url: hooks.url } },
      { name: 'closed', app_id: '2', key: 'closed-key', secret: 'closed-secret', enabled: true, user_events: false },
    ],
  });
  t.after(async () => { await server.stop(); await hooks.close(); });
  const port = server.port;

  await t.test('public channels: subscribe, names, unsubscribe', async () => {
    const a = await open(port);
    subscribe(a, '  news  ');
    assert.deepEqual(await a.json(), { event: 'pusher_internal:subscription_succeeded', channel: 'news', data: '{}' });
    for (const bad of ['a b', 'a:b', 'a/b', 'a#b', 'caf\u00e9', ' ', '']) {
      subscribe(a, bad);
      assert.deepEqual(await a.json(), NULL_CODE('This channel name is not valid'), JSON.stringify(bad));
    }
    subscribe(a, 'x', { auth: 'garbage' }); // a wrong auth on a public channel is ignored
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    a.sendText(JSON.stringify({ event: 'pusher:subscribe', data: '{"channel":"x"}' }));
    assert.deepEqual(await a.json(), RECONNECT);

    a.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: '  news  ' } }));
    assert.deepEqual(await a.json(), NULL_CODE('Could not find a channel with the id   news  '));
    a.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'news' } }));
    assert.equal(await answered(a), true, 'a successful unsubscribe sends nothing');
    const b = await open(port);
    subscribe(b, 'x');
    await expectEvent(b, 'pusher_internal:subscription_succeeded');
    const c = await open(port);
    c.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'x' } }));
    assert.deepEqual(await c.json(), RECONNECT, 'never joined');
    for (const s of [a, b, c]) s.destroy();
  });

  await t.test('private signatures', async () => {
    const a = await open(port);
    const other = await open(port);
    const ch = 'private-room';
    const good = auth(a, ch);
    const cases = [
      [good, true],
      [good.replace(/:([0-9a-f]+)$/, (m, hex) => `:${hex.toUpperCase()}`), false],
      [auth(other, ch), false],
      [undefined, false],
      ['demo-key:', false],
    ];
    for (const [given, ok] of cases) {
      subscribe(a, ch, given === undefined ? {} : { auth: given });
      const m = await a.json();
      if (ok) assert.equal(m.event, 'pusher_internal:subscription_succeeded', given);
      else assert.deepEqual(m, NULL_CODE(`Auth value for subscription to ${ch} is invalid`), String(given));
    }
    // Channel data sent with a private subscribe is signed as a third part.
    subscribe(a, 'private-data', { auth: auth(a, 'private-data', { channelData: '{"x":1}' }), channel_data: '{"x":1}' });
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    subscribe(a, 'private-data2', { auth: auth(a, 'private-data2'), channel_data: '{"x":1}' });
    assert.deepEqual(await a.json(), NULL_CODE('Auth value for subscription to private-data2 is invalid'));
    a.destroy();
    other.destroy();
  });

  await t.test('presence: members per user, announcements, refused joins leave no trace', async () => {
    const ch = 'presence-lobby';
    const alice1 = await open(port);
    join(alice1, ch, { userId: 'alice', userInfo: { name: 'Alice', z: 1, a: 2 } });
    let m = await expectEvent(alice1, 'pusher_internal:subscription_succeeded');
    assert.deepEqual(JSON.parse(m.data), { presence: { ids: ['alice'], hash: { alice: { a: 2, name: 'Alice', z: 1 } }, count: 1 } });
    assert.equal(m.data, '{"presence":{"ids":["alice"],"hash":{"alice":{"a":2,"name":"Alice","z":1}},"count":1}}');

    const bob = await open(port);
    const bobData = '{ "user_info" : {"b":1,  "a":2}, "user_id":"bob" }';
    join(bob, ch, { channelData: bobData });
    m = await expectEvent(bob, 'pusher_internal:subscription_succeeded');
    assert.deepEqual(JSON.parse(m.data).presence.count, 2);
    const added = await expectEvent(alice1, 'pusher_internal:member_added');
    assert.equal(added.data, bobData, 'the joining channel data byte for byte');

    // Alice's second socket: no announcement, Alice counted once.
    const alice2 = await open(port);
    join(alice2, ch, { userId: 'alice', userInfo: 'second' });
    m = await expectEvent(alice2, 'pusher_internal:subscription_succeeded');
    const presence = JSON.parse(m.data).presence;
    assert.deepEqual(presence.ids.sort(), ['alice', 'bob']);
    assert.equal(presence.count, 2);
    assert.deepEqual(presence.hash.alice, { a: 2, name: 'Alice', z: 1 }, 'the earliest socket\'s info');
    assert.equal(await drained(port, [bob, alice1, alice2], ch), true, 'no member_added for a user already there');

    // Refused joins: nothing stored, nothing announced.
    const eve = await open(port);
    for (const channelData of ['', 'not json', '{"user_id":5}']) {
      subscribe(eve, ch, { auth: auth(eve, ch, { channelData }), channel_data: channelData });
      assert.deepEqual(await eve.json(), RECONNECT, JSON.stringify(channelData));
    }
    assert.equal(await drained(port, [bob, alice1, alice2], ch), true);

    // Alice's first socket leaves: she is still there through the second.
    alice1.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: ch } }));
    assert.equal(await answered(alice1), true, 'the unsubscribe is done');
    assert.equal(await drained(port, [bob, alice2], ch), true, 'no member_removed while the user has a socket');
    alice2.destroy();
    assert.deepEqual(await bob.json(), { event: 'pusher_internal:member_removed', channel: ch, data: '{"user_id":"alice"}' });

    // A client event on a presence channel names the sender's user in its webhook.
    bob.sendText(JSON.stringify({ event: 'client-wave', channel: ch, data: 'hi' }));
    const wave = await hooks.waitFor((e) => e.find((x) => x.name === 'client_event' && x.event === 'client-wave'));
    assert.deepEqual(wave, { name: 'client_event', channel: ch, event: 'client-wave', data: 'hi', socket_id: bob.id, user_id: 'bob' });

    // The same socket subscribing again as another user leaves as the old one.
    join(bob, ch, { userId: 'robert' });
    await expectEvent(bob, 'pusher_internal:subscription_succeeded');
    const carol = await open(port);
    join(carol, ch, { userId: 'carol' });
    const seen = JSON.parse((await expectEvent(carol, 'pusher_internal:subscription_succeeded')).data).presence;
    assert.deepEqual(seen.ids.sort(), ['carol', 'robert']);
    carol.destroy();

    const events = await hooks.waitFor((e) => e.filter((x) => x.channel === ch && x.name === 'member_removed').length >= 2 ? e : undefined);
    const mine = events.filter((x) => x.channel === ch);
    const users = (name) => mine.filter((x) => x.name === name).map((x) => x.user_id);
    assert.deepEqual(users('member_added').slice(0, 2), ['alice', 'bob'], 'each user once, alice\'s second socket not');
    assert.ok(users('member_added').includes('robert'));
    assert.deepEqual(users('member_removed').slice(0, 2).sort(), ['alice', 'bob']);
    assert.equal(mine.filter((x) => x.name === 'channel_occupied').length, 1);
    for (const s of [alice1, bob, eve]) s.destroy();
  });

  await t.test('client events', async () => {
    const ch = 'private-chat';
    const a = await open(port);
    const b = await open(port);
    join(a, ch);
    join(b, ch);
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    await expectEvent(b, 'pusher_internal:subscription_succeeded');
    a.sendText(JSON.stringify({ event: 'client-typing', channel: ch, data: { z: 1, a: [1.0, 'x'] } }));
    assert.deepEqual(await b.json(), { event: 'client-typing', channel: ch, data: { a: [1, 'x'], z: 1 } });
    a.sendText(JSON.stringify({ event: 'client-null', channel: ch }));
    assert.equal(await b.text(), `{"event":"client-null","channel":"${ch}","data":null}\n`);
    a.sendText(JSON.stringify({ event: 'client-str', channel: ch, data: 'hello' }));
    assert.deepEqual(await b.json(), { event: 'client-str', channel: ch, data: 'hello' });
    assert.equal(await drained(port, [a, b], ch), true, 'never echoed to the sender');

    a.sendText(`{"event":"client-big","channel":"${ch}","data":1e400}`);
    assert.deepEqual(await a.json(), RECONNECT);
    const c = await open(port);
    const refusals = [
      [c, ch, 'Client event rejected - you are not subscribed to private-chat'],
      [c, 'nowhere', 'Could not find a channel with the id nowhere'],
      [c, ` ${ch}`, `Could not find a channel with the id  ${ch}`],
    ];
    subscribe(c, 'public-room');
    await expectEvent(c, 'pusher_internal:subscription_succeeded');
    refusals.push([c, 'public-room', 'Client event rejected - only supported on private and presence channels']);
    for (const [sock, channel, message] of refusals) {
      sock.sendText(JSON.stringify({ event: 'client-x', channel, data: {} }));
      assert.deepEqual(await sock.json(), NULL_CODE(message));
    }
    assert.equal(await drained(port, [b, a], ch), true, 'nothing delivered for refusals');

    const closed = await open(port, 'closed-key');
    closed.sendText(JSON.stringify({ event: 'client-x', channel: ch, data: {} }));
    assert.deepEqual(await closed.json(), NULL_CODE('To send client events, you must enable this feature in the Settings.'));

    const hook = await hooks.waitFor((e) => e.find((x) => x.name === 'client_event' && x.event === 'client-typing'));
    assert.deepEqual(hook, { name: 'client_event', channel: ch, event: 'client-typing', data: { a: [1, 'x'], z: 1 }, socket_id: a.id });
    const nullHook = await hooks.waitFor((e) => e.find((x) => x.name === 'client_event' && x.event === 'client-null'));
    assert.equal('data' in nullHook, false);
    for (const s of [a, b, c, closed]) s.destroy();
  });

  await t.test('webhooks: occupied and vacated once per transition, signed', async () => {
    const ch = 'transitions';
    const count = (name) => hooks.events().filter((x) => x.channel === ch && x.name === name).length;
    const a = await open(port);
    const b = await open(port);
    subscribe(a, ch);
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    subscribe(a, ch); // again, as the only subscriber: nothing fires
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    subscribe(b, ch);
    await expectEvent(b, 'pusher_internal:subscription_succeeded');
    a.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: ch } }));
    b.destroy(); // the last one leaves by disconnecting
    await hooks.waitFor(() => count('channel_vacated') === 1);
    subscribe(a, ch);
    await expectEvent(a, 'pusher_internal:subscription_succeeded');
    await hooks.waitFor(() => count('channel_occupied') === 2);
    assert.equal(count('channel_vacated'), 1);
    const mine = hooks.hooks.filter((h) => h.json.events[0].channel === ch);
    for (const h of mine) {
      assert.equal(h.valid, true, 'the signature checks out with the pusher SDK');
      assert.equal(h.headers['content-type'], 'application/json');
      assert.equal(h.headers['x-pusher-key'], 'demo-key');
      assert.match(String(h.json.time_ms), /^\d{13}$/);
      assert.deepEqual(Object.keys(h.json.events[0]), ['name', 'channel']);
    }
    a.destroy();
  });

  await t.test('a disconnect leaves every channel and removes emptied ones', async () => {
    const a = await open(port);
    const watcher = await open(port);
    join(watcher, 'presence-d', { userId: 'w' });
    await expectEvent(watcher, 'pusher_internal:subscription_succeeded');
    for (const ch of ['d1', 'private-d2', 'presence-d']) {
      join(a, ch, { userId: 'leaver' });
      await expectEvent(a, 'pusher_internal:subscription_succeeded');
    }
    await expectEvent(watcher, 'pusher_internal:member_added');
    a.socket.resetAndDestroy();
    assert.deepEqual(await watcher.json(), { event: 'pusher_internal:member_removed', channel: 'presence-d', data: '{"user_id":"leaver"}' });
    await hooks.waitFor((e) => ['d1', 'private-d2'].every((ch) => e.some((x) => x.channel === ch && x.name === 'channel_vacated')));
    await logged(server, /remove the Channel d1 from Application demo/);
    await logged(server, /remove the Channel private-d2 from Application demo/);
    watcher.destroy();
  });
});
