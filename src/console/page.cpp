/*
 * Holds a complete HTML page as one literal and hands it out unchanged. In the browser its script
 * takes a filter from the URL and then runs two flows: connect opens the event stream, whose
 * messages go through addRow to the top of the table, and poll fetches the state that renderState
 * draws. The flows share filter and appNames: renderState fills appNames and addRow reads it, so a
 * row that comes before the first state shows the bare app_id. apply replaces filter, rewrites the
 * URL and reconnects, while poll picks the new filter up on its next round.
 */
#include "console/page.hpp"

namespace tarvic::console {

namespace {

// A raw literal, so quotes and backslashes in the script stand as they are. poll sets its next
// timer after the current fetch has ended, so state requests do not overlap, however slow the
// answer. A kind from the server becomes a class name: api_event gets k-api_event and reads "api
// event", so a new kind needs a style rule here, and a case in details() if it has any. trim
// deletes from the bottom, where the oldest rows are: a 501st row pushes out the first. Events
// that arrive while paused are counted, not kept, so Resume does not bring them back.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarvic debug console</title>
<style>
  :root { --ink: #1d2329; --muted: #66717c; --line: #dde2e7; --panel: #f6f8fa; --accent: #2357c5; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--ink); background: #fff; }
  header { display: flex; align-items: center; gap: 12px; padding: 10px 18px; border-bottom: 1px solid var(--line); }
  header h1 { font-size: 17px; margin: 0; font-weight: 600; }
  header .note { color: var(--muted); font-size: 13px; }
  #status { margin-left: auto; font-size: 13px; padding: 2px 10px; border-radius: 10px; background: #eceff2; }
  #status.live { background: #dcf3e3; color: #17622f; }
  #status.reconnecting, #status.closed { background: #fbe3e1; color: #8a1f17; }
  form#filters { display: flex; flex-wrap: wrap; align-items: center; gap: 8px 14px; padding: 10px 18px; background: var(--panel); border-bottom: 1px solid var(--line); }
  form#filters label { color: var(--muted); font-size: 13px; }
  select, input, button { font: inherit; }
  select, input { padding: 3px 6px; border: 1px solid #c4ccd4; border-radius: 4px; background: #fff; }
  select { max-width: 22em; }
  input#channel { width: 18em; }
  button { padding: 3px 12px; border: 1px solid #c4ccd4; border-radius: 4px; background: #fff; cursor: pointer; }
  button.primary { background: var(--accent); border-color: var(--accent); color: #fff; }
  main { display: grid; grid-template-columns: minmax(260px, 1fr) 3fr; gap: 0; min-height: calc(100vh - 100px); }
  #state { border-right: 1px solid var(--line); padding: 12px 16px; overflow: auto; }
  #tail-panel { padding: 12px 16px; overflow: auto; }
  h2 { font-size: 15px; margin: 0 0 2px; }
  h3 { font-size: 13px; margin: 0 0 8px; color: var(--muted); font-weight: 500; text-transform: uppercase; letter-spacing: .04em; }
  .app { margin-bottom: 18px; }
  .app .id, .muted { color: var(--muted); font-weight: 400; }
  .counts { margin: 2px 0 6px; }
  .counts b { font-variant-numeric: tabular-nums; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 3px 8px 3px 0; vertical-align: top; border-bottom: 1px solid #eef1f4; }
  th { font-size: 12px; color: var(--muted); font-weight: 500; }
  td.n { text-align: right; font-variant-numeric: tabular-nums; }
  .channel-link { border: 0; padding: 0; background: none; color: var(--accent); cursor: pointer; text-align: left; overflow-wrap: anywhere; }
  #tail td { font-size: 13px; }
  #tail td.time { white-space: nowrap; color: var(--muted); font-variant-numeric: tabular-nums; }
  #tail td.socket { white-space: nowrap; font-variant-numeric: tabular-nums; }
  #tail td.app, #tail td.channel { overflow-wrap: anywhere; }
  .kind { display: inline-block; padding: 0 7px; border-radius: 9px; font-size: 12px; white-space: nowrap; background: #eceff2; }
  .k-connected { background: #dcf3e3; color: #17622f; }
  .k-disconnected { background: #f1e4d6; color: #7a4312; }
  .k-subscribed { background: #e0eafc; color: #1f4797; }
  .k-unsubscribed { background: #eceaf7; color: #4a3f8c; }
  .k-api_event { background: #fff1c9; color: #6b5000; }
  .k-client_event { background: #f9e1f0; color: #80205c; }
  .k-webhook { background: #dff2f5; color: #0f5d69; }
  .event-name { font-weight: 600; }
  code.data { display: block; margin-top: 2px; padding: 3px 6px; background: var(--panel); border-radius: 3px; white-space: pre-wrap; overflow-wrap: anywhere; max-height: 9em; overflow: auto; font: 12px/1.4 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
  .ok { color: #17622f; }
  .bad { color: #a1261b; }
  tr.notice td { color: #8a1f17; background: #fdf1f0; }
  .empty { color: var(--muted); font-style: italic; }
</style>
</head>
<body>
<header>
  <h1>Tarvic debug console</h1>
  <span class="note">what this node sees: its sockets, channels, events and webhooks</span>
  <span id="status">connecting</span>
</header>
<form id="filters">
  <label for="app">Application</label>
  <select id="app"><option value="">all applications</option></select>
  <label for="channel">Channel</label>
  <input id="channel" placeholder="any channel" autocomplete="off" spellcheck="false">
  <button type="submit" class="primary">Apply</button>
  <button type="button" id="pause">Pause</button>
  <button type="button" id="clear">Clear</button>
  <span id="paused-note" class="muted"></span>
</form>
<main>
  <section id="state"><h3>Now</h3><div id="apps"><p class="empty">loading…</p></div></section>
  <section id="tail-panel">
    <h3>Live</h3>
    <table id="tail">
      <thead><tr><th>Time</th><th>Application</th><th>What</th><th>Socket</th><th>Channel</th><th>Details</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="tail-empty" class="empty">Nothing yet. Events appear here as they happen.</p>
  </section>
</main>
<script>
'use strict';
// Everything that comes from the server is set as text: names, channels
// and event data may hold any characters.
const MAX_ROWS = 500;
const STATE_EVERY_MS = 1500;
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
const appNames = new Map();  // app_id -> name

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

// Newest first.
function addRow(h) {
  const row = el('tr');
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

function renderApp(a) {
  const box = el('div', 'app');
  const title = el('h2', '', a.name || '(no name)');
  title.append(el('span', 'id', ' · ' + a.app_id + (a.enabled ? '' : ' · disabled')));
  box.append(title);
  const counts = el('div', 'counts');
  counts.append(el('b', '', a.connections), document.createTextNode(a.connections === 1 ? ' connection · ' : ' connections · '),
                el('b', '', a.channel_count), document.createTextNode(a.channel_count === 1 ? ' channel' : ' channels'));
  box.append(counts);
  if (a.channels.length) {
    const table = el('table', 'channels');
    const head = table.createTHead().insertRow();
    for (const t of ['Channel', 'Subscriptions', 'Users']) head.append(el('th', '', t));
    const body = table.createTBody();
    for (const c of a.channels) {
      const row = body.insertRow();
      row.dataset.channel = c.name;
      const name = el('td');
      name.append(channelLink(c.name));
      row.append(name, el('td', 'n', c.subscriptions), el('td', 'n', c.users === undefined ? '' : c.users));
    }
    box.append(table);
    if (a.channel_count > a.channels.length) box.append(el('p', 'muted', 'first ' + a.channels.length + ' of ' + a.channel_count + ' by name'));
  }
  return box;
}

function renderState(state) {
  const select = $('app');
  for (const a of state.apps) {
    appNames.set(a.app_id, a.name);
    if (![...select.options].some((o) => o.value === a.app_id)) {
      select.append(new Option((a.name || '(no name)') + ' (' + a.app_id + ')', a.app_id));
    }
  }
  select.value = filter.app;
  const apps = $('apps');
  apps.replaceChildren(...state.apps.map(renderApp));
  if (!state.apps.length) apps.append(el('p', 'empty', 'no application'));
}

async function poll() {
  try {
    const res = await fetch('/console/state' + query(false), { cache: 'no-store' });
    if (res.ok) renderState(await res.json());
  } catch (e) { /* the listener is away: try again */ }
  setTimeout(poll, STATE_EVERY_MS);
}

function apply() {
  filter = { app: $('app').value, channel: $('channel').value.trim() };
  const q = query(true);
  history.replaceState(null, '', location.pathname + q);
  connect();
}

$('filters').addEventListener('submit', (e) => { e.preventDefault(); apply(); });
$('app').addEventListener('change', apply);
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
</script>
</body>
</html>
)page";

}  // namespace

// The view points at static storage, so it stays valid for as long as the program runs and a
// caller may hold it without copying. Its length is worked out at compile time, and it takes in
// the newline after the closing html tag.
std::string_view Page() { return kPage; }

}  // namespace tarvic::console
