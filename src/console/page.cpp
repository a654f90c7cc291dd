#include "console/page.hpp"

namespace tarvic::console {

namespace {

constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarvic debug console</title>
<link rel="stylesheet" href="/console/console.css">
<script src="/console/console.js" defer></script>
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
  <div id="side">
    <section id="state"><h3>Now</h3><div id="apps"><p class="empty">loading…</p></div></section>
    <section id="send-panel">
      <h3>Send a test event</h3>
      <form id="send">
        <label for="send-app">Application</label>
        <select id="send-app" required></select>
        <label for="send-channel">Channel</label>
        <input id="send-channel" required autocomplete="off" spellcheck="false" placeholder="my-channel">
        <label for="send-event">Event</label>
        <input id="send-event" required autocomplete="off" spellcheck="false" placeholder="my-event">
        <label for="send-data">Data</label>
        <textarea id="send-data" rows="3" spellcheck="false" placeholder='{"message":"hello"}'></textarea>
        <div><button type="submit" class="primary">Send</button> <span id="send-result" class="muted"></span></div>
      </form>
    </section>
  </div>
  <section id="tail-panel">
    <h3>Live</h3>
    <table id="tail">
      <thead><tr><th>Time</th><th>Application</th><th>What</th><th>Socket</th><th>Channel</th><th>Details</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="tail-empty" class="empty">Nothing yet. Events appear here as they happen.</p>
  </section>
</main>
</body>
</html>
)page";

}  // namespace

std::string_view Page() { return kPage; }

}  // namespace tarvic::console
