// Micro-benchmarks of the agent's per-execution work: decoding the claimed
// execution, encoding the request line for the adapter, assembling a long
// reply line from the adapter, URL joining, and one debug log record. And
// the agent's validation of a received document next to simdjson's DOM
// parser, on payloads of three shapes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/invoke/pyzelto.h"
#include "app/logutils/logger.h"
#include "base/json.h"
#include "bench/payload.h"
#include "sdk/httputils/url.h"
#include "sdk/models/execution.h"

namespace {

using namespace zelto;

std::string ExecutionText(size_t payload_size) {
  models::Execution e;
  e.id = "exe_1";
  e.execution_event.execution_id = "exe_1";
  e.execution_event.service = models::Service{"svc-1", "acme-greeter"};
  e.execution_event.executed_by = "bench";
  e.execution_event.http_request = models::ExecutionHttpRequest{"/echo", "POST"};
  e.execution_event.payload = *RawJson::Parse(bench::Payload(payload_size));
  e.runner_id = "r1";
  e.status = models::kStatusRunning;
  return models::EncodeExecution(e);
}

void BM_DecodeExecution(benchmark::State& state) {
  std::string text = ExecutionText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto e = models::DecodeExecution(text);
    if (!e) state.SkipWithError(e.error().Message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeExecution)->Arg(100)->Arg(1 << 20)->Arg(10 << 20);

// The request line as the link writes it: the event's members, then the
// payload's own text (not copied) and the closing bytes, in one writev.
void BM_EncodeExecutionRequest(benchmark::State& state) {
  auto e = models::DecodeExecution(ExecutionText(static_cast<size_t>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    invoke::RequestParts parts = invoke::EncodeExecutionRequestParts(e->execution_event);
    bytes += parts.head.size() + parts.payload.size() + parts.tail.size();
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeExecutionRequest)->Arg(100)->Arg(1 << 20)->Arg(10 << 20);

// The same line joined into one string (how it was made before): one copy
// of the payload, whose cost per byte rises once source and copy no longer
// fit in the cache.
void BM_EncodeExecutionRequestLine(benchmark::State& state) {
  auto e = models::DecodeExecution(ExecutionText(static_cast<size_t>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = invoke::EncodeExecutionRequest(e->execution_event);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeExecutionRequestLine)->Arg(100)->Arg(1 << 20)->Arg(10 << 20);

void BM_EncodeExecution(benchmark::State& state) {
  auto e = models::DecodeExecution(ExecutionText(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = models::EncodeExecution(*e);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeExecution)->Arg(100)->Arg(1 << 20);

// One Invoke through the adapter link whose reply line is of the given size:
// the request goes out, an adapter thread answers with the prepared line,
// and the link's reader assembles it and the reply is decoded.
void BM_IPCLongReply(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  std::string reply =
      R"({"type":"result","execution_id":"exe_1","response":)" + bench::Payload(size) + "}\n";
  int req[2], rep[2];
  if (::pipe2(req, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread adapter([&] {
    std::string buf(1 << 16, '\0');
    bool hello = true;
    for (;;) {
      ssize_t n = ::read(req[0], buf.data(), buf.size());
      if (n <= 0) return;
      // Requests here are small: one read holds a whole line.
      std::string_view out =
          hello ? std::string_view("{\"type\":\"hello_ack\",\"protocol_version\":1}\n") : reply;
      hello = false;
      while (!out.empty()) {
        ssize_t w = ::write(rep[1], out.data(), out.size());
        if (w <= 0) return;
        out.remove_prefix(static_cast<size_t>(w));
      }
    }
  });
  {
    auto link = invoke::NewPyzeltoInvoker(Context::Background(), nullptr, log::Logger(),
                                          {.in_fd = rep[0], .out_fd = req[1]});
    if (!link) {
      state.SkipWithError(link.error().Message().c_str());
    } else {
      models::ExecutionEvent event;
      event.execution_id = "exe_1";
      event.service = models::Service{"svc-1", "acme-greeter"};
      for (auto _ : state) {
        auto r = (*link)->Invoke(Context::Background(), event);
        if (!r) state.SkipWithError(r.error().Message().c_str());
        benchmark::DoNotOptimize(r);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    }
  }
  ::close(req[1]);
  adapter.join();
  for (int fd : {req[0], rep[0], rep[1]}) ::close(fd);
}
BENCHMARK(BM_IPCLongReply)->Arg(100)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime();

void BM_JoinURL(benchmark::State& state) {
  for (auto _ : state) {
    std::string u = httputils::JoinUrl("https://gateway.example.com/v1/", "agent", "executions",
                                       "exe_0123456789abcdef", "succeeded");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_JoinURL);

// One record as the agent logs per execution, through the JSON handler into
// the rotating debug log file (the console takes info and above only).
void BM_DebugLogRecord(benchmark::State& state) {
  char dir[] = "/tmp/zelto-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir, 1);
  auto bundle = logutils::New([](std::string_view) { return Error(); }, "bench-debug-log",
                              log::Level::kInfo, "text", false);
  if (!bundle) {
    state.SkipWithError(bundle.error().Message().c_str());
  } else {
    log::Logger logger = bundle->logger.With({{"component", "agent"}});
    for (auto _ : state) {
      logger.Debug("marking execution succeeded", {{"execution_id", "exe_0123456789abcdef"}});
    }
    bundle->close();
  }
  ::setenv("HOME", old_home.c_str(), 1);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DebugLogRecord);

// About 1 MiB documents, each one object as the agent receives them.
enum Shape : int64_t { kRecords, kLongString, kDeep100, kDeep1000 };

// An array of chains {"a":[{"a":[ ... 1 ... ]}]} each `depth` containers
// deep, filling about `size` bytes.
std::string Nested(size_t size, int depth) {
  std::string chain;
  for (int i = 0; i < depth / 2; i++) chain += R"({"a":[)";
  chain += '1';
  for (int i = 0; i < depth / 2; i++) chain += "]}";
  std::string s = R"({"d":[)";
  while (s.size() + chain.size() + 3 < size) {
    if (s.back() != '[') s += ',';
    s += chain;
  }
  return s + "]}";
}

std::string ShapeText(int64_t shape) {
  constexpr size_t kSize = 1 << 20;
  switch (shape) {
    case kRecords:
      return bench::Payload(kSize);
    case kLongString: {
      std::string s = R"({"text":")";
      static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog ";
      while (s.size() + kWords.size() + 2 < kSize) s += kWords;
      return s + "\"}";
    }
    case kDeep100:
      return Nested(kSize, 100);
    default:
      return Nested(kSize, 1000);
  }
}

const char* ShapeName(int64_t shape) {
  static constexpr const char* kNames[] = {"records", "long string", "depth 100", "depth 1000"};
  return kNames[shape];
}

// What the agent does with each document it receives: one scan that
// validates it and lists its members, each with its exact text and whether
// that text is already compact.
void BM_ValidateScanObject(benchmark::State& state) {
  const std::string text = ShapeText(state.range(0));
  for (auto _ : state) {
    auto members = ScanObject(text);
    if (!members) state.SkipWithError(members.error().Message().c_str());
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(ShapeName(state.range(0)));
}
BENCHMARK(BM_ValidateScanObject)->DenseRange(kRecords, kDeep1000);

// simdjson's DOM parser on the same documents, at its best: the text is
// already padded as it requires, and the parser's buffers are reused.
void BM_ValidateSimdjson(benchmark::State& state) {
  const simdjson::padded_string text(ShapeText(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text);
    if (doc.error()) state.SkipWithError(simdjson::error_message(doc.error()));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(ShapeName(state.range(0)));
}
BENCHMARK(BM_ValidateSimdjson)->DenseRange(kRecords, kDeep1000);

}  // namespace

BENCHMARK_MAIN();
