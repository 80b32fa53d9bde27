// What the status servers answer: the JSON of a snapshot, and the routes of
// the status address (--status-addr): /healthz, /readyz, /metrics, the page
// at / and the JSON it polls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/login/callback_server.h"
#include "app/status/recorder.h"

namespace zelto::status {

// The snapshot as JSON: who and how the agent is; with_recent adds the
// recent executions, the newest first.
std::string SnapshotJson(const Snapshot& s, bool with_recent);

// Whether a request's Host header may reach a server bound to port: an IP
// literal (IPv4, or IPv6 in brackets) or "localhost", with no port or with
// port itself. A name that could resolve anywhere (DNS rebinding) is refused.
bool HostAllowed(const std::string& host, int port);

// The routes of the status address. Only GET and HEAD are served; nothing
// carries cross-origin headers.
login::CallbackServer::Handler HttpHandler(std::shared_ptr<Recorder> recorder,
                                           std::shared_ptr<const std::atomic<int>> port);

// The route of the local socket `status` asks: GET /status.
login::CallbackServer::Handler SocketHandler(std::shared_ptr<Recorder> recorder);

}  // namespace zelto::status
