// A login from a machine whose browser is elsewhere (over SSH): init on a
// real terminal, the sign-in done at the local platform's identity provider
// by the test, and the address the provider sent the browser to pasted at
// the prompt, the callback port never reached.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/testutil/portlock.h"
#include "app/testutil/tcp_table.h"
#include "e2e/devplatform_fixture.h"
#include "e2e/harness.h"
#include "e2e/terminal.h"
#include "sdk/httputils/url.h"

namespace zelto::e2e {
namespace {

// As a terminal shows text written with line feeds.
std::string PasteShown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kPasteOpening = "Opening your browser to log in. If it does not open, visit:\n";
const std::string kPastePromptText =
    "If your browser is on another machine, paste the address it was sent to: ";

class PasteLoginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.Held());
    ASSERT_TRUE(platform_.Ok());
    std::filesystem::create_directories(Project());
    // The browser command of an SSH box: it runs and opens nothing.
    testutil::WriteFile(bin_.File("xdg-open"), "#!/bin/sh\nexit 0\n");
    chmod(bin_.File("xdg-open").c_str(), 0755);
  }

  std::string Project() const { return home_.File("project"); }

  std::vector<std::string> Args() const { return platform_.Command("init", {"--no-keychain"}); }
  Env LoginEnv() const {
    return {{"PATH", bin_.Path() + ":/usr/local/bin:/usr/bin:/bin"},
            {"ZELTO_IDENTITY_PROVIDER_URL", platform_.IdpUrl()}};
  }

  // The user at the sign-in page on the other machine: the page's form is
  // submitted and the provider's redirect taken, not followed. The address
  // the browser is sent to, or empty.
  std::string SignIn(const std::string& auth_url, const std::string& user) {
    auto u = httputils::ParseUrl(auth_url);
    if (!u) return "";
    httplib::Client idp("127.0.0.1",
                        std::stoi(platform_.Url().substr(platform_.Url().rfind(':') + 1)));
    idp.set_url_encode(false);
    auto page = idp.Get((u->escaped_path + "?" + u->raw_query).c_str());
    if (!page || page->status != 200) return "";
    auto posted = idp.Post(u->escaped_path.c_str(), u->raw_query + "&username=" + user,
                           "application/x-www-form-urlencoded");
    if (!posted || posted->status != 302) return "";
    return posted->get_header_value("Location");
  }

  testutil::CallbackPortLock port_;
  DevPlatform platform_{{}};
  testutil::TempDir home_;
  testutil::TempDir bin_;
};

// Three wrong pastes (garbage, another login's state, no code) each say why
// and ask again; the right address, between blanks, logs in, and init goes
// on to its first question and writes the file.
TEST_F(PasteLoginE2ETest, InitFinishesWithThePastedAddress) {
  const auto before = testutil::TcpConnectionsOfPort(8421);
  OnTerminal init(Args(), home_.Path(), LoginEnv(), Project());
  ASSERT_TRUE(init.Started());
  ASSERT_TRUE(init.WaitFor(kPastePromptText)) << init.Output();
  const std::string& out = init.Output();
  const size_t at = out.find(PasteShown(kPasteOpening));
  ASSERT_NE(at, std::string::npos) << out;
  const size_t url_at = at + PasteShown(kPasteOpening).size();
  const std::string auth_url = out.substr(url_at, out.find('\r', url_at) - url_at);
  ASSERT_EQ(out.substr(url_at + auth_url.size()), PasteShown("\n" + kPastePromptText)) << out;

  const std::string address = SignIn(auth_url, "developer");
  ASSERT_TRUE(address.starts_with("http://localhost:8421?code=")) << address;
  const std::string state =
      httputils::ParseQuery(httputils::ParseUrl(address)->raw_query)["state"][0];
  ASSERT_FALSE(state.empty());

  struct Wrong {
    std::string line, reason;
  };
  const std::vector<Wrong> wrongs = {
      {"not an address at all",
       "it is not the address the browser was sent to, which starts with "
       "http://localhost:8421"},
      {std::regex_replace(address, std::regex("state=[^&]*"), "state=x" + state),
       "the address is from another login (its state is not this login's)"},
      {std::regex_replace(address, std::regex("code=[^&]*&?"), ""),
       "the address has no code; paste all of it"},
  };
  for (const auto& w : wrongs) {
    SCOPED_TRACE(w.line);
    init.Type(w.line + "\n");
    ASSERT_TRUE(
        init.WaitFor(PasteShown(w.line + "\nNot accepted: " + w.reason + "\n" + kPastePromptText)))
        << init.Output();
  }

  init.Type("  " + address + " \t\n");
  ASSERT_TRUE(init.WaitFor(PasteShown("\nEnter a number (1-2): "))) << init.Output();
  EXPECT_NE(init.Output().find(PasteShown("login successful\n\nSelect a namespace:\n  1. dev\n")),
            std::string::npos)
      << init.Output();
  init.Type("1\n");
  EXPECT_EQ(init.Finish(), 0) << init.Output();
  EXPECT_TRUE(init.Output().ends_with(PasteShown("1\n\nService config written\n")))
      << init.Output();
  EXPECT_NE(testutil::ReadFile(Project() + "/zelto.service.json").find("\"namespace\": \"dev\""),
            std::string::npos);
  // The pasted address is the only way the code came: nothing connected to
  // the callback port.
  EXPECT_EQ(testutil::NewTcpConnections(before, testutil::TcpConnectionsOfPort(8421)),
            std::set<std::string>{});
}

// Ctrl-C at the prompt ends the login at once, and init with it.
TEST_F(PasteLoginE2ETest, CtrlCAtThePromptEndsInit) {
  OnTerminal init(Args(), home_.Path(), LoginEnv(), Project());
  ASSERT_TRUE(init.Started());
  ASSERT_TRUE(init.WaitFor(kPastePromptText)) << init.Output();
  init.Type("http://local\x03");
  EXPECT_EQ(init.Finish(), 1) << init.Output();
  EXPECT_NE(init.Output().find("error: init failed  err="), std::string::npos) << init.Output();
  EXPECT_FALSE(std::filesystem::exists(Project() + "/zelto.service.json"));
}

// Without a terminal nothing is asked: the login's lines are as before and
// only the callback ends it.
TEST_F(PasteLoginE2ETest, WithoutATerminalNothingIsAsked) {
  SpawnSpec spec = AgentSpec(Args(), home_.Path(), LoginEnv(), Project());
  Process init(spec);
  ASSERT_TRUE(init.Started());
  Conversation err(init.Err(), -1,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout));
  ASSERT_TRUE(err.WaitUntil([](const std::string& s) {
    return s.starts_with(kPasteOpening) && s.ends_with("\n") && s.size() > kPasteOpening.size() + 1;
  })) << err.Output();
  const std::string auth_url =
      err.Output().substr(kPasteOpening.size(), err.Output().size() - kPasteOpening.size() - 1);
  const std::string address = SignIn(auth_url, "developer");
  ASSERT_FALSE(address.empty());
  // The pasted address on standard input is no answer to the login.
  const std::string piped = address + "\n1\n";
  ASSERT_EQ(write(init.In(), piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  auto u = httputils::ParseUrl(address);
  httplib::Client local("127.0.0.1", 8421);
  local.set_url_encode(false);
  local.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWaitTimeout));
  auto done = local.Get("/?" + u->raw_query);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  init.CloseIn();
  Conversation out(init.Out(), -1,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kWaitTimeout));
  out.ReadRest();
  err.ReadRest();
  EXPECT_EQ(init.Wait(), 0) << out.Output();
  // The address stayed on standard input for the first question, where it
  // is no number; the next line answers it.
  EXPECT_NE(out.Output().find("Enter a number (1-2): Please enter a number between 1 and 2.\n"),
            std::string::npos)
      << out.Output();
  EXPECT_EQ(err.Output(), kPasteOpening + auth_url + "\n");
}

}  // namespace
}  // namespace zelto::e2e
