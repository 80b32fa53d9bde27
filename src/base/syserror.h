// Operating-system errors as values: the message in the short lower-case
// form ("no such file or directory"), optionally behind an operation and a
// path ("open /x: permission denied"); the errno stays reachable through
// As<SysError>.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto {

struct SysError : Error::Payload {
  explicit SysError(int c) : code(c) {}
  int code;
};

// The message of errno value code.
std::string ErrnoText(int code);
// "text" with the SysError payload.
Error ErrnoError(int code);
// "op path: text" with the SysError payload.
Error PathError(std::string_view op, std::string_view path, int code);
// "op old new: text" with the SysError payload.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code);

// The errno of err or of its causes, or 0.
int ErrnoOf(const Error& err);

}  // namespace zelto
