// Runs the built program as a child process and captures what it prints.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/testutil/tempdir.h"
#include "e2e/process.h"

namespace zelto::e2e {

struct RunResult {
  int exit_code = -1;  // -signal when killed
  std::string out;
  std::string err;
};

// The environment of a child: PATH and a private HOME, plus extras.
// Variables mapped to nullopt are left out.
using Env = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> BuildEnv(const std::string& home, const Env& extra) {
  std::map<std::string, std::optional<std::string>> env;
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home;
  // No session bus unless a test provides one: keyring calls fail fast.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home + "/no-bus";
  // A sanitizer build checks the child with the same settings (the
  // ThreadSanitizer suppressions among them).
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

// The program under test with args, a private HOME and extra environment.
inline SpawnSpec AgentSpec(const std::vector<std::string>& args, const std::string& home,
                           const Env& extra = {}, const std::string& cwd = "") {
  SpawnSpec spec;
  spec.argv = {ZELTO_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = BuildEnv(home, extra);
  spec.cwd = cwd;
  return spec;
}

// Runs the binary with args; stdin gets `input` and is then closed.
inline RunResult RunBinary(const std::vector<std::string>& args, const std::string& home,
                           const Env& extra = {}, const std::string& input = "",
                           const std::string& cwd = "") {
  Process p(AgentSpec(args, home, extra, cwd));
  if (!p.Started()) return {};
  signal(SIGPIPE, SIG_IGN);  // the program may end before it reads its input
  (void)!write(p.In(), input.data(), input.size());
  p.CloseIn();
  RunResult r;
  ReadUntilClosed(p.TakeOut(), p.TakeErr(),
                  [&](int i, std::string_view chunk) { (i == 0 ? r.out : r.err).append(chunk); });
  r.exit_code = p.Wait();
  return r;
}

// a followed by b: a command line with more arguments.
inline std::vector<std::string> With(std::vector<std::string> a,
                                     const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How many times what occurs in s (overlaps counted).
inline size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace zelto::e2e
