// The built program on the slave side of a real pseudo-terminal, for tests
// of what it does when a person is at the keyboard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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
  // Reads the rest of what is shown (EIO once the program has ended) and
  // returns the exit code.
  int Finish() {
    talk_.ReadRest();
    return process_.Wait();
  }
  const std::string& Output() const { return talk_.Output(); }

 private:
  Process process_;
  Conversation talk_;
};

}  // namespace zelto::e2e
