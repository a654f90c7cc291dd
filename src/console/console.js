'use strict';
// Everything that comes from the server is set as text: names, channels
// and event data may hold any characters.
const MAX_ROWS = 500;
const STATE_EVERY_MS = 1500;
// Samples kept of each application for its sparklines: 5 minutes.
const HISTORY = Math.round((5 * 60 * 1000) / STATE_EVERY_MS);
const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);
function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const initial = new URLSearchParams(location.search);
let filter = { app: initial.get('app') || '', channel: initial.get('channel') || '' };
let source = null;
let paused = false;
let missed = 0;
let lastState = { apps: [] };
const appNames = new Map();  // app_id -> name
const samples = new Map();   // app_id -> [{time, connections, messages_in, messages_out, publishes}]

function query(extra) {
  const q = new URLSearchParams();
  if (filter.app) q.set('app', filter.app);
  if (extra && filter.channel) q.set('channel', filter.channel);
  const s = q.toString();
  return s ? '?' + s : '';
}

function setStatus(text) {
  const s = $('status');
  s.textContent = text;
  s.className = text;
}

// The stream is filtered by the server: a console watching one application
// or channel is sent nothing else.
function connect() {
  if (source) source.close();
  source = new EventSource('/console/events' + query(true));
  setStatus('connecting');
  source.onopen = () => setStatus('live');
  source.onerror = () => setStatus(source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting');
  source.onmessage = (m) => {
    let h;
    try { h = JSON.parse(m.data); } catch (e) { return; }
    if (paused) { missed++; showPaused(); return; }
    addRow(h);
  };
  source.addEventListener('dropped', (m) => {
    let n = 0;
    try { n = JSON.parse(m.data).dropped; } catch (e) { return; }
    addNotice(n + ' event' + (n === 1 ? '' : 's') + ' dropped: this console fell behind the server');
  });
}

// The server's rule for a stream, for what is already shown: the
// application, and a channel the happening concerns.
function matches(h) {
  if (filter.app && h.app_id !== filter.app) return false;
  if (!filter.channel) return true;
  return h.channel === filter.channel || (h.channels || []).includes(filter.channel);
}

function appLabel(id) {
  const name = appNames.get(id);
  return name ? name + ' (' + id + ')' : id || '';
}

function timeText(ms) {
  const d = new Date(ms);
  const p = (n, w) => String(n).padStart(w, '0');
  return p(d.getHours(), 2) + ':' + p(d.getMinutes(), 2) + ':' + p(d.getSeconds(), 2) + '.' + p(d.getMilliseconds(), 3);
}

// The SDKs send an API event's data as a JSON string holding the payload:
// shown is what the string holds.
function dataText(data) {
  try {
    const v = JSON.parse(data);
    if (typeof v === 'string') return v;
  } catch (e) { /* cut short, or not JSON: shown as it came */ }
  return data;
}

function dataBlock(h) {
  const code = el('code', 'data', dataText(h.data));
  if (h.data_bytes > h.data.length) code.title = 'first part of ' + h.data_bytes + ' bytes';
  return code;
}

function details(h) {
  const cell = el('td', 'details');
  switch (h.kind) {
    case 'api_event':
    case 'client_event':
      cell.append(el('span', 'event-name', h.event));
      if (h.kind === 'api_event' && h.socket_id) cell.append(el('span', 'muted', ' not to ' + h.socket_id));
      if (h.data !== undefined) cell.append(dataBlock(h));
      break;
    case 'webhook':
      cell.append(el('span', 'event-name', h.event));
      if (h.user_id) cell.append(el('span', 'muted', ' user ' + h.user_id));
      cell.append(document.createTextNode(' → '));
      if (h.status) cell.append(el('span', h.status >= 200 && h.status < 300 ? 'ok' : 'bad', 'status ' + h.status));
      else cell.append(el('span', 'bad', h.detail || 'no answer'));
      break;
    case 'refused':
      cell.append(el('span', 'bad', 'refused ' + (h.event || '') + ': ' + (h.detail || 'no reason given')));
      if (h.status) cell.append(el('span', 'muted', ' · status ' + h.status));
      if (h.user_id) cell.append(el('span', 'muted', ' · user ' + h.user_id));
      break;
    case 'subscribed':
    case 'unsubscribed':
      if (h.user_id) cell.append(el('span', 'muted', 'user ' + h.user_id));
      break;
    case 'disconnected':
      if (h.detail) cell.append(el('span', 'muted', h.detail));
      break;
  }
  return cell;
}

function trim() {
  const body = $('tail').tBodies[0];
  while (body.rows.length > MAX_ROWS) body.deleteRow(body.rows.length - 1);
  $('tail-empty').hidden = body.rows.length > 0;
}

// Newest first. The row keeps its happening, for the filters applied later.
function addRow(h) {
  const row = el('tr');
  row.happening = h;
  row.dataset.kind = h.kind;
  row.append(el('td', 'time', timeText(h.time)));
  row.append(el('td', 'app', appLabel(h.app_id)));
  const what = el('td');
  what.append(el('span', 'kind k-' + h.kind, h.kind.replace('_', ' ')));
  row.append(what);
  row.append(el('td', 'socket', h.socket_id || ''));
  const channels = h.channel ? [h.channel] : (h.channels || []);
  row.append(el('td', 'channel', channels.join(', ')));
  row.append(details(h));
  $('tail').tBodies[0].prepend(row);
  trim();
}

function addNotice(text) {
  const row = el('tr', 'notice');
  row.dataset.kind = 'dropped';
  const cell = el('td', '', text);
  cell.colSpan = 6;
  row.append(cell);
  $('tail').tBodies[0].prepend(row);
  trim();
}

// Rows the filter does not take go, and the notices of the stream before.
function filterShown() {
  for (const row of [...$('tail').tBodies[0].rows]) {
    if (!row.happening || !matches(row.happening)) row.remove();
  }
  trim();
}

function showPaused() {
  $('paused-note').textContent = paused ? 'paused' + (missed ? ', ' + missed + ' not shown' : '') : '';
}

function channelLink(name) {
  const b = el('button', 'channel-link', name);
  b.type = 'button';
  b.title = 'show this channel only';
  b.addEventListener('click', () => { $('channel').value = name; apply(); });
  return b;
}

// Keeps the application's counts, HISTORY of them at most.
function keepSample(a, time) {
  let list = samples.get(a.app_id);
  if (!list) samples.set(a.app_id, list = []);
  list.push({ time, connections: a.connections, messages_in: a.messages_in, messages_out: a.messages_out,
              publishes: a.publishes });
  if (list.length > HISTORY) list.splice(0, list.length - HISTORY);
}

// One value per sample: a gauge as it was, a counter as its rate a second
// since the sample before (none for the first; 0 after a restart).
function series(list, name, rate) {
  if (!rate) return list.map((s) => s[name]);
  const out = [];
  for (let i = 1; i < list.length; i++) {
    const seconds = (list[i].time - list[i - 1].time) / 1000;
    const grown = list[i][name] - list[i - 1][name];
    out.push(seconds > 0 && grown > 0 ? grown / seconds : 0);
  }
  return out;
}

// The newest value at the right edge; the scale from 0 to the largest shown.
function sparkline(values, name) {
  const width = HISTORY - 1, height = 20;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'spark');
  svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.dataset.series = name;
  const top = Math.max(1, ...values);
  const points = values.map((v, i) => (width - (values.length - 1 - i)) + ',' + (height - 1 - (v / top) * (height - 2)).toFixed(2));
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('points', points.join(' '));
  svg.append(line);
  return svg;
}

function numberText(v, rate) {
  if (v === undefined) return '–';
  return rate ? (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + '/s' : String(v);
}

function renderStats(a) {
  const box = el('div', 'stats');
  const list = samples.get(a.app_id) || [];
  const shown = [['connections', 'connections', false], ['messages_in', 'messages in', true],
                 ['messages_out', 'messages out', true], ['publishes', 'publishes', true]];
  for (const [name, label, rate] of shown) {
    const values = series(list, name, rate);
    const value = el('span', 'value', numberText(values[values.length - 1], rate));
    value.dataset.series = name;
    box.append(el('span', 'label', label), value, sparkline(values, name));
  }
  return box;
}

function renderApp(a) {
  const box = el('div', 'app');
  box.dataset.app = a.app_id;
  const title = el('h2', '', a.name || '(no name)');
  title.append(el('span', 'id', ' · ' + a.app_id + (a.enabled ? '' : ' · disabled')));
  box.append(title);
  const counts = el('div', 'counts');
  counts.append(el('b', '', a.connections), document.createTextNode(a.connections === 1 ? ' connection · ' : ' connections · '),
                el('b', '', a.channel_count), document.createTextNode(a.channel_count === 1 ? ' channel' : ' channels'));
  box.append(counts, renderStats(a));
  const channels = filter.channel ? a.channels.filter((c) => c.name === filter.channel) : a.channels;
  if (channels.length) {
    const table = el('table', 'channels');
    const head = table.createTHead().insertRow();
    for (const t of ['Channel', 'Subscriptions', 'Users']) head.append(el('th', '', t));
    const body = table.createTBody();
    for (const c of channels) {
      const row = body.insertRow();
      row.dataset.channel = c.name;
      const name = el('td');
      name.append(channelLink(c.name));
      row.append(name, el('td', 'n', c.subscriptions), el('td', 'n', c.users === undefined ? '' : c.users));
    }
    box.append(table);
    if (!filter.channel && a.channel_count > a.channels.length) {
      box.append(el('p', 'muted', 'first ' + a.channels.length + ' of ' + a.channel_count + ' by name'));
    }
  } else if (filter.channel) {
    box.append(el('p', 'muted', 'not occupied: ' + filter.channel));
  }
  return box;
}

function addOption(select, a) {
  if (![...select.options].some((o) => o.value === a.app_id)) {
    select.append(new Option((a.name || '(no name)') + ' (' + a.app_id + ')', a.app_id));
  }
}

// What the filter takes of the last state polled.
function renderState() {
  const select = $('app');
  for (const a of lastState.apps) {
    appNames.set(a.app_id, a.name);
    addOption(select, a);
    addOption($('send-app'), a);
  }
  select.value = filter.app;
  const shown = lastState.apps.filter((a) => !filter.app || a.app_id === filter.app);
  const apps = $('apps');
  apps.replaceChildren(...shown.map(renderApp));
  if (!shown.length) apps.append(el('p', 'empty', 'no application'));
}

// An answer to a poll made under another filter is not shown.
async function poll() {
  const asked = query(false);
  try {
    const res = await fetch('/console/state' + asked, { cache: 'no-store' });
    if (res.ok) {
      const state = await res.json();
      const time = Date.now();
      for (const a of state.apps) keepSample(a, time);
      if (asked === query(false)) {
        lastState = state;
        renderState();
      }
    }
  } catch (e) { /* the listener is away: try again */ }
  setTimeout(poll, STATE_EVERY_MS);
}

function apply() {
  filter = { app: $('app').value, channel: $('channel').value.trim() };
  const q = query(true);
  history.replaceState(null, '', location.pathname + q);
  filterShown();
  renderState();
  connect();
}

// The test event goes through the events API's own publish: its answer is
// the API's, {} or a status and its reason.
async function send() {
  const result = $('send-result');
  const app = $('send-app').value;
  const body = { name: $('send-event').value, channel: $('send-channel').value.trim(), data: $('send-data').value };
  result.textContent = 'sending…';
  result.className = 'muted';
  try {
    const res = await fetch('/console/apps/' + encodeURIComponent(app) + '/events', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), cache: 'no-store',
    });
    const text = (await res.text()).trim();
    result.textContent = res.ok ? 'sent' : res.status + ': ' + text;
    result.className = res.ok ? 'ok' : 'bad';
  } catch (e) {
    result.textContent = 'not sent: ' + e.message;
    result.className = 'bad';
  }
}

$('filters').addEventListener('submit', (e) => { e.preventDefault(); apply(); });
$('app').addEventListener('change', apply);
$('send').addEventListener('submit', (e) => { e.preventDefault(); send(); });
$('pause').addEventListener('click', () => {
  paused = !paused;
  missed = 0;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  showPaused();
});
$('clear').addEventListener('click', () => { $('tail').tBodies[0].replaceChildren(); trim(); });
$('channel').value = filter.channel;
connect();
poll();
