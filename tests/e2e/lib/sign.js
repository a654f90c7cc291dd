'use strict';
// Signed requests of the HTTP events API, made the way the `pusher` server
// SDK makes them, with options that break one part at a time.
//
// The SDK adds auth_key, auth_timestamp (seconds), auth_version=1.0 and, when
// there is a body, body_md5 (lower-case hex MD5 of the body) to the request's
// own parameters, sorts them by name, joins them as name=value with "&", and
// signs "METHOD\nPATH\nquery" with HMAC-SHA256 under the secret, lower-case
// hex, sent as auth_signature.

const crypto = require('node:crypto');

const hmac = (secret, text) => crypto.createHmac('sha256', secret).update(text).digest('hex');
const md5 = (body) => crypto.createHash('md5').update(body).digest('hex');
const now = () => Math.floor(Date.now() / 1000);

const pairsOf = (params) => (Array.isArray(params) ? params : Object.entries(params ?? {})).map(([k, v]) => [k, String(v)]);
const enc = (pairs) => pairs.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`);

// Returns {method, path: the request target with its query, body, signed: the text signed}.
//
// opts:
//   method, path (as sent, percent-escapes allowed), params ({} or [[name, value], ...]), body (string)
//   key, secret          the credentials (null key: no auth_key)
//   timestamp            seconds (null: none; a string is sent as written)
//   md5                  body_md5 to send (null: none; default the body's)
//   signAs               the params as the signature covers them, in place of `params`
//   signMethod, signPath the method and path as signed (default: METHOD upper-cased, path percent-decoded)
//   signature            auth_signature to send (null: none); upperHex: the right one in capitals
//   append               raw query text added after the signed pairs, not signed
//   reverse              the pairs in the URL in reverse order, auth_signature first
function signed(opts = {}) {
  const method = opts.method ?? 'GET';
  const body = opts.body;
  const auth = [];
  if (opts.key !== null) auth.push(['auth_key', opts.key ?? 'demo-key']);
  if (opts.timestamp !== null) auth.push(['auth_timestamp', String(opts.timestamp ?? now())]);
  auth.push(['auth_version', '1.0']);
  if (body && opts.md5 !== null) auth.push(['body_md5', opts.md5 ?? md5(body)]);

  const sent = [...auth, ...pairsOf(opts.params)];
  const covered = [...auth, ...pairsOf(opts.signAs ?? opts.params)]
    .sort((a, b) => (a[0].toLowerCase() < b[0].toLowerCase() ? -1 : a[0].toLowerCase() > b[0].toLowerCase() ? 1 : 0));
  const signPath = opts.signPath ?? decodeURIComponent(opts.path.split('?')[0]);
  const text = [opts.signMethod ?? method.toUpperCase(), signPath, covered.map(([k, v]) => `${k}=${v}`).join('&')].join('\n');
  let signature = opts.signature === undefined ? hmac(opts.secret ?? 'demo-secret', text) : opts.signature;
  if (opts.upperHex) signature = signature.toUpperCase();

  const pieces = enc(sent);
  if (opts.append) pieces.push(opts.append);
  if (signature !== null) pieces.push(`auth_signature=${signature}`);
  if (opts.reverse) pieces.reverse();
  return { method, path: `${opts.path}?${pieces.join('&')}`, body, signed: text };
}

module.exports = { signed, hmac, md5, now };
