// The OS keyring client: text secrets addressed by a service name and a user
// name, kept as items of the user's Secret Service on the D-Bus session bus.
//
// Thread-safety: a Keyring holds no connection between calls and may be used
// from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace zelto::keychain {

// "secret not found in keyring": Get and Delete found no item with both
// attributes. Every other failure (no bus, no Secret Service, a locked or
// refused collection, no answer in time) is an ordinary error.
extern const Error kErrSecretNotFound;

// "the keyring is locked": the collection could not be unlocked (the user
// dismissed the prompt, or no prompt can be shown: no display, an SSH
// login). Get and Delete return it only for an item that is there, locked;
// Set for any locked collection. Its message ends in kUnlockAdvice.
extern const Error kErrKeyringLocked;

// What a user does about a locked keyring.
inline constexpr const char* kUnlockAdvice =
    "unlock it (log in to the desktop session, or unlock the \"login\" keyring in a keyring "
    "manager such as Seahorse) and run the command again, or pass --no-keychain to use the "
    "credentials fallback file instead";

class Keyring {
 public:
  virtual ~Keyring() = default;
  [[nodiscard]] virtual Result<std::string> Get(const std::string& service,
                                                const std::string& user) const = 0;
  virtual Error Set(const std::string& service, const std::string& user,
                    const std::string& secret) const = 0;
  virtual Error Delete(const std::string& service, const std::string& user) const = 0;
};

// How long one exchange with the Secret Service may take before the call
// gives up; a bus whose service never answers would otherwise block for the
// D-Bus default of 25 s.
inline constexpr std::chrono::milliseconds kSecretServiceDeadline{500};

// The client over libsecret. Items live in the "login" collection when the
// service lists it, otherwise in the default alias; they carry the attributes
// "service" and "username" and the label "Password for '<user>' on
// '<service>'". Constructing it touches no bus: each call connects, does its
// work and lets the connection go.
std::unique_ptr<Keyring> NewSecretServiceKeyring(
    std::chrono::milliseconds deadline = kSecretServiceDeadline);

}  // namespace zelto::keychain
