#include "app/keychain/keychain.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "app/keychain/fallback.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zelto::keychain {

const Error kErrCredentialNotFound = Error::New("password not found in the keychain");

namespace {

class KeyringOrFileProvider : public KeychainProvider {
 public:
  KeyringOrFileProvider(bool no_keychain, log::Logger logger,
                        std::shared_ptr<const Keyring> keyring)
      : no_keychain_(no_keychain), logger_(std::move(logger)), keyring_(std::move(keyring)) {}

  Error DeleteApiToken(const std::string& service_id) const override {
    return KeyringDelete(service_id);
  }
  Error DeleteSessionToken() const override { return KeyringDelete(session_token_user_); }

  Result<std::string> GetApiToken(const std::string& service_id) const override {
    return Held(GetApiTokenFrom(service_id));
  }
  Result<std::string> GetRunnerId() const override {
    if (auto v = FromEnv(runner_id_env_, "read the runner id from ")) return *v;
    return NonEmpty(KeyringGet(runner_id_user_));
  }
  Result<std::string> GetSessionToken() const override {
    return Held(KeyringGet(session_token_user_));
  }

  Error SetApiToken(const std::string& service_id, const std::string& token) const override {
    HoldSecret(token);
    return KeyringSet(service_id, token);
  }
  Error SetRunnerId(const std::string& runner_id) const override {
    return KeyringSet(runner_id_user_, runner_id);
  }
  Error SetSessionToken(const std::string& token) const override {
    HoldSecret(token);
    return KeyringSet(session_token_user_, token);
  }

  Result<std::vector<std::string>> RemoveSessionToken(
      const osutils::LockWait& wait) const override {
    std::vector<std::string> removed;
    if (!no_keychain_) {
      Error e = keyring_->Delete(keychain_service_, session_token_user_);
      if (!e) {
        removed.push_back("the keyring");
      } else if (Is(e, kErrKeyringLocked)) {
        // The token is there: saying nothing was cached would be wrong.
        return Fail(e);
      } else if (!Is(e, kErrSecretNotFound)) {
        logger_.Warn("failed to delete keyring value", {{"error", e}});
      }
    }
    auto in_file = FallbackRemove(keychain_service_, session_token_user_, wait);
    if (!in_file) return Fail(in_file.error());
    if (*in_file) {
      auto path = FallbackPath();
      removed.push_back(path ? *path : "the credentials fallback file");
    }
    return removed;
  }

  Error CheckWritable() const override {
    if (KeyringInUse()) {
      // A keyring that answers takes the writes; the file is left alone.
      auto v = keyring_->Get(keychain_service_, runner_id_user_);
      if (v || Is(v.error(), kErrSecretNotFound)) return Error();
      // A locked keyring is still the one to read: it is not given up.
      if (!Is(v.error(), kErrKeyringLocked)) KeyringFailed(&v.error());
    }
    return FallbackCheckWritable();
  }

 private:
  Result<std::string> GetApiTokenFrom(const std::string& service_id) const {
    if (auto v = FromEnv(api_token_env_, "read the api token from ")) return *v;
    return NonEmpty(KeyringGet(service_id));
  }

  // A secret read, wherever it came from, is kept out of every output.
  static Result<std::string> Held(Result<std::string> v) {
    if (v) HoldSecret(*v);
    return v;
  }

  // An empty API token or runner ID is of no use to anyone who reads it
  // (nothing can be served or exported with it): it counts as not cached.
  static Result<std::string> NonEmpty(Result<std::string> v) {
    if (v && v->empty()) return Fail(kErrCredentialNotFound);
    return v;
  }

  // The variable's trimmed value when it holds more than white space. The
  // record names the variable only: its value is a secret.
  std::optional<std::string> FromEnv(const std::string& name, const std::string& what) const {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return std::nullopt;
    std::string v = TrimSpace(raw);
    if (v.empty()) return std::nullopt;
    logger_.Debug(what + name);
    return v;
  }

  // False with --no-keychain, and once the keyring has failed in this
  // store: a keyring that cannot be reached now will not be reached a moment
  // later, and asking again would cost each call its deadline and a warning.
  bool KeyringInUse() const { return !no_keychain_ && !keyring_failed_.load(); }

  // Called when the keyring failed for another reason than a missing entry.
  // The first time, says once what happens from here on and how to skip the
  // keyring; the keyring is not asked again. cause: logged with the record
  // when no record before it has logged it.
  void KeyringFailed(const Error* cause) const {
    if (keyring_failed_.exchange(true)) return;
    std::vector<log::Attr> attrs;
    if (cause != nullptr) attrs.push_back({"error", *cause});
    logger_.Warn(
        "the keyring cannot be used: credentials are read from and written to the fallback "
        "file for the rest of this command; pass --no-keychain to skip the keyring",
        attrs);
  }

  Result<std::string> KeyringGet(const std::string& user) const {
    bool keyring_missed = false;
    Error locked;
    if (KeyringInUse()) {
      auto v = keyring_->Get(keychain_service_, user);
      if (v) return *v;
      keyring_missed = Is(v.error(), kErrSecretNotFound);
      if (Is(v.error(), kErrKeyringLocked)) locked = v.error();
      logger_.Warn("failed to get keyring value, reading credentials fallback",
                   {{"error", v.error()}});
      // A locked keyring still holds what it holds: the next read asks it
      // again rather than taking the file's silence for an answer.
      if (!keyring_missed && !locked) KeyringFailed(nullptr);
    }
    auto v = FallbackGet(keychain_service_, user);
    // The entry is in the keyring, locked: it is not missing.
    if (!v && locked && Is(v.error(), kErrCredentialNotFound)) return Fail(locked);
    if (!v) return Fail(v.error());
    if (locked && v->empty()) return Fail(locked);
    // A value only the file has moves into the working keyring; the file
    // keeps its copy, and the copy's outcome does not change the answer.
    if (KeyringInUse() && keyring_missed && !v->empty()) (void)KeyringSet(user, *v);
    return *v;
  }

  Error KeyringSet(const std::string& user, const std::string& value) const {
    if (KeyringInUse()) {
      Error e = keyring_->Set(keychain_service_, user, value);
      if (!e) return Error();
      logger_.Warn("failed to set keyring value, writing credentials fallback", {{"error", e}});
      if (!Is(e, kErrKeyringLocked)) KeyringFailed(nullptr);
    }
    return FallbackSet(keychain_service_, user, value);
  }

  Error KeyringDelete(const std::string& user) const {
    if (KeyringInUse()) {
      Error e = keyring_->Delete(keychain_service_, user);
      if (e && !Is(e, kErrSecretNotFound)) {
        logger_.Warn("failed to delete keyring value", {{"error", e}});
      }
      // What could not be deleted is still there: the caller must not go on
      // as if it were gone (a replacement made beside it, say).
      if (Is(e, kErrKeyringLocked)) return e;
    }
    if (Error e = FallbackDelete(keychain_service_, user)) {
      logger_.Warn("failed to delete from credentials fallback", {{"error", e}});
      return e;
    }
    return Error();
  }

  const std::string keychain_service_ = kKeychainService;
  const std::string session_token_user_ = kSessionTokenUser;
  const std::string runner_id_user_ = kRunnerIdUser;
  const std::string api_token_env_ = kApiTokenEnv;
  const std::string runner_id_env_ = kRunnerIdEnv;
  const bool no_keychain_;
  const log::Logger logger_;
  const std::shared_ptr<const Keyring> keyring_;
  mutable std::atomic<bool> keyring_failed_{false};
};

}  // namespace

std::unique_ptr<KeychainProvider> NewKeychainProvider(bool no_keychain, const log::Logger* logger) {
  return NewKeychainProviderWith(no_keychain, logger, nullptr);
}

std::unique_ptr<KeychainProvider> NewKeychainProviderWith(bool no_keychain,
                                                          const log::Logger* logger,
                                                          std::shared_ptr<const Keyring> keyring) {
  if (no_keychain) {
    keyring = nullptr;
  } else if (keyring == nullptr) {
    keyring = NewSecretServiceKeyring();
  }
  return std::make_unique<KeyringOrFileProvider>(
      no_keychain, logger != nullptr ? *logger : log::DefaultLogger(), std::move(keyring));
}

}  // namespace zelto::keychain
