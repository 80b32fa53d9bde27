// What a command adds after a failure to tell the user what to do next.
#pragma once

#include <string>

#include "app/cli/flags.h"

namespace zelto::cli {

// The enroll command line that caches the credentials of the service the
// flags name: its namespace, name and invoker, the platform flags that were
// given, and --no-keychain when it was given. Values are quoted for a POSIX
// shell where they need it.
std::string EnrollCommandLine(const UrlValues& urls, const std::string& ns, const std::string& name,
                              const std::string& invoker, bool no_keychain);

// "the service <ns>/<name> is not enrolled on this machine; to enroll it, run: <command>".
// When some platform URLs were given and no platform environment other
// than the default, the command names every URL flag, each one not given
// with a placeholder ('<zelto url>', '<control plane url>', '<gateway url>').
std::string NotEnrolledHint(const UrlValues& urls, const std::string& ns, const std::string& name,
                            const std::string& invoker, bool no_keychain);

}  // namespace zelto::cli
