// The built program on the slave side of a real pseudo-terminal, for tests
// of what it does when a person is at the keyboard.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {

// The program on the slave side of a real pseudo-terminal.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::string& home, const Env& env,
             const std::string& cwd)
      : process_([&] {
          SpawnSpec spec = AgentSpec(args, home, env, cwd);
          spec.terminal = true;
          return spec;
        }()),
        talk_(process_.Terminal(), process_.Terminal(),
              std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout)) {}

  bool Started() const { return process_.Started() && process_.Terminal() >= 0; }

  // Reads what the terminal shows until it ends with text (false when the
  // program ends or the wait runs out first).
  bool WaitFor(const std::string& text) { return talk_.WaitFor(text); }
  void Type(const std::string& text) { EXPECT_TRUE(talk_.Write(text)) << text; }
  // What a person types as Ctrl-C: the terminal's interrupt character, which
  // the terminal turns into SIGINT for the program.
  void Interrupt() {
    auto s = Settings();
    ASSERT_TRUE(s);
    Type(std::string(1, static_cast<char>(s->c_cc[VINTR])));
  }
  // A signal sent to the program (kill).
  bool Signal(int sig) { return process_.Signal(sig); }
  // The terminal's settings as the program left them (or has them now).
  std::optional<termios> Settings() const {
    termios t{};
    if (tcgetattr(process_.Terminal(), &t) != 0) return std::nullopt;
    return t;
  }
  // Reads the rest of what is shown (EIO once the program has ended) and
  // returns the exit code.
  // A program that has not ended by then is killed (exit code -SIGKILL):
  // the test fails instead of waiting for ever.
  int Finish() {
    talk_.ReadRest();
    if (auto code =
            process_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout))) {
      return *code;
    }
    process_.Kill();
    return process_.Wait();
  }
  const std::string& Output() const { return talk_.Output(); }

 private:
  Process process_;
  Conversation talk_;
};

}  // namespace zelto::e2e
