'use strict';
// The debug console's page in headless Chromium: it lists the applications
// with their sockets and channels, shows an event published through the
// signed API within a deadline, puts names and data in the page as text
// only, and filters its tail by channel. A screenshot of the page is kept
// in the build directory ($TARVIC_ARTEFACTS, else artefacts/ next to
// TARVIC_BIN).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const Pusher = require('pusher');
const { BIN, start } = require('./lib/server');
const { open, join } = require('./lib/clients');
const { launch } = require('./compat/chromium');

const ARTEFACTS = process.env.TARVIC_ARTEFACTS || path.join(path.dirname(BIN), 'artefacts');
const HOSTILE = '<img src=x onerror="window.injected=1">';

function get(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

// The tail's rows as the page shows them: kind and text.
const ROWS = "[...document.querySelectorAll('#tail tbody tr')].map((r) => ({ kind: r.dataset.kind, text: r.textContent }))";

test('the console page shows the applications and the live tail, as text only', async (t) => {
  const server = await start({
    metrics: true,
    apps: [
      { name: `<i>demo</i> & ${HOSTILE}`, app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true },
      { name: 'shop', app_id: '2', key: 'shop-key', secret: 'shop-secret', enabled: true },
    ],
  });
  t.after(() => server.stop());

  const page = await get(server.metricsPort, '/console');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.headers['content-security-policy'], /default-src 'none'/);
  // Nothing is fetched from anywhere but the listener itself.
  assert.doesNotMatch(page.body, /(src|href)=["']?(https?:)?\/\//);

  const browser = await launch(`http://127.0.0.1:${server.metricsPort}/console`);
  t.after(() => browser.close());
  await browser.command('Emulation.setDeviceMetricsOverride', { width: 1400, height: 860, deviceScaleFactor: 1, mobile: false });
  await browser.waitFor("document.querySelectorAll('#apps .app').length === 2 && document.getElementById('status').textContent === 'live'",
    15000, 'both applications and a live tail');

  const raw = await open(server.port);
  join(raw, 'presence-room', { userId: 'ada', userInfo: { name: 'Ada' } });
  await raw.json();
  join(raw, 'console-news');
  await raw.json();
  const api = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  await api.trigger('console-news', 'headline', { text: `Grüße ${HOSTILE}` });

  await browser.waitFor(`${ROWS}.some((r) => r.kind === 'api_event' && r.text.includes('headline') && r.text.includes('console-news') && r.text.includes(${JSON.stringify(HOSTILE)}))`,
    10000, 'the published event in the tail');
  const rows = await browser.evaluate(ROWS);
  assert.ok(rows.some((r) => r.kind === 'connected' && r.text.includes(raw.id)));
  assert.ok(rows.some((r) => r.kind === 'subscribed' && r.text.includes('presence-room') && r.text.includes('user ada')));
  // The state, polled: the presence channel with its one user, the socket.
  await browser.waitFor("[...document.querySelectorAll('#apps tr')].some((r) => r.dataset.channel === 'presence-room' && r.cells[1].textContent === '1' && r.cells[2].textContent === '1')",
    10000, 'the presence channel in the state');
  assert.match(await browser.evaluate("document.querySelector('#apps .app .counts').textContent"), /^1 connection · 2 channels$/);
  // Names and data from the server are text in the page, never markup.
  assert.equal(await browser.evaluate("document.querySelectorAll('img, i').length"), 0);
  assert.equal(await browser.evaluate('window.injected'), undefined);
  assert.ok((await browser.evaluate("document.querySelector('#apps h2').textContent")).startsWith(`<i>demo</i> & ${HOSTILE}`));

  // A channel filter from the page reopens the stream with it.
  await browser.evaluate("document.getElementById('clear').click(); document.getElementById('channel').value = 'console-news'; document.getElementById('filters').requestSubmit(); true");
  await browser.waitFor("document.getElementById('status').textContent === 'live' && location.search === '?channel=console-news'",
    10000, 'the filtered tail');
  await api.trigger('elsewhere', 'ignored', {});
  await api.trigger('console-news', 'second', { n: 2 });
  await browser.waitFor(`${ROWS}.some((r) => r.text.includes('second'))`, 10000, 'the second event');
  assert.ok((await browser.evaluate(ROWS)).every((r) => r.text.includes('console-news')));

  // Back to every channel for the picture.
  await browser.evaluate("document.getElementById('channel').value = ''; document.getElementById('filters').requestSubmit(); true");
  await browser.waitFor("document.getElementById('status').textContent === 'live'", 10000, 'the whole tail');
  const shop = await open(server.port, 'shop-key');
  join(shop, 'private-orders', { key: 'shop-key', secret: 'shop-secret' });
  await shop.json();
  raw.sendText(JSON.stringify({ event: 'pusher:unsubscribe', data: { channel: 'presence-room' } }));
  await api.trigger('console-news', 'third', { items: [1, 2, 3], note: 'the console shows the data as sent' });
  await browser.waitFor(`${ROWS}.some((r) => r.text.includes('third')) && ${ROWS}.some((r) => r.kind === 'unsubscribed')`
    + " && [...document.querySelectorAll('#apps tr')].some((r) => r.dataset.channel === 'private-orders')",
    10000, 'the third event, the unsubscribe and the state after them');
  const shot = await browser.command('Page.captureScreenshot', { format: 'png' });
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTEFACTS, 'console.png'), Buffer.from(shot.result.data, 'base64'));
});
