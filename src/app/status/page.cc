/*
 * Holds the status page as one compile-time string and derives two things from it: the bytes of
 * its inline script, and the Content-Security-Policy sent with the page, whose script hash must
 * match those bytes exactly. The script polls executions.json relative to the page about once a
 * second, and it schedules the next request only after the previous one has settled, so requests
 * never overlap. It builds every cell with textContent, so routes, errors and payloads show as
 * text and are never parsed as markup. A failed poll leaves the last table in place and writes the
 * reason into the note.
 */
#include "app/status/page.h"

namespace zelto::status {

namespace {

// The page and its script, written once: the script's text is the part
// between its tags, so that its hash below covers exactly what the browser
// runs.
constexpr std::string_view kWhole = R"zpage(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zelto-service-agent: executions</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; }
#summary div { margin: 0.1em 0; }
table { border-collapse: collapse; margin-top: 1em; width: 100%; }
th, td { border-bottom: 1px solid #ddd; padding: 0.3em 0.5em; text-align: left; vertical-align: top; }
td.route { font-family: monospace; }
tr.failed td.outcome, tr.unreported td.outcome, .error { color: #b00; }
tr.succeeded td.outcome { color: #070; }
pre { margin: 0.2em 0; max-height: 12em; overflow: auto; white-space: pre-wrap; word-break: break-all; background: #f6f6f6; }
.label { font-size: 0.85em; color: #666; }
</style>
</head>
<body>
<h1>Recent executions</h1>
<div id="summary"></div>
<p id="note"></p>
<table>
<thead><tr><th>#</th><th>claimed at</th><th>route</th><th>outcome</th><th>claim ms</th><th>adapter ms</th><th>mark ms</th><th>bytes in / out</th><th>error, payload, response</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<script>
"use strict";
(function () {
  var rows = document.getElementById("rows");
  var summary = document.getElementById("summary");
  var note = document.getElementById("note");
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function field(name, value) {
    var d = el("div");
    d.appendChild(el("b", name + ": "));
    d.appendChild(el("span", value));
    summary.appendChild(d);
  }
  function render(s) {
    summary.replaceChildren();
    field("service", s.service + " (pid " + s.pid + ", " + s.version + ")");
    var state = s.state;
    if (s.backoff) state += " (failure " + s.backoff.failures + ", next try " + s.backoff.next_try_at + ")";
    field("state", state);
    field("connected", s.connected ? "yes" : "no: " + s.not_ready_reason);
    field("executions", s.executions.served + " served, " + s.executions.failed + " failed");
    if (s.last_error) field("last error", s.last_error);
    note.textContent = s.bodies ? "" : "Payloads and responses are not kept (run with --status-bodies to see them).";
    rows.replaceChildren();
    s.recent.forEach(function (r) {
      var tr = el("tr", null, "execution " + r.outcome);
      tr.appendChild(el("td", r.seq));
      tr.appendChild(el("td", r.claimed_at));
      tr.appendChild(el("td", r.route, "route"));
      tr.appendChild(el("td", r.outcome, "outcome"));
      tr.appendChild(el("td", r.claim_ms));
      tr.appendChild(el("td", r.adapter_ms));
      tr.appendChild(el("td", r.mark_ms));
      tr.appendChild(el("td", r.payload_bytes + " / " + r.response_bytes));
      var detail = el("td", null, "detail");
      if (r.error) detail.appendChild(el("div", r.error, "error"));
      if (r.payload !== undefined) {
        detail.appendChild(el("div", "payload", "label"));
        detail.appendChild(el("pre", r.payload, "payload"));
      }
      if (r.response !== undefined) {
        detail.appendChild(el("div", "response", "label"));
        detail.appendChild(el("pre", r.response, "response"));
      }
      tr.appendChild(detail);
      rows.appendChild(tr);
    });
  }
  function poll() {
    fetch("executions.json", { cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (s) { render(s); document.body.dataset.updated = String(Date.now()); })
      .catch(function (e) { note.textContent = "The agent does not answer: " + e.message; })
      .finally(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
</script>
</body>
</html>
)zpage";
// 8 is the length of "<script>", so the script starts at the first byte after the opening tag,
// which here is the newline that follows it; both searches run at compile time on the literal.
constexpr size_t kScriptStart = kWhole.find("<script>") + 8;
constexpr size_t kScriptEnd = kWhole.find("</script>");

}  // namespace

const std::string_view kPage = kWhole;
// The script is every byte between the tags, including its first and last newlines, because the
// browser hashes exactly that text; changing any character inside the script, whitespace included,
// makes the hash below stop matching, and the browser then refuses to run the script.
const std::string_view kPageScript = kWhole.substr(kScriptStart, kScriptEnd - kScriptStart);
const std::string_view kPageScriptHash = "hGLdKI5xAcxQZ2zR20FDe39cbyd46nJZ/qKuBm7l3LM=";

std::string PageSecurityPolicy() {
  // Only the style block may be inline without a hash; connect-src 'self' lets the script fetch
  // executions.json from the same origin, and everything else, including framing the page and form
  // targets, is refused.
  return "default-src 'none'; script-src 'sha256-" + std::string(kPageScriptHash) +
         "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

}  // namespace zelto::status
