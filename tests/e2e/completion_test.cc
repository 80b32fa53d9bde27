// The completion scripts in the shells they are for: bash with
// bash-completion loaded completes what a user types; zsh and fish accept
// their scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// Runs script with shell (its arguments before the script's path) in dir;
// returns what it printed on both streams and its exit status.
std::pair<int, std::string> RunShell(const std::string& shell, const std::string& script,
                                     const testutil::TempDir& dir) {
  // The script and the captured output both live in dir under fixed names, so each call overwrites
  // the files of the call before it.
  std::string path = dir.File("script");
  std::string out = dir.File("out");
  testutil::WriteFile(path, script);
  // The shell string is pasted in unquoted, so extra words such as "--noprofile --norc" become the
  // shell's own options; the directory and file paths are unquoted too and must hold no spaces or
  // shell metacharacters.
  std::string cmd = "cd " + dir.Path() + " && " + shell + " " + path + " > " + out + " 2>&1";
  // std::system returns a wait status, not an exit code; WEXITSTATUS takes out the code the shell
  // exited with, e.g. the 9 of "exit 9" when bash-completion cannot be sourced.
  int status = std::system(cmd.c_str());
  return {WEXITSTATUS(status), testutil::ReadFile(out)};
}

// Makes a reply comparable regardless of the order the shell produced its candidates in: it splits
// on whitespace, sorts, and rejoins with single spaces. Example: "text json" becomes "json text";
// an empty or all-blank reply gives "".
std::string Sorted(std::string words) {
  std::istringstream in(words);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& w : v) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Calls the completion function directly with the variables bash would set, so no interactive
// terminal is needed.
TEST(CompletionTest, BashCompletesCommandsFlagsAndValues) {
  testutil::TempDir dir;
  // The two files share the "zelto." prefix, so the --config case shows that file completion lists
  // every match, not just the first.
  testutil::WriteFile(dir.File("zelto.service.json"), "{}");
  testutil::WriteFile(dir.File("zelto.other"), "");
  struct Case {
    std::vector<std::string> words;  // after the program's name; the last is being typed
    std::string want;                // sorted
  } cases[] = {
      {{""}, "--help --version doctor enroll export help init logout run status version"},
      {{"en"}, "enroll"},
      {{"help", "ex"}, "export"},
      {{"enroll", "--invoker", ""}, "pyzelto"},
      {{"enroll", "--invoker", "=", ""}, "pyzelto"},
      {{"init", "--platform-env", ""}, "development production"},
      {{"run", "--log-format", ""}, "json text"},
      {{"run", "--log-level", "w"}, "warn"},
      {{"export", "--output", ""}, "json text"},
      {{"doctor", "--output", "j"}, "json"},
      // A free value is due: neither flags nor anything else.
      {{"enroll", "--namespace", ""}, ""},
      {{"enroll", "--namespace", "dev", "--no"}, "--no-auth --no-browser --no-keychain"},
      // Flags already given are not offered again, by either name.
      {{"enroll", "--no-keychain", "--namespace", "dev", "--n"}, "--name --no-auth --no-browser"},
      {{"run", "-q", "--q"}, ""},
      {{"enroll", "--invoker=pyzelto", "--inv"}, ""},
      {{"doctor", "--config", "zelto."}, "zelto.other zelto.service.json"},
  };
  // "complete -p" prints the registration, which becomes the first output line. try() fakes the
  // state bash sets up before calling a completion function: the words typed so far, COMP_CWORD at
  // the last one and the cursor at the end of the line.
  std::string script =
      "source /usr/share/bash-completion/bash_completion || exit 9\n"
      "eval \"$(" ZELTO_BINARY
      " completion bash)\"\n"
      "complete -p zelto-service-agent\n"
      "try() {\n"
      "  COMP_WORDS=(zelto-service-agent \"$@\")\n"
      "  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "  COMP_LINE=\"${COMP_WORDS[*]}\"\n"
      "  COMP_POINT=${#COMP_LINE}\n"
      "  COMPREPLY=()\n"
      "  _zelto_service_agent\n"
      "  echo \"${COMPREPLY[*]}\"\n"
      "}\n";
  // Single quotes keep empty words as real arguments, so the word being typed can be ""; a word
  // holding a single quote would break the script.
  for (const auto& c : cases) {
    script += "try";
    for (const auto& w : c.words) script += " '" + w + "'";
    script += "\n";
  }
  // --noprofile --norc stop the user's startup files from adding or changing completions.
  auto [code, out] = RunShell("bash --noprofile --norc", script, dir);
  ASSERT_EQ(code, 0) << out;
  auto lines = SplitLines(out);
  // One line per case plus the "complete -p" line; an empty COMPREPLY still echoes an empty line,
  // so the lines stay aligned with the cases.
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << out;
  EXPECT_EQ(lines[0], "complete -F _zelto_service_agent zelto-service-agent");
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string typed;
    // Brackets make empty words visible in failure messages, e.g. {"enroll","--invoker",""} shows
    // as [enroll][--invoker][].
    for (const auto& w : cases[i].words) typed += "[" + w + "]";
    EXPECT_EQ(Sorted(lines[i + 1]), cases[i].want) << typed;
  }
}

TEST(CompletionTest, ZshAndFishAcceptTheirScripts) {
  testutil::TempDir dir;
  struct Case {
    const char* shell;
    const char* check;  // parses the script without running it
  } cases[] = {{"zsh", "zsh -n"}, {"fish", "fish --no-execute"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    // The binary prints the completion script for the named shell on stdout.
    RunResult script = RunBinary({"completion", c.shell}, dir.Path());
    ASSERT_EQ(script.exit_code, 0);
    auto [code, out] = RunShell(c.check, script.out, dir);
    EXPECT_EQ(code, 0) << out << "\n" << script.out;
    // A passing syntax check must also print nothing, so warnings fail the test too.
    EXPECT_EQ(out, "");
    // Values every script must mention: an invoker, a platform environment, zsh's file-completion
    // function and a log level. "_files" is a zsh function, so fish is not asked for it.
    for (const char* word : {"pyzelto", "development", "_files", "debug"}) {
      if (std::string(c.shell) == "fish" && std::string(word) == "_files") continue;
      EXPECT_NE(script.out.find(word), std::string::npos) << word;
    }
  }
}

TEST(CompletionTest, FishCompletesFlagsAndValues) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("zelto.service.json"), "{}");
  RunResult script = RunBinary({"completion", "fish"}, dir.Path());
  ASSERT_EQ(script.exit_code, 0);
  // Saved to a file so the fish program below can source it.
  testutil::WriteFile(dir.File("zelto.fish"), script.out);
  struct Case {
    std::string line;  // what is typed
    std::string want;  // the candidates, sorted, without descriptions
  } cases[] = {
      {"zelto-service-agent e", "enroll export"},
      {"zelto-service-agent enroll --invoker ", "pyzelto"},
      {"zelto-service-agent init --platform-env ", "development production"},
      {"zelto-service-agent enroll --no-keychain --no-", "--no-auth --no-browser"},
      {"zelto-service-agent run -q --qu", ""},
      {"zelto-service-agent doctor --config zelto.s", "zelto.service.json"},
  };
  std::string program = "source " + dir.File("zelto.fish") + "\n";
  for (const auto& c : cases) {
    // complete -C makes fish list the candidates for a command line as if it had been typed; the
    // replace drops everything from the first tab, where fish puts a candidate's description, and
    // echo joins the candidates onto one line. The line sits inside single quotes, so no case may
    // contain one.
    program += "echo (complete -C '" + c.line + "' | string replace -r '\\t.*' '')\n";
  }
  // --no-config keeps the user's fish configuration from adding completions.
  auto [code, out] = RunShell("fish --no-config", program, dir);
  ASSERT_EQ(code, 0) << out;
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), std::size(cases)) << out;
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(Sorted(lines[i]), cases[i].want) << cases[i].line;
  }
}

}  // namespace
}  // namespace zelto::e2e
