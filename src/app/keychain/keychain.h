// The credential store: the API token of each enrolled service, the runner
// ID of this machine and the user's session token, kept in the OS keyring
// with a JSON file under the home directory as the fallback, and environment
// overrides for the two values an unattended agent needs.
//
// Thread-safety: a store holds only fixed settings and may be shared by
// threads; several processes may use the store at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/keychain/keyring.h"
#include "app/osutils/flock.h"
#include "base/error.h"
#include "base/log.h"

namespace zelto::keychain {

// "password not found in the keychain": neither the keyring nor the fallback
// file has the entry. Returned unwrapped, so callers may compare directly.
extern const Error kErrCredentialNotFound;

// The store's fixed settings, shared by every command that builds a store.
inline constexpr const char* kKeychainService = "zelto-service-agent";
inline constexpr const char* kSessionTokenUser = "__self__";
inline constexpr const char* kRunnerIdUser = "__runner__";
inline constexpr const char* kApiTokenEnv = "ZELTO_SERVICE_API_TOKEN";
inline constexpr const char* kRunnerIdEnv = "ZELTO_SERVICE_RUNNER_ID";

class KeychainProvider {
 public:
  virtual ~KeychainProvider() = default;

  virtual Error DeleteApiToken(const std::string& service_id) const = 0;
  virtual Error DeleteSessionToken() const = 0;
  // ZELTO_SERVICE_API_TOKEN (trimmed) when set, else the entry under service_id.
  // An entry holding the empty string is no token: kErrCredentialNotFound.
  [[nodiscard]] virtual Result<std::string> GetApiToken(const std::string& service_id) const = 0;
  // ZELTO_SERVICE_RUNNER_ID (trimmed) when set, else the "__runner__" entry.
  // An entry holding the empty string is no runner ID: kErrCredentialNotFound.
  [[nodiscard]] virtual Result<std::string> GetRunnerId() const = 0;
  [[nodiscard]] virtual Result<std::string> GetSessionToken() const = 0;
  virtual Error SetApiToken(const std::string& service_id, const std::string& token) const = 0;
  virtual Error SetRunnerId(const std::string& runner_id) const = 0;
  virtual Error SetSessionToken(const std::string& token) const = 0;
  // Fails where the setters would fail to store anything, and stores
  // nothing: for a caller that must not create on the platform what it
  // could not then cache. With the keyring in use, a keyring that answers
  // a lookup takes the writes and the fallback file is not looked at (it
  // would not be written); otherwise the fallback file must pass
  // FallbackCheckWritable (lock, read, room to write beside it).
  virtual Error CheckWritable() const = 0;
  // Removes the cached session token wherever it is kept: the keyring
  // (unless switched off) and the fallback file. Names each place it was
  // taken from, "the keyring" or the file's path, in that order; none when
  // nothing was cached. A keyring that cannot be reached is a warning, as
  // for every other use; a fallback file that cannot be changed fails. The
  // file's lock is waited for as wait says.
  [[nodiscard]] virtual Result<std::vector<std::string>> RemoveSessionToken(
      const osutils::LockWait& wait) const = 0;
};

// A store over the Secret Service keyring, or over the fallback file alone
// when no_keychain is true (then no D-Bus connection is ever attempted).
// Whenever the keyring is tried and fails (a read also when it lacks the
// entry), a warning with its error is logged before the file is used; with
// no_keychain the file is used without one, since that was asked for.
// logger null: the process-wide default logger. Secrets are never logged.
std::unique_ptr<KeychainProvider> NewKeychainProvider(bool no_keychain, const log::Logger* logger);

// The same with a keyring client of the caller's choosing; null means the
// Secret Service client, and no_keychain true means none at all.
std::unique_ptr<KeychainProvider> NewKeychainProviderWith(bool no_keychain,
                                                          const log::Logger* logger,
                                                          std::shared_ptr<const Keyring> keyring);

}  // namespace zelto::keychain
