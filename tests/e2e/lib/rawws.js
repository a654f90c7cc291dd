'use strict';
// A WebSocket client over a plain TCP socket, byte by byte, for the cases a
// real client library will not produce: malformed frames, exact bytes.

const crypto = require('node:crypto');
const net = require('node:net');

// A client frame; options let a test break the rules.
function frame(opcode, payload = Buffer.alloc(0), { fin = true, rsv = 0, mask = true } = {}) {
  payload = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const head = [((fin ? 0x80 : 0) | (rsv << 4) | opcode) & 0xff];
  const len = payload.length;
  const maskBit = mask ? 0x80 : 0;
  if (len < 126) head.push(maskBit | len);
  else if (len < 65536) head.push(maskBit | 126, len >> 8, len & 0xff);
  else {
    head.push(maskBit | 127);
    const b = Buffer.alloc(8);
    b.writeBigUInt64BE(BigInt(len));
    head.push(...b);
  }
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = crypto.randomBytes(4);
  const masked = Buffer.from(payload.map((byte, i) => byte ^ key[i % 4]));
  return Buffer.concat([Buffer.from(head), key, masked]);
}

function closePayload(code, reason = '') {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(code);
  return Buffer.concat([b, Buffer.isBuffer(reason) ? reason : Buffer.from(reason)]);
}

class RawSocket {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.closed = false;
    this.head = undefined;
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.parse(); });
    socket.on('close', () => { this.closed = true; this.wake(); });
    socket.on('error', () => {});
  }

  parse() {
    if (this.head === undefined) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.head = this.buffer.subarray(0, end + 4).toString('latin1');
      this.buffer = this.buffer.subarray(end + 4);
    }
    // A refused handshake is plain HTTP: the rest is its body.
    if (!this.head.startsWith('HTTP/1.1 101 ')) { this.body = this.buffer.toString('latin1'); this.wake(); return; }
    for (;;) {
      if (this.buffer.length < 2) break;
      const b0 = this.buffer[0], b1 = this.buffer[1];
      let len = b1 & 0x7f, off = 2;
      if (len === 126) { if (this.buffer.length < 4) break; len = this.buffer.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (this.buffer.length < 10) break; len = Number(this.buffer.readBigUInt64BE(2)); off = 10; }
      if (this.buffer.length < off + len) break;
      const payload = this.buffer.subarray(off, off + len);
      this.frames.push({ fin: !!(b0 & 0x80), opcode: b0 & 0x0f, payload, masked: !!(b1 & 0x80), size: off + len });
      this.buffer = this.buffer.subarray(off + len);
    }
    this.wake();
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  async until(check, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
      const v = check();
      if (v !== undefined) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.max(1, deadline - Date.now()));
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  // The next frame from the server, or undefined once the connection closed.
  async next(ms = 10000) {
    return this.until(() => (this.frames.length ? this.frames.shift() : this.closed ? null : undefined), ms, 'a frame') ?? undefined;
  }

  // The next text message as a string.
  async text(ms = 10000) {
    const f = await this.next(ms);
    if (!f) throw new Error('connection closed before a message');
    if (f.opcode !== 1) throw new Error(`expected a text frame, got opcode ${f.opcode}`);
    return f.payload.toString('utf8');
  }

  async json(ms) { return JSON.parse(await this.text(ms)); }

  // Resolves once the server has closed the TCP connection.
  async end(ms = 10000) { return this.until(() => (this.closed ? true : undefined), ms, 'the connection to close'); }

  send(bytes) { this.socket.write(bytes); }
  sendText(text) { this.send(frame(1, text)); }
  destroy() { this.socket.destroy(); }
}

// Opens a socket and sends the upgrade request; resolves once the answer head arrived.
function connect(port, path, { headers = {}, host = '127.0.0.1', extra } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host });
    const raw = new RawSocket(socket);
    socket.on('error', reject);
    socket.on('connect', () => {
      const all = {
        Host: `${host}:${port}`, Upgrade: 'websocket', Connection: 'Upgrade',
        'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64'), 'Sec-WebSocket-Version': '13', ...headers,
      };
      let req = `GET ${path} HTTP/1.1\r\n`;
      for (const [k, v] of Object.entries(all)) if (v !== undefined) req += `${k}: ${v}\r\n`;
      req += '\r\n';
      socket.write(extra ? Buffer.concat([Buffer.from(req), Buffer.from(extra)]) : req);
      raw.until(() => (raw.head !== undefined ? raw.head : raw.closed ? '' : undefined), 10000, 'the answer head')
        .then(() => resolve(raw), reject);
    });
  });
}

module.exports = { frame, closePayload, connect, RawSocket };
