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

// Collects what the page's policy refused, from before the page's own code runs.
const WATCH_POLICY = "window.violations = []; document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI));";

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
  // The page's own script and style, and nothing inline.
  const policy = page.headers['content-security-policy'];
  assert.match(policy, /default-src 'none'/);
  assert.match(policy, /script-src 'self';/);
  assert.match(policy, /style-src 'self';/);
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  assert.doesNotMatch(page.body, /<script(?![^>]*\bsrc=)|<style|\sstyle=|\son[a-z]+=/i);
  // Nothing is fetched from anywhere but the listener itself.
  assert.doesNotMatch(page.body, /(src|href)=["']?(https?:)?\/\//);
  for (const [p, type] of [['/console/console.js', /^text\/javascript/], ['/console/console.css', /^text\/css/]]) {
    const asset = await get(server.metricsPort, p);
    assert.equal(asset.status, 200, p);
    assert.match(asset.headers['content-type'], type, p);
    assert.equal(asset.headers['x-content-type-options'], 'nosniff', p);
    assert.ok(page.body.includes(`"${p}"`), p);
  }

  // Loaded again with a watch on the policy from the first line on: the
  // page breaks none of it.
  const browser = await launch(`http://127.0.0.1:${server.metricsPort}/console`);
  t.after(() => browser.close());
  await browser.command('Page.enable', {});
  await browser.command('Page.addScriptToEvaluateOnNewDocument', { source: WATCH_POLICY });
  await browser.command('Page.reload', {});
  await browser.command('Emulation.setDeviceMetricsOverride', { width: 1400, height: 860, deviceScaleFactor: 1, mobile: false });
  await browser.waitFor("window.violations && document.querySelectorAll('#apps .app').length === 2 && document.getElementById('status').textContent === 'live'",
    15000, 'both applications and a live tail');
  assert.equal(await browser.evaluate("getComputedStyle(document.querySelector('header')).display"), 'flex', 'the style applies');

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

  // A channel filter from the page takes away at once what it does not
  // match, in the tail and in the state, and reopens the stream with it.
  const filtered = await browser.evaluate("document.getElementById('channel').value = 'console-news'; document.getElementById('filters').requestSubmit();"
    + ` ({ rows: ${ROWS}, channels: [...document.querySelectorAll('#apps tr[data-channel]')].map((r) => r.dataset.channel) })`);
  assert.ok(filtered.rows.length > 0 && filtered.rows.every((r) => r.text.includes('console-news')), JSON.stringify(filtered.rows));
  assert.deepEqual(filtered.channels, ['console-news']);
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
  assert.deepEqual(await browser.evaluate('window.violations'), []);
  const shot = await browser.command('Page.captureScreenshot', { format: 'png' });
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTEFACTS, 'console.png'), Buffer.from(shot.result.data, 'base64'));
});

test('the page narrows what it shows to a filter, sends a test event, draws its rates and shows refusals', async (t) => {
  const server = await start({
    metrics: true,
    apps: [
      { name: 'demo', app_id: '1', key: 'demo-key', secret: 'demo-secret', enabled: true },
      { name: 'shop', app_id: '2', key: 'shop-key', secret: 'shop-secret', enabled: true },
    ],
  });
  t.after(() => server.stop());
  const browser = await launch(`http://127.0.0.1:${server.metricsPort}/console`);
  t.after(() => browser.close());
  await browser.waitFor("document.querySelectorAll('#apps .app').length === 2 && document.getElementById('status').textContent === 'live'",
    15000, 'both applications and a live tail');

  const raw = await open(server.port);
  join(raw, 'news');
  await raw.json();
  const shop = await open(server.port, 'shop-key');
  join(shop, 'orders');
  await shop.json();
  const apps = "[...document.querySelectorAll('#tail tbody tr')].map((r) => r.happening && r.happening.app_id)";
  await browser.waitFor(`${apps}.includes('1') && ${apps}.includes('2')`, 10000, 'rows of both applications');

  // Applied, a filter takes away at once the rows and the state it does not match.
  const shown = await browser.evaluate("document.getElementById('app').value = '2'; document.getElementById('app').dispatchEvent(new Event('change'));"
    + ` ({ rows: ${apps}, state: [...document.querySelectorAll('#apps .app')].map((a) => a.dataset.app) })`);
  assert.ok(shown.rows.length > 0 && shown.rows.every((a) => a === '2'), JSON.stringify(shown.rows));
  assert.deepEqual(shown.state, ['2']);
  await browser.waitFor("document.getElementById('status').textContent === 'live' && location.search === '?app=2'", 10000, 'the stream of shop');
  await browser.evaluate("document.getElementById('app').value = ''; document.getElementById('app').dispatchEvent(new Event('change')); true");
  await browser.waitFor("document.getElementById('status').textContent === 'live' && document.querySelectorAll('#apps .app').length === 2",
    10000, 'every application again');

  // The test event reaches the subscriber, and the API's refusal shows in the form.
  const sendForm = (channel, event, data) => browser.evaluate("document.getElementById('send-result').textContent = '';"
    + `document.getElementById('send-app').value = '1'; document.getElementById('send-channel').value = ${JSON.stringify(channel)};`
    + `document.getElementById('send-event').value = ${JSON.stringify(event)}; document.getElementById('send-data').value = ${JSON.stringify(data)};`
    + "document.getElementById('send').requestSubmit(); true");
  await sendForm('news', 'from-console', '{"hello":"world"}');
  assert.deepEqual(await raw.json(), { event: 'from-console', channel: 'news', data: '{"hello":"world"}' });
  await browser.waitFor("document.getElementById('send-result').textContent === 'sent'", 10000, 'the answer');
  await browser.waitFor(`${ROWS}.some((r) => r.kind === 'api_event' && r.text.includes('from-console'))`, 10000, 'the event in the tail');
  await sendForm('no spaces here', 'from-console', 'x');
  await browser.waitFor("document.getElementById('send-result').textContent === '400: Invalid channel name'", 10000, 'the refusal');
  // The server's own refusal row for it reaches the tail too.
  await browser.waitFor(`${ROWS}.some((r) => r.kind === 'refused' && r.text.includes('refused api: invalid_name · status 400'))`,
    10000, 'the refusal in the tail');

  // Four sparklines per application; the publishes' rate rises with publishes.
  assert.equal(await browser.evaluate("document.querySelectorAll('#apps .app[data-app=\"1\"] svg.spark polyline').length"), 4);
  const api = new Pusher({ appId: '1', key: 'demo-key', secret: 'demo-secret', host: '127.0.0.1', port: server.port, useTLS: false });
  for (let i = 0; i < 5; i++) await api.trigger('news', 'tick', { i });
  const points = "document.querySelector('#apps .app[data-app=\"1\"] svg.spark[data-series=\"publishes\"] polyline').getAttribute('points').split(' ')";
  await browser.waitFor(`${points}.length >= 3 && series(samples.get('1'), 'publishes', true).some((v) => v > 0)`
    + " && series(samples.get('1'), 'messages_out', true).some((v) => v > 0)", 10000, 'a rate of publishes and messages out');
  const drawn = await browser.evaluate(`({ points: ${points}.length, samples: samples.get('1').length })`);
  assert.equal(drawn.points, drawn.samples - 1, 'one point per rate between two samples');

  // A refusal row as the stream sends it, and the filters' treatment of it.
  await browser.evaluate("addRow({ time: Date.now(), kind: 'refused', app_id: '1', event: 'subscription', detail: 'bad_signature', channel: 'private-vault', socket_id: '123.456' });"
    + "addRow({ time: Date.now(), kind: 'refused', app_id: '1', event: 'api', detail: 'bad_signature', status: 401 }); true");
  const refused = await browser.evaluate("[...document.querySelectorAll('#tail tbody tr[data-kind=\"refused\"]')].map((r) => [...r.cells].slice(2).map((c) => c.textContent))");
  assert.deepEqual(refused, [
    ['refused', '', '', 'refused api: bad_signature · status 401'],
    ['refused', '123.456', 'private-vault', 'refused subscription: bad_signature'],
    ['refused', '', '', 'refused api: invalid_name · status 400'],
  ]);
  await browser.evaluate("document.getElementById('channel').value = 'private-vault'; document.getElementById('filters').requestSubmit(); true");
  assert.deepEqual(await browser.evaluate(`${ROWS}.map((r) => r.kind)`), ['refused']);
});
