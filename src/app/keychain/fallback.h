// The credentials fallback file: one JSON object mapping an entry key
// (service name, NUL, user name) to its secret, used when the OS keyring
// cannot be used or is switched off.
//
// Changes are read-modify-write sequences under the file's lock, so that
// processes changing different entries at once never lose each other's;
// reads take no lock and rely on the file being replaced whole.
#pragma once

#include <map>
#include <string>

#include "app/osutils/flock.h"
#include "base/error.h"

namespace zelto::keychain {

// ~/.zelto/zelto-service-agent/credentials.json; "resolve home directory: %w".
[[nodiscard]] Result<std::string> FallbackPath();

// The entry key: service, one NUL character, user.
std::string FallbackKey(const std::string& service, const std::string& user);

// The file's entries. A missing file, or one holding only white space or
// the JSON null, has none; anything other than an object of strings fails
// with "parse credentials fallback %q: %w".
[[nodiscard]] Result<std::map<std::string, std::string>> ReadFallback(const std::string& path);

// The entry's value, or kErrCredentialNotFound.
[[nodiscard]] Result<std::string> FallbackGet(const std::string& service, const std::string& user);

// Sets the entry, keeping every other member. The file's directory must
// exist: the lock file is opened before anything is created.
Error FallbackSet(const std::string& service, const std::string& user, const std::string& value);

// Fails where FallbackSet would, without changing the file: under the
// file's lock the file is read, and a temporary file as large as the file
// plus room for the entries an enrollment adds is written beside it and
// removed. Leaves the lock file behind, as FallbackSet does.
Error FallbackCheckWritable();

// Removes the entry when present; a missing file is left missing.
Error FallbackDelete(const std::string& service, const std::string& user);

// The same, telling whether the entry was there; waits for the file's lock
// as wait says.
[[nodiscard]] Result<bool> FallbackRemove(const std::string& service, const std::string& user,
                                          const osutils::LockWait& wait = {});

}  // namespace zelto::keychain
