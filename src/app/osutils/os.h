// Whole-file replacement: readers see the old content or the new one,
// never a partial file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zelto::osutils {

// Replaces path with data through an exclusively created temporary file
// (0600) in the same directory and a rename. Missing directories are
// created 0700. The temporary file never outlives the call.
Error AtomicWrite(std::string_view data, const std::string& path);

// Writes value (compact JSON) indented by two spaces, with no trailing line
// break, through AtomicWrite.
Error WriteJson(const std::string& path, const RawJson& value);

// Creates dir and its missing parents with mode 0700 (existing ones keep
// their mode). Errors read "mkdir <dir>: <cause>".
Error MkdirAll(const std::string& dir, unsigned mode = 0700);

}  // namespace zelto::osutils
