// Whole-file replacement: readers see the old content or the new one,
// never a partial file. Opening and reading the program's own files safely
// (no planted symbolic link, FIFO or device is followed), and the program's
// private directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zelto::osutils {

// Replaces path with data through an exclusively created temporary file
// (0600) in the same directory and a rename. Missing directories are
// created 0700. The temporary file never outlives the call.
Error AtomicWrite(std::string_view data, const std::string& path);

// Fails where AtomicWrite(data of `bytes` bytes, path) would fail before its
// rename, and changes nothing: a temporary file is created exclusively beside
// path, written with `bytes` bytes and removed. A directory that is
// read-only, full or otherwise unwritable fails here with the error
// AtomicWrite would give. The directory must exist.
Error ProbeAtomicWrite(const std::string& path, size_t bytes);

// Writes value (compact JSON) indented by two spaces, with no trailing line
// break, through AtomicWrite.
Error WriteJson(const std::string& path, const RawJson& value);

// The user's home directory: $HOME exactly as given. Unset or empty, it is
// "$HOME is not defined", which each caller puts behind what it was for.
[[nodiscard]] Result<std::string> HomeDir();

// The program's own directory under a home directory, where its credentials
// file, enrollment lock and debug logs live: <home>/.zelto/zelto-service-agent.
inline std::string AgentDir(const std::string& home) {
  return home + "/.zelto/zelto-service-agent";
}

// Creates dir and its missing parents with mode 0700 (existing ones keep
// their mode). Errors read "mkdir <dir>: <cause>".
Error MkdirAll(const std::string& dir, unsigned mode = 0700);

// A directory of the program's own (under ~/.zelto): created 0700 with its
// missing parents; one that exists with any group or other permission is
// narrowed to 0700. Errors read "mkdir <dir>: <cause>" or "chmod <dir>: <cause>".
Error MkdirPrivate(const std::string& dir);

// Opens one of the program's own files with open(2) flags (O_CLOEXEC is
// added; O_CREAT creates it 0600). A symbolic link at the last element is
// not followed and a FIFO does not block: anything but a regular file fails
// with "open <path>: not a regular file". Returns the descriptor.
[[nodiscard]] Result<int> OpenRegular(const std::string& path, int flags);

// The whole of a small file (credentials, configuration), opened as
// OpenRegular does; nullopt when nothing is at the path. A file larger than
// max_bytes fails with "read <path>: larger than <max_bytes> bytes" instead
// of being read.
[[nodiscard]] Result<std::optional<std::string>> ReadSmallFile(const std::string& path,
                                                               size_t max_bytes);

}  // namespace zelto::osutils
