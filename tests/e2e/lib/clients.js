'use strict';
// Protocol-level helpers over raw sockets: connect and learn the socket ID,
// subscribe with a signature made here with the application's secret.

const crypto = require('node:crypto');
const { connect } = require('./rawws');

const GREETING = /"socket_id\\":\\"(\d+\.\d+)\\"/;

async function open(port, key = 'demo-key') {
  const raw = await connect(port, `/app/${key}?protocol=7`);
  const greeting = await raw.text();
  const match = GREETING.exec(greeting);
  if (!match) throw new Error(`no greeting: ${greeting}`);
  raw.id = match[1];
  return raw;
}

function sign(secret, parts) {
  return crypto.createHmac('sha256', secret).update(parts.join(':')).digest('hex');
}

// The auth a back end would hand out for this socket and channel.
function auth(raw, channel, { key = 'demo-key', secret = 'demo-secret', channelData } = {}) {
  const parts = [raw.id, channel];
  if (channelData !== undefined) parts.push(channelData);
  return `${key}:${sign(secret, parts)}`;
}

function subscribe(raw, channel, data = {}) {
  raw.sendText(JSON.stringify({ event: 'pusher:subscribe', data: { channel, ...data } }));
}

// Subscribes with a valid signature for private and presence channels.
function join(raw, channel, { userId, userInfo, channelData, ...rest } = {}) {
  if (channel.startsWith('presence-')) {
    channelData ??= JSON.stringify({ user_id: userId, user_info: userInfo });
    subscribe(raw, channel, { auth: auth(raw, channel, { channelData, ...rest }), channel_data: channelData });
  } else if (channel.startsWith('private-')) {
    subscribe(raw, channel, { auth: auth(raw, channel, rest) });
  } else {
    subscribe(raw, channel);
  }
}

// Reads messages until one matches `event` (skipping none: a different one fails).
async function expectEvent(raw, event, ms) {
  const m = await raw.json(ms);
  if (m.event !== event) throw new Error(`expected ${event}, got ${JSON.stringify(m)}`);
  return m;
}

// True when nothing arrives within `ms`.
async function quiet(raw, ms = 200) {
  try {
    const f = await raw.next(ms);
    return f === undefined ? true : f;
  } catch {
    return true;
  }
}

module.exports = { open, sign, auth, subscribe, join, expectEvent, quiet };
