/*
 * Drives LineReader and Prompter end to end over real pipes, checking both the returned values and
 * the exact bytes each prompt writes. Console preloads all of its input and closes the writing
 * end, so a read past that text ends with kErrEndOfInput. PipeFeed feeds large inputs from a
 * thread instead, and what is left in the pipe measures where the reader stopped. The signal test
 * polls /proc until the reading thread sleeps, so that the signal lands on the blocked read.
 */
#include "app/prompt/prompt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/testutil/file_contents.h"

namespace zelto::prompt {
namespace {

// Real pipes in, a memory file out: the prompts see what a process sees.
class Console {
 public:
  // The input is written and the writing end closed before the reader exists, so the input is
  // final: the first read can get all of it, and a read past it sees end of input.
  explicit Console(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    in_ = fds[0];
    // Inputs here fit in the pipe's buffer, so writing them all first cannot block.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The memory file keeps every byte the prompter writes, and Output reads it back from the
    // start whatever the write position is.
    out_ = ::memfd_create("prompt-out", 0);
    reader_ = std::make_unique<LineReader>(in_, "/dev/stdin");
    prompter_ = std::make_unique<Prompter>(reader_.get(), out_);
  }
  // Only two descriptors are closed here, because the writing end was already closed in the
  // constructor.
  ~Console() {
    ::close(in_);
    ::close(out_);
  }
  Prompter& GetPrompter() { return *prompter_; }
  LineReader& Reader() { return *reader_; }
  std::string Output() const { return testutil::ContentsFromStart(out_); }

 private:
  int in_ = -1;
  int out_ = -1;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<Prompter> prompter_;
};

// The answer of a confirmation that must not fail.
bool Answer(const Result<bool>& r) {
  // A failed result is recorded rather than aborting the test and counts as false, so the table
  // goes on to its next case.
  EXPECT_TRUE(r) << r.error().Message();
  return r && *r;
}

TEST(ReadLineTest, Cases) {
  struct Case {
    const char* name;
    std::string input;
    // For failing cases want holds the message, and end of input's message is "EOF".
    std::string want;  // the answer, or the error's message when failing
    bool fails;
  } cases[] = {
      {"trimmed", "  acme \t\n", "acme", false},
      {"carriage return trimmed", "acme\r\n", "acme", false},
      {"inner blanks kept", " my team \n", "my team", false},
      {"empty line", "\n", "", false},
      {"end of input", "", "EOF", true},
      {"last line without line feed", "acme", "EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input);
    auto got = con.GetPrompter().ReadLine(Context::Background(), "New namespace name");
    // The label is written once, even when the read that follows fails.
    EXPECT_EQ(con.Output(), "New namespace name: ");
    if (c.fails) {
      ASSERT_FALSE(got);
      // The error is kErrEndOfInput itself, not wrapped with the reader's name, so its message is
      // just "EOF".
      EXPECT_TRUE(Is(got.error(), kErrEndOfInput));
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadLineTest, LinesReadTogetherAreKeptForLaterPrompts) {
  // One pipe write delivers all three lines to the first read; the second
  // and third prompts must still get theirs.
  Console con("first\nsecond\n third \n");
  auto a = con.GetPrompter().ReadLine(Context::Background(), "a");
  auto b = con.GetPrompter().ReadLine(Context::Background(), "b");
  auto c = con.GetPrompter().ReadLine(Context::Background(), "c");
  // The fourth prompt runs past the preloaded text and must report end of input, not an empty
  // answer.
  auto d = con.GetPrompter().ReadLine(Context::Background(), "d");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, "first");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(*c, "third");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kErrEndOfInput));
  // Answers are never echoed; only the labels reach the output, back to back.
  EXPECT_EQ(con.Output(), "a: b: c: d: ");
}

TEST(LineReaderTest, LineLongerThanTheBuffer) {
  // 8209 bytes is two full buffers plus 17, so the line is appended across three reads. The third
  // read also takes the line feed and "next\n", so the second ReadLine is served from the bytes
  // the first one left buffered.
  std::string long_line(kReaderBufferSize * 2 + 17, 'x');
  Console con(long_line + "\nnext\n");
  auto first = con.Reader().ReadLine(Context::Background());
  auto second = con.Reader().ReadLine(Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, long_line + "\n");
  EXPECT_EQ(*second, "next\n");
}

// A writer on a real pipe: data is written from its own thread (it may not
// fit in the pipe) and the pipe is closed after it.
class PipeFeed {
 public:
  // The thread captures this and reads data_, so the destructor must join it before the members go
  // away.
  explicit PipeFeed(std::string data) : data_(std::move(data)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    int w = fds[1];
    writer_ = std::thread([this, w] {
      std::string_view rest = data_;
      while (!rest.empty()) {
        ssize_t n = ::write(w, rest.data(), rest.size());
        // On a failed or zero write the thread stops and still closes its end, so the reader sees
        // end of input rather than waiting forever.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(w);
    });
  }
  ~PipeFeed() {
    // Drain so that the writer finishes.
    (void)Rest();
    writer_.join();
    ::close(read_);
  }
  int Fd() const { return read_; }
  // Everything still in the pipe, up to its end.
  size_t Rest() {
    // The loop ends when read returns 0 or fails, and 0 comes only once the writer thread has
    // closed its end, so Rest waits for the whole feed.
    size_t total = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    return total;
  }

 private:
  std::string data_;
  int read_ = -1;
  std::thread writer_;
};

TEST(LineReaderTest, LinesAreCappedAt64KiB) {
  struct Case {
    const char* name;
    std::string input;
    bool fails;
  } cases[] = {
      {"at the cap", std::string(kMaxLineBytes, 'x').append("\nnext\n"), false},
      {"one byte over, with a line feed", std::string(kMaxLineBytes + 1, 'x').append("\nnext\n"),
       true},
      {"16 MiB without a line feed", std::string(16 << 20, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFeed feed(c.input);
    LineReader reader(feed.Fd(), "/dev/stdin");
    auto got = reader.ReadLine(Context::Background());
    if (!c.fails) {
      ASSERT_TRUE(got) << got.error().Message();
      // At exactly the cap the line is accepted, and its size includes the line feed, hence
      // kMaxLineBytes + 1.
      EXPECT_EQ(got->size(), kMaxLineBytes + 1);
      auto next = reader.ReadLine(Context::Background());
      ASSERT_TRUE(next) << next.error().Message();
      EXPECT_EQ(*next, "next\n");
      continue;
    }
    ASSERT_FALSE(got);
    // The message carries the name given to the reader, and Is still finds kErrLineTooLong inside
    // the wrapping.
    EXPECT_EQ(got.error().Message(), "read /dev/stdin: line longer than 65536 bytes");
    EXPECT_TRUE(Is(got.error(), kErrLineTooLong));
    // The reader stopped at the cap: no more than the cap and one buffer
    // left the pipe.
    size_t consumed = c.input.size() - feed.Rest();
    // The reader fails once the appended bytes would pass 65536, and no single read takes more
    // than 4096. In the 16 MiB case, 16 full reads reach 65536 exactly and the 17th trips the
    // check, so 69632 bytes are consumed, equal to the bound.
    EXPECT_LE(consumed, kMaxLineBytes + kReaderBufferSize);
  }
}

TEST(LineReaderTest, ReadErrorIsTheSystemError) {
  // An invalid descriptor gives the system's error with the reader's name in front, and that error
  // must stay apart from end of input.
  LineReader reader(-1, "/dev/stdin");
  auto got = reader.ReadLine(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read /dev/stdin: bad file descriptor");
  EXPECT_FALSE(Is(got.error(), kErrEndOfInput));
}

// The count is atomic because the handler runs on the reader thread while the main thread polls
// it.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals++; }

// The state letter of a task's stat file follows the last ')' and a space; searching from the
// right copes with a thread name that holds ')'. '?' means the file could not be read or parsed.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(LineReaderTest, SignalWhileWaitingDoesNotEndTheRead) {
  // A handler without SA_RESTART makes the blocked read fail with EINTR.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  // The previous disposition is saved in old and restored once the reader thread has finished.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0], "/dev/stdin");
  std::atomic<pid_t> tid{0};
  Result<std::string> got = Fail(Error::New("not read"));
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = reader.ReadLine(Context::Background());
  });
  while (tid == 0) std::this_thread::yield();
  // Interrupt the reader only once it is asleep in read(2).
  while (ThreadState(tid) != 'S') std::this_thread::yield();
  // The signal is sent to the reader thread itself, so that thread's blocked wait or read, not the
  // main thread, is the one interrupted.
  ASSERT_EQ(pthread_kill(t.native_handle(), SIGUSR1), 0);
  while (g_signals == 0) std::this_thread::yield();
  // The answer is written only after the handler has run, so the read must have survived the
  // interruption to return this line.
  ASSERT_EQ(::write(fds[1], "tools\n", 6), 6);
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "tools\n");
}

TEST(ConfirmTest, Cases) {
  struct Case {
    const char* name;
    bool default_yes;
    std::string input;
    bool want;
    // output holds every byte written, showing each re-ask and that the answers are not echoed.
    std::string output;
  } cases[] = {
      {"maybe then YES", false, "maybe\nYES\n", true,
       "Sure? [y/N]: Please enter y or n.\nSure? [y/N]: "},
      {"empty line gives default no", false, "\n", false, "Sure? [y/N]: "},
      {"empty line gives default yes", true, "\n", true, "Sure? [Y/n]: "},
      {"end of input gives default no", false, "", false, "Sure? [y/N]: "},
      {"end of input gives default yes", true, "", true, "Sure? [Y/n]: "},
      {"unterminated y at end of input", false, "y", false, "Sure? [y/N]: "},
      {"Y with blanks", false, "  Y \n", true, "Sure? [y/N]: "},
      {"n", true, "n\n", false, "Sure? [Y/n]: "},
      {"No", true, "No\n", false, "Sure? [Y/n]: "},
      {"nO with blanks", true, "\tnO  \n", false, "Sure? [Y/n]: "},
      {"yes", false, "yes\n", true, "Sure? [y/N]: "},
      {"ye and yess rejected", false, "ye\nyess\nn\n", false,
       "Sure? [y/N]: Please enter y or n.\nSure? [y/N]: Please enter y or n.\nSure? [y/N]: "},
      {"rejected then input ends", true, "x\n", true,
       "Sure? [Y/n]: Please enter y or n.\nSure? [Y/n]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input);
    // End of input returns the default rather than an error, even after an unterminated y or a
    // rejected answer, so Answer never records a failure here.
    EXPECT_EQ(Answer(con.GetPrompter().Confirm(Context::Background(), "Sure?", c.default_yes)),
              c.want);
    EXPECT_EQ(con.Output(), c.output);
  }
}

TEST(ConfirmTest, ReadErrorGivesTheDefault) {
  // With descriptor -1 every read fails, and Confirm returns each default in turn instead of an
  // error.
  LineReader reader(-1, "/dev/stdin");
  // The output must stay writable, because a failed write would also return the default and hide
  // which path gave it.
  int out = ::memfd_create("prompt-out", 0);
  Prompter p(&reader, out);
  EXPECT_TRUE(Answer(p.Confirm(Context::Background(), "Sure?", true)));
  EXPECT_FALSE(Answer(p.Confirm(Context::Background(), "Sure?", false)));
  ::close(out);
}

TEST(SelectTest, Cases) {
  const std::vector<std::string> three = {"acme", "tools", "Create a new namespace"};
  const std::string list =
      "\nSelect a namespace:\n  1. acme\n  2. tools\n  3. Create a new namespace\n";
  const std::string ask = "\nEnter a number (1-3): ";
  const std::string again = "Please enter a number between 1 and 3.\n";
  struct Case {
    const char* name;
    std::string input;
    size_t want;
    // retries counts the rejected answers; each adds the error line and the question again to the
    // expected output.
    int retries;
  } cases[] = {
      {"0, 4, x then 2", "0\n4\nx\n2\n", 1, 3},
      {"first", "1\n", 0, 0},
      {"last", "3\n", 2, 0},
      {"leading zero with blanks", "  02 \n", 1, 0},
      {"plus sign with blanks", "\t+2  \n", 1, 0},
      {"2. rejected", "2.\n3\n", 2, 1},
      {"2 with a word rejected", "2 tools\n1\n", 0, 1},
      {"negative rejected", "-1\n1\n", 0, 1},
      {"empty rejected", "\n1\n", 0, 1},
      {"sign alone rejected", "+\n1\n", 0, 1},
      {"too large to fit rejected", "99999999999999999999999\n1\n", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console con(c.input);
    auto got = con.GetPrompter().Select(Context::Background(), "Select a namespace", three);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    std::string want = list + ask;
    // For "0, 4, x then 2" the output is the list and the question, then the error line and the
    // question three more times.
    for (int i = 0; i < c.retries; i++) want += again + ask;
    EXPECT_EQ(con.Output(), want);
  }
}

// Options may be names from the platform: a line feed or an escape sequence
// in one cannot draw a menu line of its own or drive the terminal.
TEST(SelectTest, ControlCharactersInOptionsAreEscaped) {
  Console con("2\n");
  auto got = con.GetPrompter().Select(Context::Background(), "Select a namespace",
                                      {"acme\n  9. fake",
                                       "\x1b]0;pwned\x07\x1b[2Jtools\xc2\x9b"
                                       "1m",
                                       "Create a new namespace"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 1u);
  // Each option stays on its own line with its control bytes shown as backslash escapes, and the
  // choice is unaffected: input 2 still gives index 1.
  EXPECT_EQ(con.Output(),
            "\nSelect a namespace:\n"
            R"(  1. acme\n  9. fake)"
            "\n"
            R"(  2. \x1b]0;pwned\x07\x1b[2Jtools\u009b1m)"
            "\n  3. Create a new namespace\n\nEnter a number (1-3): ");
}

TEST(SelectTest, EndOfInputIsReturned) {
  // The cases are empty input, an out-of-range answer with nothing after it, and a valid number
  // without a line feed. Each ends in end of input, which Select returns as an error because it
  // has no default.
  for (std::string input : {"", "7\n", "1"}) {
    SCOPED_TRACE(input);
    Console con(input);
    auto got = con.GetPrompter().Select(Context::Background(), "Pick", {"only"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrEndOfInput));
  }
}

TEST(SelectTest, SingleOption) {
  Console con("1\n");
  auto got = con.GetPrompter().Select(Context::Background(), "Select a namespace",
                                      {"Create a new namespace"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  // With a single option the range reads "1-1".
  EXPECT_EQ(con.Output(),
            "\nSelect a namespace:\n  1. Create a new namespace\n\nEnter a number (1-1): ");
}

TEST(PromptsTest, OneReaderServesEveryKindOfPrompt) {
  // One preloaded input serves three kinds of prompt in turn: 3 picks index 2, the name is trimmed
  // but keeps its case, and the empty line gives Confirm's default, no.
  Console con("3\n  My-Team \n\n");
  auto choice =
      con.GetPrompter().Select(Context::Background(), "Select a namespace", {"a", "b", "c"});
  auto name = con.GetPrompter().ReadLine(Context::Background(), "New namespace name");
  bool ok = Answer(con.GetPrompter().Confirm(Context::Background(), "Create?", false));
  ASSERT_TRUE(choice && name);
  EXPECT_EQ(*choice, 2u);
  EXPECT_EQ(*name, "My-Team");
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace zelto::prompt
