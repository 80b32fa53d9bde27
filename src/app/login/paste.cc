#include "app/login/paste.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "app/login/pkce.h"
#include "base/strings.h"
#include "sdk/httputils/url.h"

namespace zelto::login {

namespace {

PasteVerdict Refused(std::string reason) {
  PasteVerdict v;
  v.kind = PasteVerdict::kRefused;
  v.reason = std::move(reason);
  return v;
}

// host[:port] as a browser shows the loopback callback: the name of the
// redirect URI, or the address the server listens on (or IPv6's loopback,
// where a browser's localhost may go).
bool CallbackAuthority(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hostport.substr(colon + 1) != std::to_string(kCallbackPort)) return false;
  const std::string host = ToLower(hostport.substr(0, colon));
  return host == "localhost" || host == kCallbackHost || host == "[::1]";
}

}  // namespace

std::optional<PasteTerminal> ProcessTerminal() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
  return PasteTerminal{STDIN_FILENO, STDERR_FILENO};
}

PasteVerdict CheckPastedAddress(std::string_view line, std::string_view expected_state) {
  const std::string_view text = TrimSpaceView(line);
  const std::string wanted = fmt::format(
      "it is not the address the browser was sent to, which starts with "
      "http://localhost:{}",
      kCallbackPort);
  if (text.size() > kMaxPastedLine) return Refused(wanted);
  // A browser may show the address without its scheme, and a copy may keep
  // that form.
  std::string raw(text);
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = httputils::ParseUrl(raw);
  // The redirect URI has no path, so the browser asked for the root; any
  // other path is some other request to the port, not the redirect.
  if (!u || u->scheme != "http" || u->has_userinfo || !CallbackAuthority(u->host) ||
      (!u->escaped_path.empty() && u->escaped_path != "/")) {
    return Refused(wanted);
  }
  const auto params = httputils::ParseQuery(u->raw_query);
  auto first = [&](const char* key) -> std::string {
    auto it = params.find(key);
    return it == params.end() || it->second.empty() ? "" : it->second[0];
  };
  const std::string state = first("state");
  if (state.empty()) return Refused("the address has no state; paste all of it");
  if (state != expected_state) {
    return Refused("the address is from another login (its state is not this login's)");
  }
  if (const std::string error = first("error"); !error.empty()) {
    PasteVerdict v;
    v.kind = PasteVerdict::kProviderError;
    // The same words as when the browser brings the failure to the callback.
    v.error = Error::New(EscapeControl(fmt::format("{}: {}", error, first("error_description"))));
    return v;
  }
  std::string code = first("code");
  if (code.empty()) return Refused("the address has no code; paste all of it");
  PasteVerdict v;
  v.kind = PasteVerdict::kCode;
  v.code = std::move(code);
  return v;
}

bool PasteLines::ReadFrom(int fd) {
  char chunk[4096];
  ssize_t n;
  do {
    n = ::read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  // A read that would block (a descriptor in non-blocking mode, woken for
  // nothing) is not the end.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> PasteLines::Next() {
  for (;;) {
    size_t lf = buf_.find('\n');
    if (skipping_) {
      if (lf == std::string::npos) {
        buf_.clear();
        return std::nullopt;
      }
      buf_.erase(0, lf + 1);
      skipping_ = false;
      continue;
    }
    if (lf != std::string::npos && lf <= kMaxPastedLine) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    if (buf_.size() <= kMaxPastedLine) return std::nullopt;
    std::string line = buf_.substr(0, kMaxPastedLine + 1);
    buf_.erase(0, kMaxPastedLine + 1);
    skipping_ = true;
    return line;
  }
}

}  // namespace zelto::login
