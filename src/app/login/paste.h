// Finishing a login whose browser runs on another machine (a login over
// SSH): the browser is sent to the loopback callback of its own machine,
// where nothing listens, so the user pastes the address it was sent to at
// the terminal instead, and that address stands for the callback.
//
// Thread-safety: the functions are pure or read only the process's
// descriptors; a PasteLines belongs to the one thread that reads with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelto::login {

// Shown (after the sign-in URL) while the login waits on a terminal.
inline constexpr std::string_view kPastePrompt =
    "If your browser is on another machine, paste the address it was sent to: ";
// Shown before a refused paste's reason; the prompt follows again.
inline constexpr std::string_view kPasteRefused = "Not accepted: ";
// The longest pasted line read; an address with a code and a state is far
// shorter, and endless input must not grow the process.
inline constexpr size_t kMaxPastedLine = 16 << 10;

// Where a login asks for the pasted address: the descriptor it reads lines
// from and the one its prompt and other lines go to. Neither is owned.
struct PasteTerminal {
  int in_fd = -1;
  int out_fd = -1;
};

// Standard input and standard error (where the login's lines go) when both
// are terminals: someone is there to paste. Otherwise none, and the login
// waits for the callback alone.
std::optional<PasteTerminal> ProcessTerminal();

// What a pasted line does to the login.
struct PasteVerdict {
  enum Kind {
    kCode,           // the login goes on with code
    kProviderError,  // the sign-in failed: the login ends with error
    kRefused,        // not this login's callback address: reason, then ask again
  };
  Kind kind = kRefused;
  std::string code;
  Error error;
  std::string reason;
};

// Checks a pasted line as the callback checks a request, surrounding blanks
// ignored: first that it is the callback's address (http, a loopback host,
// port 8421, the root path; "http://" may be left out), then its state
// against expected_state, then the provider's error, then the code. The first
// value of a repeated query key counts, as at the callback.
PasteVerdict CheckPastedAddress(std::string_view line, std::string_view expected_state);

// Lines typed at a terminal, read only when the descriptor is known to be
// readable, so that a waiting login also watches its other wake-ups.
class PasteLines {
 public:
  // One read from fd (call it when poll reports it readable). False when the
  // input has ended or failed: it is not worth watching any more.
  bool ReadFrom(int fd);
  // The next complete line, line feed dropped. A line longer than
  // kMaxPastedLine comes back as the first kMaxPastedLine + 1 bytes.
  std::optional<std::string> Next();

 private:
  std::string buf_;
  bool skipping_ = false;  // inside an over-long line already given out
};

}  // namespace zelto::login
