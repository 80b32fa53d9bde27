#include "app/prompt/prompt.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/syserror.h"
#include "base/wakeup.h"

namespace zelto::prompt {

const Error kErrEndOfInput = Error::New("EOF");
const Error kErrLineTooLong =
    Error::New("line longer than " + std::to_string(kMaxLineBytes) + " bytes");

LineReader::LineReader(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), buf_(new char[kReaderBufferSize]) {}

Result<std::string> LineReader::ReadLine(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  std::string line = std::exchange(partial_, {});
  for (;;) {
    const char* begin = buf_.get() + start_;
    const void* lf = std::memchr(begin, '\n', end_ - start_);
    size_t n = lf ? static_cast<const char*>(lf) - begin + 1 : end_ - start_;
    if (line.size() + n - (lf ? 1 : 0) > kMaxLineBytes) {
      start_ += n;
      return Fail(Wrap("read " + name_, kErrLineTooLong));
    }
    line.append(begin, n);
    start_ += n;
    if (lf) return line;
    // No line feed buffered: keep what there is and refill the whole buffer,
    // once there is input or the context has ended.
    start_ = end_ = 0;
    if (Error e = WaitReadable(ctx, fd_)) {
      if (ctx.Done()) partial_ = std::move(line);
      return Fail(ctx.Done() ? e : Wrap("read " + name_, e));
    }
    ssize_t got;
    do {
      got = ::read(fd_, buf_.get(), kReaderBufferSize);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(PathError("read", name_, errno));
    if (got == 0) return Fail(kErrEndOfInput);
    end_ = static_cast<size_t>(got);
  }
}

Error Prompter::Print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(out_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return PathError("write", out_ == STDOUT_FILENO ? "/dev/stdout" : fmt::format("fd {}", out_),
                       n < 0 ? errno : EIO);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> Prompter::Answer(const Context& ctx) {
  auto line = in_->ReadLine(ctx);
  // The question waits on its line for an answer that will not come; what
  // follows (the command's failure) gets a line of its own. On a terminal
  // the interrupt shows as ^C at the end of that line.
  if (!line && ctx.Done()) (void)Print("\n");
  return line;
}

Result<std::string> Prompter::ReadLine(const Context& ctx, std::string_view label) {
  if (Error e = ctx.Err()) return Fail(e);
  if (Error e = Print(fmt::format("{}: ", label))) return Fail(e);
  auto line = Answer(ctx);
  if (!line) return Fail(line.error());
  return TrimSpace(*line);
}

Result<bool> Prompter::Confirm(const Context& ctx, std::string_view question, bool default_yes) {
  if (Error e = ctx.Err()) return Fail(e);
  const char* hint = default_yes ? "[Y/n]" : "[y/N]";
  for (;;) {
    if (Print(fmt::format("{} {}: ", question, hint))) return default_yes;
    auto line = Answer(ctx);
    if (!line && ctx.Done()) return Fail(line.error());
    if (!line) return default_yes;
    std::string answer = ToLower(TrimSpace(*line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    if (Print("Please enter y or n.\n")) return default_yes;
  }
}

namespace {

// A whole decimal integer: an optional sign, then digits and nothing else;
// nullopt when the text is not one or does not fit.
std::optional<long long> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

Result<size_t> Prompter::Select(const Context& ctx, std::string_view title,
                                const std::vector<std::string>& options) {
  if (Error e = ctx.Err()) return Fail(e);
  std::string list = fmt::format("\n{}:\n", title);
  for (size_t i = 0; i < options.size(); i++) {
    // Options may come from the platform: a line feed or an escape sequence
    // in one must not draw menu lines of its own.
    list += fmt::format("  {}. {}\n", i + 1, EscapeControl(options[i]));
  }
  if (Error e = Print(list)) return Fail(e);
  const size_t n = options.size();
  for (;;) {
    if (Error e = Print(fmt::format("\nEnter a number (1-{}): ", n))) return Fail(e);
    auto line = Answer(ctx);
    if (!line) return Fail(line.error());
    auto choice = ParseInteger(TrimSpaceView(*line));
    if (choice && *choice >= 1 && static_cast<unsigned long long>(*choice) <= n) {
      return static_cast<size_t>(*choice - 1);
    }
    if (Error e = Print(fmt::format("Please enter a number between 1 and {}.\n", n))) {
      return Fail(e);
    }
  }
}

Prompter& Default() {
  static LineReader reader(STDIN_FILENO, "/dev/stdin");
  static Prompter prompter(&reader, STDOUT_FILENO);
  return prompter;
}

Result<std::string> ReadLine(const Context& ctx, std::string_view label) {
  return Default().ReadLine(ctx, label);
}

Result<bool> Confirm(const Context& ctx, std::string_view question, bool default_yes) {
  return Default().Confirm(ctx, question, default_yes);
}

Result<size_t> Select(const Context& ctx, std::string_view title,
                      const std::vector<std::string>& options) {
  return Default().Select(ctx, title, options);
}

}  // namespace zelto::prompt
