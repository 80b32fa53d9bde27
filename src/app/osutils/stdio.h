// The process's standard descriptors, made safe at start: each one that is
// closed is opened on /dev/null, and a write to a pipe whose reader is gone
// fails with an error instead of killing the process.
//
// Both are for the very start of main, before any other thread exists and
// before anything opens a descriptor of its own.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zelto::osutils {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for
// reading, 1 and 2 for writing). Otherwise the first descriptor the program
// opens (its signal watcher's, a lock file's) would become standard input or
// output, and prompts, records and replies would go to it. Descriptors that
// are open are left as they are. Fails only when /dev/null cannot be opened.
Error OpenClosedStandardDescriptors();

// Ignores SIGPIPE process-wide: a write to a pipe or socket whose reader is
// gone fails with EPIPE, which the writer reports, instead of ending the
// process without a word. A child the program starts inherits the ignored
// disposition through exec: whoever spawns one restores the default for it
// (posix_spawnattr_setsigdefault with SIGPIPE).
void IgnoreBrokenPipes();

// What a failed write to standard output reports: "write /dev/stdout: <cause>".
Error StdoutWriteError(int code);

}  // namespace zelto::osutils
