// The prompts and their context: a prompt waiting on an open pipe ends as
// soon as its context does, with the context's error, and a prompt whose
// context has already ended asks nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "app/prompt/prompt.h"
#include "app/testutil/file_contents.h"

namespace zelto::prompt {
namespace {

// An input pipe whose writing end stays open (nobody has answered yet) and
// a memory file as the output.
class OpenConsole {
 public:
  OpenConsole() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    in_ = fds[0];
    writer_ = fds[1];
    out_ = ::memfd_create("prompt-out", 0);
    reader_ = std::make_unique<LineReader>(in_, "/dev/stdin");
    prompter_ = std::make_unique<Prompter>(reader_.get(), out_);
  }
  ~OpenConsole() {
    for (int fd : {in_, writer_, out_}) ::close(fd);
  }
  Prompter& GetPrompter() { return *prompter_; }
  LineReader& Reader() { return *reader_; }
  void Type(const std::string& text) {
    EXPECT_EQ(::write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string Output() const { return testutil::ContentsFromStart(out_); }

 private:
  int in_ = -1, writer_ = -1, out_ = -1;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<Prompter> prompter_;
};

char TaskState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Runs wait on a thread of its own, ends the context with kErrInterrupted
// once that thread sleeps (waiting for input), and returns wait's error.
Error InterruptWhileWaiting(const std::function<Error(const Context&)>& wait) {
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  std::atomic<pid_t> tid{0};
  Error got = Error::New("not run");
  std::thread t([&, ctx = ctx] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = wait(ctx);
  });
  while (tid == 0) std::this_thread::yield();
  while (TaskState(tid) != 'S') std::this_thread::yield();
  cancel(kErrInterrupted);
  t.join();
  return got;
}

struct PromptCase {
  const char* name;
  std::function<Error(Prompter&, const Context&)> ask;
  std::string shown;  // what the prompt writes before it waits
};

std::vector<PromptCase> PromptCases() {
  return {
      {"select",
       [](Prompter& p, const Context& ctx) {
         auto r = p.Select(ctx, "Pick", {"a", "b"});
         return r ? Error::New("answered") : r.error();
       },
       "\nPick:\n  1. a\n  2. b\n\nEnter a number (1-2): "},
      {"read a line",
       [](Prompter& p, const Context& ctx) {
         auto r = p.ReadLine(ctx, "Name");
         return r ? Error::New("answered") : r.error();
       },
       "Name: "},
      {"confirm",
       [](Prompter& p, const Context& ctx) {
         auto r = p.Confirm(ctx, "Sure?", true);
         return r ? Error::New("answered") : r.error();
       },
       "Sure? [Y/n]: "},
  };
}

TEST(PromptContextTest, EachPromptEndsWhenItsContextEndsWhileItWaits) {
  for (const auto& c : PromptCases()) {
    SCOPED_TRACE(c.name);
    OpenConsole con;
    Error e =
        InterruptWhileWaiting([&](const Context& ctx) { return c.ask(con.GetPrompter(), ctx); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Same(kErrInterrupted)) << e.Message();
    EXPECT_TRUE(Is(e, kErrCanceled));
    EXPECT_EQ(e.Message(), "interrupted");
    // The question's line is ended; nothing else is written.
    EXPECT_EQ(con.Output(), c.shown + "\n");
  }
}

TEST(PromptContextTest, AnEndedContextAsksNothingEvenWithAnAnswerWaiting) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (const auto& c : PromptCases()) {
    SCOPED_TRACE(c.name);
    OpenConsole con;
    con.Type("1\n");
    Error e = c.ask(con.GetPrompter(), ctx);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Same(kErrCanceled)) << e.Message();
    EXPECT_EQ(con.Output(), "");
    // The answer is still there for whoever reads next.
    auto line = con.Reader().ReadLine(Context::Background());
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, "1\n");
  }
}

// Ctrl-C in the middle of a piped line: the text read so far is not lost
// for a later read.
TEST(PromptContextTest, AnInterruptedReadKeepsTheUnfinishedLine) {
  OpenConsole con;
  con.Type("par");
  Error e = InterruptWhileWaiting([&](const Context& ctx) {
    auto r = con.Reader().ReadLine(ctx);
    return r ? Error::New("read " + *r) : r.error();
  });
  EXPECT_TRUE(e.Same(kErrInterrupted)) << e.Message();
  con.Type("tial\n");
  auto line = con.Reader().ReadLine(Context::Background());
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "partial\n");
}

// While the context goes on, a prompt waits as long as it takes.
TEST(PromptContextTest, ALiveContextWaitsForTheAnswer) {
  OpenConsole con;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<pid_t> tid{0};
  Result<size_t> got = Fail(Error::New("not asked"));
  std::thread t([&, ctx = ctx] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = con.GetPrompter().Select(ctx, "Pick", {"a", "b"});
  });
  while (tid == 0) std::this_thread::yield();
  while (TaskState(tid) != 'S') std::this_thread::yield();
  con.Type("2\n");
  t.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 1u);
}

}  // namespace
}  // namespace zelto::prompt
