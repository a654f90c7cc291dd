'use strict';
// One HTTP request on a connection of its own, to a loopback port.

const http = require('node:http');

// Resolves with {status, headers, body} once the answer is read. A body is
// sent as application/json unless `headers` says otherwise.
function send(port, { method, path, body, headers = {} }) {
  return new Promise((resolve, reject) => {
    const all = body ? { 'content-type': 'application/json', ...headers } : headers;
    const req = http.request({ host: '127.0.0.1', port, method, path, agent: false, headers: all }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.setTimeout(5000, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.on('error', reject);
    req.end(body);
  });
}

module.exports = { send };
