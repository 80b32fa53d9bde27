/*
 * Renders a snapshot as Prometheus text exposition: info, readiness and state gauges, counters
 * split by outcome or result, two latency histograms, back-off gauges, then process figures read
 * from /proc and getrlimit. Writer gathers the text. Head writes the HELP and TYPE lines once per
 * metric and Sample writes one line per label set, so each family is its Head followed by its
 * samples. Process figures that cannot be read stay at -1 and are left out, except the start time,
 * which falls back to the snapshot's.
 */
#include "app/status/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace zelto::status {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Gives the shortest form that reads back as the same double, so 1.0 is written as 1 and 0.25 as
// 0.25.
std::string Number(double v) { return fmt::format("{}", v); }

class Writer {
 public:
  void Head(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(std::string_view name, std::string_view labels, double v) {
    out_ += name;
    // Braces are doubled in the format string, so a label set k="v" comes out as {k="v"}. An empty
    // set writes the bare name.
    if (!labels.empty()) out_ += fmt::format("{{{}}}", labels);
    out_ += " " + Number(v) + "\n";
  }
  void One(std::string_view name, std::string_view type, std::string_view help, double v) {
    Head(name, type, help);
    Sample(name, "", v);
  }
  void Hist(std::string_view name, std::string_view help, const Histogram& h) {
    Head(name, "histogram", help);
    // Bucket counts are summed as they are written, because each le sample counts everything at or
    // below its bound. Per-bucket counts 2, 3, 1 give samples 2, 5, 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
      cumulative += h.buckets[i];
      Sample(fmt::format("{}_bucket", name), fmt::format("le=\"{}\"", Number(kLatencyBuckets[i])),
             static_cast<double>(cumulative));
    }
    // +Inf takes the total count rather than the running sum, so it also covers observations above
    // the last bound.
    Sample(fmt::format("{}_bucket", name), "le=\"+Inf\"", static_cast<double>(h.count));
    Sample(fmt::format("{}_sum", name), "", h.sum);
    Sample(fmt::format("{}_count", name), "", static_cast<double>(h.count));
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

double Seconds(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

struct ProcessStats {
  // -1 marks a figure that could not be read.
  double resident = -1, virtual_bytes = -1, cpu_seconds = -1, start_time = -1;
  double open_fds = -1, max_fds = -1;
};

ProcessStats ReadProcess() {
  ProcessStats p;
  // statm is in pages and stat's times are in clock ticks. These two values convert them to bytes
  // and seconds.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    // statm's first two numbers are the total size and the resident size, in pages.
    if (statm >> size >> resident) {
      p.virtual_bytes = size * page;
      p.resident = resident * page;
    }
  }
  {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which is in parentheses and may hold blanks.
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
      // close + 2 skips the parenthesis and the blank after it, so fields[0] is the state, field
      // 3. That makes fields[11], [12] and [19] fields 14, 15 and 22.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      std::vector<std::string> fields;
      while (rest >> field) fields.push_back(field);
      // utime, stime are fields 14 and 15, starttime 22 (counting from 1).
      if (fields.size() > 19) {
        // 150 user ticks plus 50 system ticks, at 100 ticks per second, give 2 seconds.
        p.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
        // starttime counts ticks since boot. Adding btime, the boot time in epoch seconds from
        // /proc/stat, gives the start in epoch seconds.
        double since_boot = std::stod(fields[19]) / ticks;
        std::ifstream st("/proc/stat");
        std::string key;
        // If no btime line is found, the start time stays -1.
        while (st >> key) {
          if (key == "btime") {
            double btime = 0;
            st >> btime;
            p.start_time = btime + since_boot;
            break;
          }
        }
      }
    }
  }
  // If the directory cannot be opened, open_fds stays -1.
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Descriptor entries are numbers, so skipping names that start with a dot drops only . and
      // ..
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    p.open_fds = n - 1;  // the directory being read
  }
  rlimit lim{};
  // Uses the soft limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) p.max_fds = static_cast<double>(lim.rlim_cur);
  return p;
}

}  // namespace

std::string RenderMetrics(const Snapshot& s) {
  Writer w;
  const Counters& c = s.counters;
  auto d = [](uint64_t v) { return static_cast<double>(v); };

  w.Head("zelto_agent_info", "gauge", "The agent's service and version; always 1.");
  // A constant 1 whose labels carry the service and version, escaped by LabelValue.
  w.Sample(
      "zelto_agent_info",
      fmt::format("service=\"{}\",version=\"{}\"", LabelValue(s.service), LabelValue(s.version)),
      1);
  w.One("zelto_agent_ready", "gauge",
        "1 while the token is valid, the gateway's last answer was good and the adapter is up.",
        s.Connected() ? 1 : 0);
  w.Head("zelto_agent_state", "gauge", "The work loop's state: 1 for the current one.");
  for (State st : {State::kStarting, State::kWaiting, State::kClaiming, State::kHandling,
                   State::kBackingOff, State::kStopping}) {
    // One sample per state: the bool comparison gives 1 for the current state and 0 for the rest.
    w.Sample("zelto_agent_state", fmt::format("state=\"{}\"", StateName(st)), s.state == st);
  }

  w.Head("zelto_agent_executions_total", "counter", "Executions handled, by outcome.");
  w.Sample("zelto_agent_executions_total", "outcome=\"succeeded\"", d(c.succeeded));
  w.Sample("zelto_agent_executions_total", "outcome=\"failed\"", d(c.failed));
  w.Sample("zelto_agent_executions_total", "outcome=\"unreported\"", d(c.unreported));
  w.Hist("zelto_agent_claim_to_mark_seconds",
         "From the claim's answer to the end of the outcome's report, per execution.",
         c.claim_to_mark);
  w.Hist("zelto_agent_adapter_round_trip_seconds",
         "From the claim's answer to the adapter's reply (or the documentation), per execution.",
         c.adapter_round_trip);

  w.Head("zelto_agent_waits_total", "counter", "Waits for work, by result.");
  w.Sample("zelto_agent_waits_total", "result=\"work\"", d(c.waits_work));
  w.Sample("zelto_agent_waits_total", "result=\"no_work\"", d(c.waits_no_work));
  w.Sample("zelto_agent_waits_total", "result=\"error\"", d(c.waits_error));
  w.Head("zelto_agent_claims_total", "counter", "Claims, by result.");
  w.Sample("zelto_agent_claims_total", "result=\"execution\"", d(c.claims_execution));
  w.Sample("zelto_agent_claims_total", "result=\"empty\"", d(c.claims_empty));
  w.Sample("zelto_agent_claims_total", "result=\"error\"", d(c.claims_error));
  w.Head("zelto_agent_errors_total", "counter", "Errors, by the step that failed.");
  w.Sample("zelto_agent_errors_total", "kind=\"wait\"", d(c.errors_wait));
  w.Sample("zelto_agent_errors_total", "kind=\"claim\"", d(c.errors_claim));
  w.Sample("zelto_agent_errors_total", "kind=\"invoke\"", d(c.errors_invoke));
  w.Sample("zelto_agent_errors_total", "kind=\"mark\"", d(c.errors_mark));
  w.Head("zelto_agent_gateway_requests_total", "counter",
         "Requests to the gateway, by whether a 2xx answer came back.");
  w.Sample("zelto_agent_gateway_requests_total", "result=\"ok\"", d(c.gateway_requests_ok));
  w.Sample("zelto_agent_gateway_requests_total", "result=\"failed\"", d(c.gateway_requests_failed));
  w.Head("zelto_agent_token_exchanges_total", "counter",
         "Exchanges of the API token for a gateway token, by result.");
  w.Sample("zelto_agent_token_exchanges_total", "result=\"ok\"", d(c.token_exchanges_ok));
  w.Sample("zelto_agent_token_exchanges_total", "result=\"failed\"", d(c.token_exchanges_failed));

  // failures and backoff are written as the snapshot holds them, with no check of the state here.
  bool backing_off = s.state == State::kBackingOff;
  w.One("zelto_agent_backoff_active", "gauge", "1 while the loop backs off after an error.",
        backing_off ? 1 : 0);
  w.One("zelto_agent_consecutive_failures", "gauge",
        "Failed cycles in a row while backing off; 0 otherwise.", static_cast<double>(s.failures));
  w.One("zelto_agent_backoff_seconds", "gauge", "The current back-off's length; 0 when none.",
        std::chrono::duration<double>(s.backoff).count());

  // Read on every scrape; nothing is cached.
  ProcessStats p = ReadProcess();
  auto process = [&](std::string_view name, std::string_view type, std::string_view help,
                     double v) {
    // A negative value is the -1 of an unread figure, and it is skipped along with its header.
    if (v >= 0) w.One(name, type, help, v);
  };
  process("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident);
  process("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
          p.virtual_bytes);
  process("process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds);
  process("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.max_fds);
  process("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
          p.cpu_seconds);
  process("process_start_time_seconds", "gauge",
          "Start time of the process since the Unix epoch in seconds.",
          p.start_time >= 0 ? p.start_time : Seconds(s.started));
  return w.Take();
}

}  // namespace zelto::status
