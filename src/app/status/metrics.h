// The agent's metrics in the Prometheus text exposition format, version
// 0.0.4, written here rather than through a metrics library so that the
// binary keeps needing only libc at start.
#pragma once

#include <string>

#include "app/status/recorder.h"

namespace zelto::status {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of the snapshot and of this process (memory, descriptors,
// CPU time, start time).
std::string RenderMetrics(const Snapshot& s);

}  // namespace zelto::status
