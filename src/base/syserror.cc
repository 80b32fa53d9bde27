#include "base/syserror.h"

#include <cstring>

namespace zelto {

std::string errno_text(int code) {
  std::string s = std::strerror(code);
  // The lower-case form users see from other command-line tools.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

Error errno_error(int code) { return Error::Typed(errno_text(code), SysError(code)); }

Error path_error(std::string_view op, std::string_view path, int code) {
  return Error::Typed(std::string(op) + " " + std::string(path) + ": " + errno_text(code),
                      SysError(code));
}

Error link_error(std::string_view op, std::string_view from, std::string_view to, int code) {
  return Error::Typed(
      std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " + errno_text(code),
      SysError(code));
}

int errno_of(const Error& err) {
  const SysError* s = as<SysError>(err);
  return s ? s->code : 0;
}

}  // namespace zelto
