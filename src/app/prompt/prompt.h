// Terminal prompts: a line of free text, a yes-or-no confirmation and a
// choice from a numbered list. Questions go to standard output, answers are
// read line by line from standard input; nothing checks for a terminal, so
// answers may be piped in.
//
// Every prompt of the process reads through one buffered reader, so lines
// typed ahead or piped in together stay available to the next prompt.
//
// A prompt waits for its answer and for its context at once: when the
// context ends (Ctrl-C, SIGTERM) the prompt ends with the context's error,
// whatever the input is (a terminal, an open pipe). The terminal's settings
// are never changed, so there is nothing to restore.
//
// Thread-safety: none; prompts are used from one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelto::prompt {

// "EOF": the input ended before a line feed.
extern const Error kErrEndOfInput;
// "line longer than 65536 bytes" (kMaxLineBytes).
extern const Error kErrLineTooLong;

// Size of the reader's buffer.
inline constexpr size_t kReaderBufferSize = 4096;
// The longest line a prompt accepts, line feed not counted: an answer is a
// number or a name, and endless input (a pipe from /dev/zero) must not grow
// the process without bound.
inline constexpr size_t kMaxLineBytes = 65536;

// A buffered line reader over a file descriptor it does not own. A read
// interrupted by a signal handler is restarted; only the context ends a
// wait for input.
class LineReader {
 public:
  // name appears in read errors ("read <name>: ...").
  LineReader(int fd, std::string name);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, line feed included. When the input ends first, the text
  // read so far is dropped and kErrEndOfInput returned; a read failure is
  // returned as the system's error. A line longer than kMaxLineBytes fails
  // with kErrLineTooLong ("read <name>: line longer than 65536 bytes") as soon
  // as more than that has arrived; the rest of it is left unread. When ctx
  // has ended, or ends while the reader waits, ctx's error is returned and
  // the text of an unfinished line is kept for the next read.
  [[nodiscard]] Result<std::string> ReadLine(const Context& ctx);

 private:
  int fd_;
  std::string name_;
  std::unique_ptr<char[]> buf_;
  std::string partial_;  // an unfinished line a cancelled read left
  size_t start_ = 0;     // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
};

// The three prompts over a reader and an output descriptor (neither owned).
// Each piece of output is written at once, unbuffered, so it interleaves
// correctly with log lines written to the same stream.
//
// Each prompt fails with ctx's error when ctx has ended before it is asked
// (nothing is shown) or ends while it waits for the answer; the question's
// line is then ended with a line feed, so what the command writes next
// starts on a line of its own.
class Prompter {
 public:
  Prompter(LineReader* in, int out_fd) : in_(in), out_(out_fd) {}

  // Writes "<label>: " and returns the answer without surrounding white
  // space (possibly empty), or the reader's error, or the write error when
  // the label cannot be shown.
  [[nodiscard]] Result<std::string> ReadLine(const Context& ctx, std::string_view label);

  // Writes "<question> [Y/n]: " (or "[y/N]: " when the default is no) until
  // the answer is empty (the default), y/yes or n/no in any case. The end of
  // the input, a read error or a question that cannot be shown counts as the
  // default; the only failure is ctx's end.
  [[nodiscard]] Result<bool> Confirm(const Context& ctx, std::string_view question,
                                     bool default_yes);

  // Shows the title and the numbered options (control characters in them
  // escaped) once, then asks for a number
  // until one from 1 to the number of options is given. Returns its index
  // counted from 0, or the reader's error, or the write error when the
  // options or the question cannot be shown.
  [[nodiscard]] Result<size_t> Select(const Context& ctx, std::string_view title,
                                      const std::vector<std::string>& options);

  // Writes text to the prompts' output. A failed write is returned, as
  // "write /dev/stdout: <cause>" for standard output: a prompt nobody can
  // see (its reader is gone) is not waited on.
  Error Print(std::string_view text);

 private:
  // The next line of input; on ctx's end, the question's line is ended.
  Result<std::string> Answer(const Context& ctx);

  LineReader* in_;
  int out_;
};

// The process-wide prompter over standard input and standard output; its
// reader is created once, on first use, and shared by every prompt.
Prompter& Default();

// The prompts of Default().
[[nodiscard]] Result<std::string> ReadLine(const Context& ctx, std::string_view label);
[[nodiscard]] Result<bool> Confirm(const Context& ctx, std::string_view question, bool default_yes);
[[nodiscard]] Result<size_t> Select(const Context& ctx, std::string_view title,
                                    const std::vector<std::string>& options);

}  // namespace zelto::prompt
