// The export command through the built binary: cached credentials from the
// fallback file, the keyring or the environment, and its exact outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/keychain/secret_service_testenv.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

// Each test gets a fresh temporary HOME in home_, and every command it runs uses that HOME.
class ExportTest : public ::testing::Test {
 protected:
  // The credentials directory must exist before Cache can write into it; ReadsTheKeyring relies on
  // the directory alone not counting as the file.
  void SetUp() override {
    std::filesystem::create_directories(home_.Path() + "/.zelto/zelto-service-agent");
  }

  // Callers pass only flags, because "export" is put first here. With the default empty env,
  // BuildEnv's unusable bus address stays in place, so keyring calls fail quickly.
  RunResult Run(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), "export");
    return RunBinary(args, home_.Path(), env);
  }

  // The fallback file as enrollment leaves it when no keyring is there.
  void Cache(const std::string& json) {
    // This is the same path that the damaged-file case in FailureMessages expects to see inside
    // its error message.
    testutil::WriteFile(home_.Path() + "/.zelto/zelto-service-agent/credentials.json", json);
  }

  testutil::TempDir home_;
};

// The id is padded with spaces, and the namespace and name are capitalised. The expected outputs
// show "svc-42", "acme" and "billing", so export trims the id and lower-cases the other two.
const std::vector<std::string> kIdentity = {"--id", " svc-42 ", "--namespace",
                                            "Acme", "--name",   "Billing"};

// Ten lines, one per field, in a fixed order. No URL flags are passed, so the three URLs are the
// production defaults. The token is printed raw, <&> included.
const char* kText =
    "service_id: svc-42\n"
    "runner_id: runner-env\n"
    "api_token: tok-env<&>\n"
    "namespace: acme\n"
    "service_name: billing\n"
    "invoker: pyzelto\n"
    "platform_env: production\n"
    "zelto_url: https://api.zelto.io\n"
    "control_plane_url: https://api.zelto.io/service/zelto/service-manager\n"
    "gateway_url: https://agents.zelto.io\n";

const char* kJson =
    "{\n"
    "  \"service_id\": \"svc-42\",\n"
    "  \"runner_id\": \"runner-env\",\n"
    "  \"api_token\": \"tok-env\\u003c\\u0026\\u003e\",\n"
    "  \"namespace\": \"acme\",\n"
    "  \"service_name\": \"billing\",\n"
    "  \"invoker\": \"pyzelto\",\n"
    "  \"platform_env\": \"production\",\n"
    "  \"zelto_url\": \"https://api.zelto.io\",\n"
    "  \"control_plane_url\": \"https://api.zelto.io/service/zelto/service-manager\",\n"
    "  \"gateway_url\": \"https://agents.zelto.io\"\n"
    "}\n";

TEST_F(ExportTest, PrintsTheEnvironmentOverridesAsTextOrJson) {
  // The file holds other values: the environment wins over it.
  Cache(
      "{\"zelto-service-agent\\u0000svc-42\": \"tok-file\", "
      "\"zelto-service-agent\\u0000__runner__\": \"runner-file\"}");
  // The token is padded with a space and a tab. kText shows it trimmed to "tok-env<&>".
  Env env = {{"ZELTO_SERVICE_API_TOKEN", " tok-env<&>\t"},
             {"ZELTO_SERVICE_RUNNER_ID", "runner-env"}};
  // Each case gives the flags to add, the exact standard output and the expected line count. The
  // empty-flags case shows that json is the default output. The --no-keychain case takes the
  // environment values all the same.
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    size_t lines;
  } cases[] = {
      {{"--output", "text"}, kText, 10},
      {{"--output", "json"}, kJson, 12},
      {{}, kJson, 12},
      {{"--no-keychain", "--output", "text"}, kText, 10},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's flags, since every case shares one loop.
    SCOPED_TRACE(testing::PrintToString(c.flags));
    auto r = Run(With(kIdentity, c.flags), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // SplitLines adds no empty entry after a final newline, so kText counts 10 lines and kJson
    // counts 12.
    EXPECT_EQ(SplitLines(r.out).size(), c.lines);
    // The environment supplies both values, so no keyring warning appears, even though BuildEnv
    // points at a missing bus.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ExportTest, PrintsWhatTheFallbackFileHolds) {
  Cache(
      "{\"zelto-service-agent\\u0000svc-42\": \"tok-file\", "
      "\"zelto-service-agent\\u0000__runner__\": \"runner-file\"}");
  // The gateway URL is padded with spaces; lines[9] shows it trimmed. lines[6] shows that
  // --platform-env replaces the production default.
  auto r = Run(With(kIdentity, {"--output", "text", "--platform-env", "development",
                                "--gateway-url", "  http://127.0.0.1:9000  "}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  // ASSERT rather than EXPECT, so the test stops before the indexed reads below could go out of
  // range.
  ASSERT_EQ(lines.size(), 10u) << r.out;
  // The indexes follow kText's order: 1 is runner_id, 2 is api_token, 6 is platform_env and 9 is
  // gateway_url.
  EXPECT_EQ(lines[1], "runner_id: runner-file");
  EXPECT_EQ(lines[2], "api_token: tok-file");
  EXPECT_EQ(lines[6], "platform_env: development");
  EXPECT_EQ(lines[9], "gateway_url: http://127.0.0.1:9000");
  // No bus here: the first read's warning and, once, what follows from it,
  // on standard error, without the secrets. The second read does not ask
  // the keyring again.
  auto warnings = SplitLines(r.err);
  // Two lines: one warning for the first keyring read and one once-per-command notice. Reading the
  // runner ID adds no third line.
  ASSERT_EQ(warnings.size(), 2u) << r.err;
  // rfind(prefix, 0) == 0 is a starts-with test. Only the text up to "error=" is fixed, because
  // the keyring's error detail is not.
  EXPECT_EQ(warnings[0].rfind("warn: failed to get keyring value, reading credentials fallback  "
                              "component=export  error=",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(
      warnings[1],
      "warn: the keyring cannot be used: credentials are read from and written to the fallback "
      "file for the rest of this command; pass --no-keychain to skip the keyring  "
      "component=export");
  // Neither cached secret may appear on standard error.
  EXPECT_EQ(r.err.find("tok-file"), std::string::npos);
  EXPECT_EQ(r.err.find("runner-file"), std::string::npos);
}

TEST_F(ExportTest, MissingTokenNamesTheServiceAndDoesNotReadTheRunnerId) {
  // The file holds the runner entry but no token for svc-42.
  Cache("{\"zelto-service-agent\\u0000__runner__\": \"runner-file\"}");
  auto r = Run(kIdentity);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The token's keyring warning and the once-per-command record; the
  // runner ID is not read.
  auto lines = SplitLines(r.err);
  // Seven lines: the two keyring warnings plus the five lines of the error. A read of the runner
  // ID would have added another warning.
  ASSERT_EQ(lines.size(), 7u) << r.err;
  EXPECT_EQ(lines[0].rfind("warn: failed to get keyring value", 0), 0u) << r.err;
  EXPECT_EQ(
      lines[1],
      "warn: the keyring cannot be used: credentials are read from and written to the fallback "
      "file for the rest of this command; pass --no-keychain to skip the keyring  "
      "component=export");
  // Everything from "error: " to the end must match exactly. The enroll hint uses the lower-cased
  // namespace and name and the default invoker pyzelto. It has no --no-keychain suffix because
  // none was passed.
  EXPECT_EQ(r.err.substr(r.err.find("error: ")),
            "error: no api token is cached on this machine for service svc-42.\n"
            "An api token value cannot be recovered after it is created. Enroll this\n"
            "service here to cache one, or delete the existing token in Zelto and\n"
            "re-enroll to create a replacement.\n"
            "the service acme/billing is not enrolled on this machine; to enroll it, run: "
            "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto\n");
}

TEST_F(ExportTest, FailureMessages) {
  // file is written before the run when it is not empty; err is the whole of standard error. The
  // first case lacks the required identity flags, yet the --output check reports first. The last
  // case shows that a parse failure adds no enroll hint.
  struct Case {
    std::string name;
    std::string file;  // empty: none
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"output type before the required flags",
       "",
       {"--output", "yaml"},
       "error: failed to read input: --output must be text or json\n"},
      {"output type is case-sensitive", "", With(kIdentity, {"--output", "JSON"}),
       "error: failed to read input: --output must be text or json\n"},
      {"no runner id", "{\"zelto-service-agent\\u0000svc-42\": \"tok-file\"}",
       With(kIdentity, {"--no-keychain"}),
       "error: no runner id is cached on this machine. Enroll a service here first.\n"
       "the service acme/billing is not enrolled on this machine; to enroll it, run: "
       "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto "
       "--no-keychain\n"},
      {"an empty cached token counts as none",
       "{\"zelto-service-agent\\u0000svc-42\": \"\", "
       "\"zelto-service-agent\\u0000__runner__\": \"runner-file\"}",
       With(kIdentity, {"--no-keychain"}),
       "error: no api token is cached on this machine for service svc-42.\n"
       "An api token value cannot be recovered after it is created. Enroll this\n"
       "service here to cache one, or delete the existing token in Zelto and\n"
       "re-enroll to create a replacement.\n"
       "the service acme/billing is not enrolled on this machine; to enroll it, run: "
       "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto "
       "--no-keychain\n"},
      {"an empty cached runner id counts as none",
       "{\"zelto-service-agent\\u0000svc-42\": \"tok-file\", "
       "\"zelto-service-agent\\u0000__runner__\": \"\"}",
       With(kIdentity, {"--no-keychain"}),
       "error: no runner id is cached on this machine. Enroll a service here first.\n"
       "the service acme/billing is not enrolled on this machine; to enroll it, run: "
       "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto "
       "--no-keychain\n"},
      {"damaged file", "[]", With(kIdentity, {"--no-keychain"}),
       "error: failed to read the cached api token: parse credentials fallback \"" + home_.Path() +
           "/.zelto/zelto-service-agent/credentials.json\": want an object of strings, found "
           "array\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files persist in home_ across cases. The cases without a file come first, so they run before
    // any file has been written.
    if (!c.file.empty()) Cache(c.file);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // An exact match: the --no-keychain cases skip the keyring, so no warning lines come before
    // the message.
    EXPECT_EQ(r.err, c.err);
  }
}

// Items another client put in a real Secret Service are what export prints.
TEST_F(ExportTest, ReadsTheKeyring) {
  std::string error;
  // Any failure to provide the shared service is reported through error, which must stay empty.
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  using keychain::testenv::PrivateSecretService;
  // Stores the items under the same service and accounts that the fallback file uses, svc-42 and
  // __runner__, so export finds them by those names.
  ASSERT_TRUE(PrivateSecretService::Store("zelto-service-agent", "svc-42", "t", "tok-keyring"));
  ASSERT_TRUE(
      PrivateSecretService::Store("zelto-service-agent", "__runner__", "r", "runner-keyring"));
  // Overrides BuildEnv's missing-bus address with the live service's address.
  auto r =
      Run(With(kIdentity, {"--output", "text"}), {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A working keyring produces no warnings at all.
  EXPECT_EQ(r.err, "");
  auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[1], "runner_id: runner-keyring");
  EXPECT_EQ(lines[2], "api_token: tok-keyring");
  // The file was not needed, so none was written.
  EXPECT_FALSE(
      std::filesystem::exists(home_.Path() + "/.zelto/zelto-service-agent/credentials.json"));
}

// libsecret is loaded only when the keyring is used; a machine where it
// cannot be loaded still works from the credentials file, even with a live
// Secret Service on the bus.
TEST_F(ExportTest, WithoutALoadableLibsecretTheFileServes) {
  std::string error;
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  testutil::TempDir libs;
  // A file named like the library but holding text, found first through LD_LIBRARY_PATH. Loading
  // it fails while a live bus is still available.
  testutil::WriteFile(libs.Path() + "/libsecret-1.so.0", "not a library");
  Cache(
      "{\"zelto-service-agent\\u0000svc-42\": \"tok-file\", "
      "\"zelto-service-agent\\u0000__runner__\": \"runner-file\"}");
  auto r = Run(With(kIdentity, {"--output", "text"}),
               {{"DBUS_SESSION_BUS_ADDRESS", service.Address()}, {"LD_LIBRARY_PATH", libs.Path()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[1], "runner_id: runner-file");
  EXPECT_EQ(lines[2], "api_token: tok-file");
  auto warnings = SplitLines(r.err);
  ASSERT_EQ(warnings.size(), 2u) << r.err;
  EXPECT_EQ(warnings[0].rfind("warn: failed to get keyring value, reading credentials fallback", 0),
            0u)
      << warnings[0];
  // The warning names the library that failed to load.
  EXPECT_NE(warnings[0].find("libsecret-1.so.0"), std::string::npos) << warnings[0];
  // The once-per-command notice is the same as when no bus exists.
  EXPECT_EQ(
      warnings[1],
      "warn: the keyring cannot be used: credentials are read from and written to the fallback "
      "file for the rest of this command; pass --no-keychain to skip the keyring  "
      "component=export");
}

}  // namespace
}  // namespace zelto::e2e
