// What the status servers answer: the JSON of a snapshot, and the routes of
// the status address (--status-addr): /healthz, /readyz, /metrics, the page
// at / and the JSON it polls.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/httpserver/server.h"
#include "app/status/recorder.h"

namespace zelto::status {

// The snapshot as JSON: who and how the agent is; with_recent adds the
// recent executions, the newest first.
std::string SnapshotJson(const Snapshot& s, bool with_recent);

// The routes of the status address. Only GET and HEAD are served, to a
// request whose Host httpserver::HostAllowed lets through; nothing carries
// cross-origin headers.
httpserver::Server::Handler HttpHandler(std::shared_ptr<Recorder> recorder,
                                        std::shared_ptr<const std::atomic<int>> port);

// The route of the local socket `status` asks: GET /status.
httpserver::Server::Handler SocketHandler(std::shared_ptr<Recorder> recorder);

}  // namespace zelto::status
