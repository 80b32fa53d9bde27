// What a mistyped or incomplete command line tells the user to do: the
// nearest command or flag, help for a command, the commands a mistyped
// command could have been, the enroll command a missing enrollment needs,
// and one report of a keyring that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// Unlike ExportTest, this fixture creates no directories; HelpWithMoreWords makes its own.
class GuidanceTest : public ::testing::Test {
 protected:
  // args go to the binary as given, with no command put in front.
  RunResult Run(const std::vector<std::string>& args, const Env& env = {}) {
    return RunBinary(args, home_.Path(), env);
  }
  testutil::TempDir home_;
};

TEST_F(GuidanceTest, AMistypedCommandOrFlagGetsTheNearest) {
  // The exit code depends on where parsing fails. Unknown commands give 1, bad flags on enroll or
  // export give 2, and bad flags on run give 3. "deploy" has no near command, so it gets no
  // suggestion. For enroll, the parser names "acme --namspace" in that order. For export, only
  // --no-keychian is named; the bad --output value is not reported.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;  // the parser's error, unchanged
    std::string suggestion;  // the line after it; empty: none
  } cases[] = {
      {{"enrol"},
       1,
       "error: The following argument was not expected: enrol",
       "Did you mean enroll?"},
      {{"docter"},
       1,
       "error: The following argument was not expected: docter",
       "Did you mean doctor?"},
      {{"deploy"}, 1, "error: The following argument was not expected: deploy", ""},
      {{"enroll", "--namspace", "acme"},
       2,
       "error: The following arguments were not expected: acme --namspace",
       "Did you mean --namespace?"},
      {{"run", "--exit-when-idel"},
       3,
       "error: The following argument was not expected: --exit-when-idel",
       "Did you mean --exit-when-idle?"},
      {{"export", "--output=jsn", "--no-keychian"},
       2,
       "error: The following argument was not expected: --no-keychian",
       "Did you mean --no-keychain?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    auto lines = SplitLines(r.err);
    // At least three lines, so lines[2] can be read when a suggestion takes lines[1].
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], c.first_line);
    if (c.suggestion.empty()) {
      // With no suggestion, the usage text follows the parser's error directly.
      EXPECT_TRUE(lines[1].starts_with("Usage: ")) << r.err;
    } else {
      EXPECT_EQ(lines[1], c.suggestion);
      EXPECT_TRUE(lines[2].starts_with("Usage: ")) << r.err;
    }
  }
}

TEST_F(GuidanceTest, AMistypedCommandsUsageListsTheCommands) {
  auto r = Run({"enrol"});
  EXPECT_EQ(r.exit_code, 1);
  // The six commands the usage must list.
  for (const char* command : {"doctor", "enroll", "export", "init", "run", "version"}) {
    // The search includes the leading newline, the two-space indent and the trailing space. That
    // way each name is matched only as a command line in the list, not inside other text.
    EXPECT_NE(r.err.find("\n  " + std::string(command) + " "), std::string::npos) << command << "\n"
                                                                                  << r.err;
  }
}

TEST_F(GuidanceTest, HelpForTheRootAndForACommand) {
  auto root = Run({"help"});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_EQ(root.err, "");
  // "help" and "--help" must print the same root help.
  EXPECT_EQ(root.out, Run({"--help"}).out);

  auto enroll = Run({"help", "enroll"});
  EXPECT_EQ(enroll.exit_code, 0);
  EXPECT_EQ(enroll.err, "");
  EXPECT_EQ(enroll.out, Run({"enroll", "--help"}).out);
  EXPECT_TRUE(enroll.out.find("Usage: zelto-service-agent enroll") != std::string::npos)
      << enroll.out;

  // help with an unknown command has its own wording, "unknown command", not the parser's error.
  // It still exits 1 and suggests the nearest command.
  auto unknown = Run({"help", "enrol"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  auto lines = SplitLines(unknown.err);
  ASSERT_GE(lines.size(), 3u) << unknown.err;
  EXPECT_EQ(lines[0], "error: unknown command \"enrol\" for \"zelto-service-agent\"");
  EXPECT_EQ(lines[1], "Did you mean enroll?");
  EXPECT_TRUE(lines[2].starts_with("Usage: zelto-service-agent")) << unknown.err;
}

// Whatever follows help, it describes the command named after it and runs
// nothing: not export (which would print the API token), not logout (which
// would remove the cached session token), not run.
TEST_F(GuidanceTest, HelpWithMoreWordsDescribesTheCommandAndRunsNothing) {
  const std::string dir = home_.Path() + "/.zelto/zelto-service-agent";
  std::filesystem::create_directories(dir);
  const std::string creds = dir + "/credentials.json";
  // Values for a token, a runner and a session in the fallback file. Any command that actually ran
  // could print or remove them.
  const std::string file =
      "{\"zelto-service-agent\\u0000S\": \"tok-secret-1\", "
      "\"zelto-service-agent\\u0000__runner__\": \"runner-1\", "
      "\"zelto-service-agent\\u0000__self__\": \"session-secret-1\"}";
  testutil::WriteFile(creds, file);
  // Gives the file owner-only permissions.
  chmod(creds.c_str(), 0600);
  // The environment also carries secrets, so export could print even without the file.
  const Env env = {{"ZELTO_SERVICE_API_TOKEN", "tok-secret-2"},
                   {"ZELTO_SERVICE_RUNNER_ID", "runner-2"}};
  struct Case {
    std::vector<std::string> args;
    // The cases place flags before and after the command name, and include flags of the command
    // itself.
    std::string described;
  } cases[] = {
      {{"help", "export", "--id", "S", "--namespace", "a", "--name", "b", "--output", "text"},
       "export"},
      {{"help", "export", "--id", "S", "--namespace", "a", "--name", "b", "--no-keychain"},
       "export"},
      {{"help", "logout"}, "logout"},
      {{"help", "logout", "--no-keychain"}, "logout"},
      {{"help", "--no-keychain", "logout"}, "logout"},
      {{"help", "run", "--once"}, "run"},
      {{"help", "run", "--no-keychain", "--gateway-url", "http://127.0.0.1:1"}, "run"},
      {{"help", "version", "--output", "json"}, "version"},
  };
  for (const auto& c : cases) {
    // Labels the case with the word after help and, when present, the word after that.
    SCOPED_TRACE(c.args.size() > 2 ? c.args[1] + " " + c.args[2] : c.args[1]);
    auto r = Run(c.args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The output must equal the named command's own --help.
    EXPECT_EQ(r.out, Run({c.described, "--help"}).out);
    for (const char* secret : {"tok-secret-1", "tok-secret-2", "session-secret-1"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    }
    // The file must be byte-identical after each case, which shows logout removed nothing.
    EXPECT_EQ(testutil::ReadFile(creds), file);
  }
  // An unknown command is the same error with or without more words.
  auto unknown = Run({"help", "enrol", "--namespace", "a"});
  auto alone = Run({"help", "enrol"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(
      unknown.err.starts_with("error: unknown command \"enrol\" for "
                              "\"zelto-service-agent\"\nDid you mean enroll?\n"))
      << unknown.err;
  // Extra words after an unknown command must not change the error at all.
  EXPECT_EQ(unknown.err, alone.err);
  // Only flags after help: the help command's own help, or the parser's error.
  auto own = Run({"help", "--help"});
  EXPECT_EQ(own.exit_code, 0);
  EXPECT_TRUE(own.out.find("Usage: zelto-service-agent help") != std::string::npos) << own.out;
  // A lone flag after help is not taken as a command: the parser rejects it with exit 2.
  auto flag = Run({"help", "--no-keychain"});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_TRUE(
      flag.err.starts_with("error: The following argument was not expected: "
                           "--no-keychain\n"))
      << flag.err;
}

// With an unknown command, --help or -h is not honoured; the parser's error comes with exit 1.
TEST_F(GuidanceTest, AnUnknownCommandWithHelpIsAnError) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"enrol", "--help"}, {"bogus", "-h"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("error: The following argument was not expected: " + args[0] + "\n"))
        << r.err;
  }
  // A known command's help is still help.
  auto ok = Run({"enroll", "--help"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.err, "");
}

TEST_F(GuidanceTest, TheInvokerFlagsHelpNamesTheLabels) {
  // All four commands share the invoker flag's help text, which lists the allowed labels.
  for (const char* command : {"init", "enroll", "run", "export"}) {
    auto r = Run({command, "--help"});
    EXPECT_NE(r.out.find("Invoker label for this service; one of: pyzelto."), std::string::npos)
        << command << "\n"
        << r.out;
  }
}

// Without cached credentials, run and export add the enroll command that
// caches them after their own messages, which stay as they were.
TEST_F(GuidanceTest, NotEnrolledSaysWhichEnrollToRun) {
  const std::vector<std::string> identity = {"--id",   "svc-1",   "--namespace", "acme",
                                             "--name", "billing", "--invoker",   "pyzelto"};
  // The base hint. Each case adds to it the flags the enrollment needs.
  const std::string enroll =
      "the service acme/billing is not enrolled on this machine; to enroll it, run: "
      "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto";
  // extra is passed to both run and export; command is the hint both must end with. When only the
  // gateway URL is given, the other two URLs appear as quoted placeholders.
  struct Case {
    std::vector<std::string> extra;
    std::string command;
  } cases[] = {
      {{}, enroll},
      {{"--no-keychain"}, enroll + " --no-keychain"},
      {{"--platform-env", "development", "--gateway-url", "http://127.0.0.1:9"},
       enroll + " --platform-env development --gateway-url http://127.0.0.1:9"},
      // The enrollment needs each URL: the ones not given are placeholders,
      // not the production platform's.
      {{"--gateway-url", "http://127.0.0.1:9"},
       enroll + " --zelto-url '<zelto url>' --control-plane-url '<control plane url>' "
                "--gateway-url http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // --log-stderr sends run's log records to standard error, where the last two lines are
    // checked.
    std::vector<std::string> run = {"run", "--log-stderr", "--no-debug-logf"};
    run.insert(run.end(), identity.begin(), identity.end());
    run.insert(run.end(), c.extra.begin(), c.extra.end());
    auto r = Run(run);
    EXPECT_EQ(r.exit_code, 3);
    auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    // The keyring message is the same in every case, including --no-keychain.
    EXPECT_EQ(lines[lines.size() - 2],
              "error: failed to get cached api token  component=agent  error=password not found "
              "in the keychain");
    // run prints the hint as a log record: "error: " before it and the component after it.
    EXPECT_EQ(lines.back(), "error: " + c.command + "  component=agent");

    std::vector<std::string> exp = {"export"};
    exp.insert(exp.end(), identity.begin(), identity.end());
    exp.insert(exp.end(), c.extra.begin(), c.extra.end());
    auto e = Run(exp);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(e.out, "");
    // export ends with its own message, followed by the same hint with no prefix or component.
    EXPECT_TRUE(
        e.err.ends_with("error: no api token is cached on this machine for service svc-1.\n"
                        "An api token value cannot be recovered after it is created. Enroll this\n"
                        "service here to cache one, or delete the existing token in Zelto and\n"
                        "re-enroll to create a replacement.\n" +
                        c.command + "\n"))
        << e.err;
  }
}

}  // namespace
}  // namespace zelto::e2e
