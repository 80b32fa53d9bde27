// A locked keyring through the built binary: enrolled with a real
// gnome-keyring, which is then locked with no prompt to unlock it (a
// session without a display, an SSH login). Every command says the keyring
// is locked and how to unlock it; none takes the entries for missing, and
// nothing is made on the platform because of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/keychain/keyring.h"
#include "app/keychain/secret_service_testenv.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"

namespace zelto::e2e {
namespace {

using keychain::testenv::PrivateSecretService;
using Json = nlohmann::json;

TEST(LockedKeyringTest, EveryCommandSaysLockedAndNoneTakesItForMissing) {
  // The login collection stays locked for the rest of the process: it gets
  // a process of its own.
  if (!keychain::testenv::InIsolatedProcess()) {
    ASSERT_EQ(keychain::testenv::RunIsolated(), 0);
    return;
  }
  std::string error;
  auto& service = keychain::testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  DevPlatform platform({});
  ASSERT_TRUE(platform.Ok());
  testutil::TempDir home;
  const std::string project = home.File("project");
  std::filesystem::create_directories(project);
  const Env env = {{"DBUS_SESSION_BUS_ADDRESS", service.Address()},
                   {"ZELTO_SESSION_TOKEN", platform.Session("developer")}};
  const std::vector<std::string> enroll = platform.Command(
      "enroll",
      {"--namespace", "dev", "--name", "billing", "--invoker", "pyzelto", "--no-browser"});
  RunResult first = RunBinary(enroll, home.Path(), env, "", project);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::string service_id =
      Json::parse(testutil::ReadFile(project + "/zelto.service.json"))["service_id"];
  ASSERT_TRUE(PrivateSecretService::Lookup("zelto-service-agent", service_id).has_value());
  ASSERT_TRUE(PrivateSecretService::LockLogin());
  const std::string advice = std::string("; ") + keychain::kUnlockAdvice;
  auto locked = [&](const std::string& user) {
    return "the keyring is locked: its item for " + user + " is there but could not be unlocked (";
  };
  size_t requests = platform.PlatformRequests().size();

  // export: the token is there, locked; nothing about deleting it.
  RunResult exported = RunBinary({"export", "--id", service_id, "--namespace", "dev", "--name",
                                  "billing", "--gateway-url", platform.Url()},
                                 home.Path(), env);
  EXPECT_EQ(exported.exit_code, 1);
  EXPECT_EQ(exported.out, "");
  auto last = SplitLines(exported.err);
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(
      last.back().starts_with("error: failed to read the cached api token: " + locked(service_id)))
      << exported.err;
  EXPECT_TRUE(last.back().ends_with(advice)) << exported.err;
  EXPECT_EQ(exported.err.find("no api token is cached"), std::string::npos) << exported.err;
  EXPECT_EQ(exported.err.find("delete the existing token"), std::string::npos) << exported.err;

  // enroll again: stops at the locked entries, before anything is made,
  // replaced or suggested for replacement.
  RunResult again = RunBinary(enroll, home.Path(), env, "", project);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(
      again.out.find(
          "error: enrollment failed  component=enroll  err=resolve runner ID: get cached runner "
          "id: " +
          locked("__runner__")),
      std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("already exists"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("--replace-token"), std::string::npos) << again.out;
  Json log = platform.PlatformRequests();
  for (size_t i = requests; i < log.size(); i++) {
    EXPECT_EQ(log[i]["method"], "GET") << log[i].dump();  // nothing made or deleted
  }

  // doctor: each entry locked, with the way out as its fix.
  RunResult doctor = RunBinary({"doctor", "--output", "json"}, home.Path(), env, "", project);
  EXPECT_EQ(doctor.exit_code, 1) << doctor.err;
  Json report = Json::parse(doctor.out);
  for (int i : {1, 2, 3, 4}) {
    const Json& c = report["checks"][i];
    EXPECT_EQ(c["status"], "fail") << c.dump();
    EXPECT_TRUE(c["detail"].get<std::string>().starts_with("the keyring is locked: ")) << c.dump();
    EXPECT_EQ(c["fix"], keychain::kUnlockAdvice) << c.dump();
  }
  EXPECT_TRUE(report["checks"][2]["detail"].get<std::string>().starts_with(locked("__runner__")));

  // run: fails on the locked token, with no enroll hint.
  RunResult run = RunBinary(
      {"run", "--log-stderr", "--no-debug-logf", "--invoker", "pyzelto", "--id", service_id,
       "--namespace", "dev", "--name", "billing", "--gateway-url", platform.Url()},
      home.Path(), env);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("error: failed to get cached api token  component=agent  error=" +
                         locked(service_id)),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("enroll"), std::string::npos) << run.err;

  // Nothing went to the fallback file in place of the keyring.
  EXPECT_FALSE(std::filesystem::exists(home.File(".zelto/zelto-service-agent/credentials.json")));
}

}  // namespace
}  // namespace zelto::e2e
