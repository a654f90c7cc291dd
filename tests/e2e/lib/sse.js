'use strict';
// A Server-Sent Events reader over Node's http client, for the console's
// live tail: it parses the stream as a browser's EventSource does (fields
// up to a blank line make one event; lines starting with ":" are comments)
// and lets a test wait, with a deadline, for the events it expects.

const http = require('node:http');

// Opens GET `path` on the loopback `port`; resolves once the answer head
// has arrived (for the console: once the stream is registered with the
// server's feed). `events` holds {event, data} in arrival order.
function openStream(port, path, { ms = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const stream = { events: [], status: 0, headers: {}, comments: 0, closed: false, waiters: [] };
    const wake = () => { for (const w of stream.waiters.splice(0)) w(); };
    const req = http.get({ host: '127.0.0.1', port, path, agent: false }, (res) => {
      // The deadline is the head's: a stream may stay quiet, or unread, for long.
      req.setTimeout(0);
      stream.status = res.statusCode;
      stream.headers = res.headers;
      stream.response = res;
      res.setEncoding('utf8');
      let buffer = '';
      let fields = {};
      res.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          if (line === '') {
            if (fields.data !== undefined) stream.events.push({ event: fields.event ?? 'message', data: fields.data });
            fields = {};
          } else if (line.startsWith(':')) {
            stream.comments++;
          } else {
            const colon = line.indexOf(':');
            const name = colon < 0 ? line : line.slice(0, colon);
            const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
            fields[name] = name === 'data' && fields.data !== undefined ? `${fields.data}\n${value}` : value;
          }
        }
        wake();
      });
      res.on('end', () => { stream.closed = true; wake(); });
      res.on('error', () => { stream.closed = true; wake(); });
      resolve(stream);
    });
    req.setTimeout(ms, () => req.destroy(new Error(`no answer head for ${path}`)));
    req.on('error', reject);
    stream.request = req;
    // The happenings as parsed JSON, dropped notices left out.
    stream.happenings = () => stream.events.filter((e) => e.event === 'message').map((e) => JSON.parse(e.data));
    // Resolves to check()'s first truthy value; fails past `ms`.
    stream.waitFor = async (check, waitMs = 10000, what = 'an event') => {
      const stop = Date.now() + waitMs;
      for (;;) {
        const v = check(stream.happenings(), stream);
        if (v) return v;
        if (Date.now() > stop) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(stream.events)}`);
        await new Promise((r) => { const t = setTimeout(r, Math.max(1, stop - Date.now())); stream.waiters.push(() => { clearTimeout(t); r(); }); });
      }
    };
    // A reader that falls behind: the bytes stay in the network's buffers.
    stream.pause = () => stream.response.pause();
    stream.resume = () => stream.response.resume();
    stream.close = () => req.destroy();
  });
}

module.exports = { openStream };
