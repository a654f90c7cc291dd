/*
 * Keeps a stylesheet for the console as one compile-time string and returns it as a view. It is
 * plain data: no state, no setup and no order of calls. The rules find their elements by id and
 * class name, so renaming a selector means renaming it in the markup and script that use it too.
 * Nothing in the text refers to another resource: there is no import, url or web font, which suits
 * a page policy that starts from default-src 'none'.
 */
#include "console/page.hpp"

namespace tarvic::console {

namespace {

// The raw literal runs to the first )style" and takes quotes and parentheses as they are, but a
// C++ comment inside it would become part of the CSS. The colours in :root are shared through
// var(), so a change there reaches each rule that uses them. The side column is a quarter of the
// width but at least 260px: a 1200px window gives 300 and 900, an 800px one 260 and 540. Long
// channel names and event data may break anywhere, so they don't widen the table, and tabular-nums
// keeps changing digits from shifting.
constexpr std::string_view kStyle = R"style(:root { --ink: #1d2329; --muted: #66717c; --line: #dde2e7; --panel: #f6f8fa; --accent: #2357c5; }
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
#side { border-right: 1px solid var(--line); overflow: auto; }
#state, #send-panel { padding: 12px 16px; }
#send-panel { border-top: 1px solid var(--line); }
form#send { display: grid; grid-template-columns: auto minmax(0, 1fr); gap: 6px 10px; align-items: center; }
form#send select, form#send input, form#send textarea { width: 100%; min-width: 0; max-width: none; }
form#send label { color: var(--muted); font-size: 13px; }
form#send textarea { font: 12px/1.4 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; padding: 3px 6px; border: 1px solid #c4ccd4; border-radius: 4px; resize: vertical; }
form#send div { grid-column: 1 / -1; }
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
.k-refused { background: #fbe3e1; color: #8a1f17; }
.stats { display: grid; grid-template-columns: auto auto 1fr; gap: 0 8px; align-items: center; margin: 4px 0 8px; font-size: 12px; }
.stats .label { color: var(--muted); }
.stats .value { text-align: right; font-variant-numeric: tabular-nums; }
svg.spark { width: 100%; max-width: 180px; height: 22px; background: var(--panel); border-radius: 2px; }
svg.spark polyline { fill: none; stroke: var(--accent); stroke-width: 1.5; vector-effect: non-scaling-stroke; }
.event-name { font-weight: 600; }
code.data { display: block; margin-top: 2px; padding: 3px 6px; background: var(--panel); border-radius: 3px; white-space: pre-wrap; overflow-wrap: anywhere; max-height: 9em; overflow: auto; font: 12px/1.4 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
.ok { color: #17622f; }
.bad { color: #a1261b; }
tr.notice td { color: #8a1f17; background: #fdf1f0; }
.empty { color: var(--muted); font-style: italic; }
)style";

}  // namespace

// The view points into the constant's static storage, so it stays valid for the whole run and
// callers may keep it without copying.
std::string_view Style() { return kStyle; }

}  // namespace tarvic::console
