/*
 * Turns errno values into Error values that carry a SysError payload. The message is strerror's
 * text with its first letter lowered, optionally after an operation and one or two paths; ErrnoOf
 * reads the code back.
 */
#include "base/syserror.h"

#include <cstring>

namespace zelto {

std::string ErrnoText(int code) {
  std::string s = std::strerror(code);
  // The lower-case form users see from other command-line tools.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

Error ErrnoError(int code) { return Error::Typed(ErrnoText(code), SysError(code)); }

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::Typed(std::string(op) + " " + std::string(path) + ": " + ErrnoText(code),
                      SysError(code));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code) {
  return Error::Typed(
      std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " + ErrnoText(code),
      SysError(code));
}

int ErrnoOf(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s ? s->code : 0;
}

}  // namespace zelto
