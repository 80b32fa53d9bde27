// The command line through the built binary: exit codes, streams, texts.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// Each test gets its own temporary home, so configuration and cached credentials written by one
// test never reach another.
class CliTest : public ::testing::Test {
 protected:
  // Runs the built binary with the fixture's home and any extra environment, and returns its exit
  // code and both streams.
  RunResult Run(const std::vector<std::string>& args, const Env& env = {}) {
    return RunBinary(args, home_.Path(), env);
  }
  testutil::TempDir home_;
};

// The flags that satisfy run's required identity, so each case reaches the check it is about; the
// cases combine them with their own flags through With.
const std::vector<std::string> kRunIdentity = {"--id",   "svc-1",   "--namespace", "acme",
                                               "--name", "billing", "--invoker",   "pyzelto"};

TEST_F(CliTest, Version) {
  auto json = Run({"version", "--output", "json"});
  EXPECT_EQ(json.exit_code, 0);
  // The JSON output is indented by two spaces and ends with a newline.
  EXPECT_EQ(json.out,
            "{\n  \"version\": \"0.2.0.dev1\",\n  \"os\": \"linux\",\n  \"arch\": \"amd64\"\n}\n");
  EXPECT_EQ(json.err, "");

  auto text = Run({"version"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "0.2.0.dev1 (linux/amd64)\n");

  auto root = Run({"--version"});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_EQ(root.out, "0.2.0.dev1 (linux/amd64)\n");

  // The output value is matched by exact case: JSON is rejected with exit 1, and the error goes to
  // standard error alone.
  auto upper = Run({"version", "--output", "JSON"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_EQ(upper.err, "error: --output must be text or json\n");
  EXPECT_EQ(upper.out, "");
}

TEST_F(CliTest, HelpWithoutArguments) {
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  for (const char* word :
       {"Runs Zelto services on this machine", "enroll", "export", "init", "run", "version"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  // The completion command is registered but hidden.
  EXPECT_EQ(r.out.find("completion"), std::string::npos);
  // Commands listed in registration order.
  EXPECT_LT(r.out.find("enroll"), r.out.find("export"));
  EXPECT_LT(r.out.find("export"), r.out.find("init "));
}

// Run's flag errors exit 3 and the other commands' exit 2. In each case the error line comes
// first, and the chosen command's usage starts the second line.
TEST_F(CliTest, FlagErrorsPrintUsageOfTheCommandAndExitByCommand) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string usage;
  } cases[] = {
      {{"run", "--bogus"}, 3, "Usage: zelto-service-agent run"},
      {{"run", "--max-executions", "abc"}, 3, "Usage: zelto-service-agent run"},
      {{"run", "--id"}, 3, "Usage: zelto-service-agent run"},
      {{"enroll", "--bogus"}, 2, "Usage: zelto-service-agent enroll"},
      {{"export", "--bogus"}, 2, "Usage: zelto-service-agent export"},
      {{"version", "--output"}, 2, "Usage: zelto-service-agent version"},
      {{"--bogus"}, 2, "Usage: zelto-service-agent"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with(c.usage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Stray positional arguments: version and an unknown command exit 1, while run exits 3 and names
// the extra argument after its input prefix.
TEST_F(CliTest, PositionalArguments) {
  auto v = Run({"version", "extra"});
  EXPECT_EQ(v.exit_code, 1);
  EXPECT_NE(v.err.find("extra"), std::string::npos);

  auto unknown = Run({"bogus"});
  EXPECT_EQ(unknown.exit_code, 1);

  auto r = Run(With({"run", "extra"}, kRunIdentity));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "error: failed to read input: unexpected arguments: extra\n");
}

// An error message quotes what it was given; a control character in that
// reaches the terminal escaped.
TEST_F(CliTest, ErrorTextsShowControlCharactersEscaped) {
  // The escape, bell and newline in the argument come out as \x1b, \x07 and \n text. The message
  // stays one line, and the embedded "error: fake" never starts a line of its own.
  auto positional = Run(With({"run", "a\x1b]0;pwned\x07\nerror: fake"}, kRunIdentity));
  EXPECT_EQ(positional.exit_code, 3);
  EXPECT_EQ(positional.err,
            R"(error: failed to read input: unexpected arguments: a\x1b]0;pwned\x07\nerror: fake)"
            "\n");

  auto flag = Run({"enroll", "--bo\x1b[2Jgus"});
  EXPECT_EQ(flag.exit_code, 2);
  auto lines = SplitLines(flag.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error: ")) << lines[0];
  EXPECT_NE(lines[0].find(R"(--bo\x1b[2Jgus)"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Usage: zelto-service-agent enroll")) << flag.err;
  // No raw escape byte reaches standard error in either case.
  for (const auto& r : {positional, flag}) {
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

// Run's checks on its flags: each failure exits 3 with one line under the "failed to read input"
// prefix.
TEST_F(CliTest, RunValidationOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--verbose", "--quiet"}, "--verbose and --quiet cannot be combined"},
      {{"--log-level", "DEBUG"}, "--log-level must be debug, info, warn, or error"},
      {{"--log-format", "JSON"}, "--log-format must be text or json"},
      {{"--max-executions", "-1"}, "--max-executions cannot be negative"},
      {{"--max-executions=-1"}, "--max-executions cannot be negative"},
      {{"--platform-env", "Production"},
       "invalid service config: invalid platform env: Production"},
  };
  // Each case adds its flags after the identity, so every listed error is reached with --id and
  // --name already set.
  for (const auto& c : cases) {
    auto r = Run(With(With({"run"}, kRunIdentity), c.args));
    EXPECT_EQ(r.exit_code, 3) << c.message;
    EXPECT_EQ(r.err, "error: failed to read input: " + c.message + "\n");
  }
  // A bad format is reported before a missing --id.
  auto order = Run({"run", "--log-format", "xml"});
  EXPECT_EQ(order.err, "error: failed to read input: --log-format must be text or json\n");
  // An --id made only of spaces counts as missing.
  auto blank = Run({"run", "--id", "  ", "--namespace", "a"});
  EXPECT_EQ(blank.err, "error: failed to read input: --id [service_id] required\n");
  // With --id given, the next missing value reported is --name.
  auto missing_name = Run({"run", "--id", "x", "--namespace", "a"});
  EXPECT_EQ(missing_name.err, "error: failed to read input: --name [service_name] required\n");
}

TEST_F(CliTest, OtherCommandsRejectBadInputBeforeAnyWork) {
  auto enroll = Run({"enroll"});
  EXPECT_EQ(enroll.exit_code, 1);
  EXPECT_EQ(enroll.err, "error: failed to read input: --namespace [namespace] required\n");
  // Nothing is written to the home before validation fails: no .zelto entry appears.
  EXPECT_FALSE(std::filesystem::exists(home_.File(".zelto")));

  auto bad_invoker = Run({"enroll", "--namespace", "a", "--name", "b", "--invoker", "node"});
  EXPECT_EQ(bad_invoker.err,
            "error: failed to read input: invalid service config: invalid invoker label: node; one "
            "of: pyzelto\n");

  auto init = Run({"init", "--platform-env", ""});
  EXPECT_EQ(init.exit_code, 1);
  // The empty value leaves the message ending in a space before the newline.
  EXPECT_EQ(init.err, "error: failed to read input: invalid platform environment \n");

  auto export_yaml = Run({"export", "--output", "yaml"});
  EXPECT_EQ(export_yaml.exit_code, 1);
  EXPECT_EQ(export_yaml.err, "error: failed to read input: --output must be text or json\n");
}

// Each of the three shells gets a script that names a command and several run flags.
TEST_F(CliTest, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    for (const char* word : {"enroll", "max-executions", "no-debug-logf", "platform-env"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << shell << " " << word;
    }
  }
}

// A flag given twice takes its last value (an adapter may append a flag to a
// base command line); a boolean given twice stays set.
TEST_F(CliTest, RepeatedFlagsTakeTheLastValue) {
  auto json_last = Run({"version", "--output", "text", "--output", "json"});
  EXPECT_EQ(json_last.exit_code, 0) << json_last.err;
  EXPECT_TRUE(json_last.out.starts_with("{\n  \"version\": ")) << json_last.out;

  // The last value is validated even when an earlier one was valid.
  auto bad_last = Run({"version", "--output", "json", "--output", "JSON"});
  EXPECT_EQ(bad_last.exit_code, 1);
  EXPECT_EQ(bad_last.err, "error: --output must be text or json\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  } cases[] = {
      {{"--log-format", "text", "--log-format", "xml"},
       "error: failed to read input: --log-format must be text or json\n"},
      {{"--max-executions", "2", "--max-executions=-1"},
       "error: failed to read input: --max-executions cannot be negative\n"},
      {{"--name", "", "--id", "svc-1", "--name", " "},
       "error: failed to read input: --name [service_name] required\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(With(With({"run"}, kRunIdentity), c.args));
    EXPECT_EQ(r.exit_code, 3) << c.err;
    EXPECT_EQ(r.err, c.err);
  }

  // Past validation, the run stops at the missing credentials; its one log
  // record shows which values won: JSON format, on standard error, at error
  // level.
  auto r = Run(With(With({"run"}, kRunIdentity),
                    {"--log-format", "xml", "--log-format", "json", "--log-stderr", "--log-stderr",
                     "--no-debug-logf", "--no-keychain", "--max-executions", "-1",
                     "--max-executions", "3", "-q", "-q"}));
  // Here xml then json leaves JSON, and -1 then 3 passes the negative check. The repeated -q and
  // --log-stderr stay set, so the run gets past validation and exits 3 only at the credential
  // lookup.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  // The record after it names the enroll command that would cache them.
  auto lines = SplitLines(r.err);
  // Exactly two JSON records reach standard error, both at ERROR level, with nothing on standard
  // output.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"failed to get cached api token")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"ERROR","msg":"the service acme/billing is not enrolled)"),
            std::string::npos)
      << lines[1];
}

// An integer beyond the 64-bit range is a flag error naming the flag and the
// value, not a silently clamped limit.
TEST_F(CliTest, IntegerFlagOutOfRange) {
  // These values sit at the edges of a signed 64-bit integer: 2^63 - 1 is accepted, while 2^63,
  // -2^63 - 1 and a twenty-digit number are rejected.
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {"99999999999999999999", false},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"9223372036854775807", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = Run(With(With({"run"}, kRunIdentity),
                      {"--no-keychain", "--no-debug-logf", "--max-executions=" + c.value}));
    EXPECT_EQ(r.exit_code, 3);
    // An accepted value passes validation. Without --log-stderr, the two text records go to
    // standard output, and the run exits 3 at the missing credentials.
    if (c.accepted) {
      EXPECT_EQ(r.out,
                "error: failed to get cached api token  component=agent  error=password not found "
                "in the keychain\nerror: the service acme/billing is not enrolled on this "
                "machine; to enroll it, run: zelto-service-agent enroll --namespace acme --name "
                "billing --invoker pyzelto --no-keychain  component=agent\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    // A rejected value is a flag error naming both the value and the flag, followed by run's
    // usage.
    EXPECT_EQ(lines[0], "error: value " + c.value +
                            " for --max-executions is out of the range of a 64-bit integer");
    EXPECT_TRUE(lines[1].starts_with("Usage: zelto-service-agent run")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zelto::e2e
