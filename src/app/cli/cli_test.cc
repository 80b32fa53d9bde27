/*
 * Tests the command-line pieces: how FlagSet registers flags and checks their rules after parsing,
 * how the version string is chosen and encoded, and the enroll command line suggested to a user.
 */
#include <gtest/gtest.h>

#include "app/cli/flags.h"
#include "app/cli/hints.h"
#include "app/cli/version.h"
#include "app/platform/urls.h"

namespace zelto::cli {
namespace {

// The rules a flag carries are checked after parsing: choices first, then
// the required values, each in the order the flags were added.
TEST(FlagsTest, CheckNamesTheFlagItsKeyAndItsChoices) {
  // One command line per case, paired with the message Check should return for it.
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: every rule holds
  } cases[] = {
      {{"--id", "  abc \t", "--namespace", "n"}, ""},
      {{"--id", "   ", "--namespace", "n"}, "--id [service_id] required"},
      {{"--id", "abc"}, "--namespace [namespace] required"},
      {{"--output", "yaml"}, "--output must be text or json"},
      {{"--output", " json"}, "--output must be text or json"},
      {{"--id", "abc", "--namespace", "n", "--output", "text"}, ""},
  };
  // Each case gets a fresh app and fresh targets. "  abc \t" passes the required check, because
  // only a value that is blank after trimming fails. " json" is refused, because choices are
  // matched exactly.
  for (const auto& c : cases) {
    CLI::App a;
    std::string id, ns, out;
    FlagSet f(&a);
    f.Add(kServiceIdFlag, &id, Need::kRequired);
    f.Add(kNamespaceFlag, &ns, Need::kRequired);
    f.AddWithDefault(kOutputFlag, &out, "json");
    // CLI11's parse of a vector takes the arguments in reverse order, last first, so each case is
    // written in natural order and reversed here.
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    a.parse(reversed);
    Error e = f.Check();
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.args.size();
  }
}

TEST(FlagsTest, RegistrationDefaultsAndRequiredUsage) {
  CLI::App a, b;
  std::string out_a, out_b, id;
  FlagSet fa(&a), fb(&b);
  // Two sets give the same record different defaults; AddWithDefault leaves kOutputFlag itself
  // unchanged.
  fa.AddWithDefault(kOutputFlag, &out_a, "json");
  fb.AddWithDefault(kOutputFlag, &out_b, "text");
  fa.Add(kServiceIdFlag, &id, Need::kRequired);
  EXPECT_EQ(out_a, "json");
  EXPECT_EQ(out_b, "text");
  EXPECT_EQ(a.get_option("--id")->get_description(), "ID of the service. (required)");
  // Parsing succeeds without a required flag; the check rejects it later.
  EXPECT_NO_THROW(a.parse(std::vector<std::string>{}));
  EXPECT_EQ(id, "");
  EXPECT_EQ(fa.Check().Message(), "--id [service_id] required");

  UrlValues u;
  CLI::App c;
  FlagSet(&c).AddUrlFlags(&u);
  EXPECT_EQ(u.platform_env, "production");
  c.parse(std::vector<std::string>{"development", "--platform-env", "http://x", "--gateway-url"});
  EXPECT_EQ(u.gateway_url, "http://x");
  EXPECT_EQ(u.platform_env, "development");
}

TEST(VersionTest, Resolution) {
  // An explicit version wins; otherwise the second value is used, with "(devel)" and an empty
  // value both giving "dev".
  EXPECT_EQ(ResolveVersionFrom("0.2.0.dev1", "v9"), "0.2.0.dev1");
  EXPECT_EQ(ResolveVersionFrom("", "v1.2.3"), "v1.2.3");
  EXPECT_EQ(ResolveVersionFrom("", "(devel)"), "dev");
  EXPECT_EQ(ResolveVersionFrom("", ""), "dev");
  // Two-space indented JSON with the keys in the order version, os, arch.
  EXPECT_EQ(EncodeVersionJson({"dev", "linux", "amd64"}),
            "{\n  \"version\": \"dev\",\n  \"os\": \"linux\",\n  \"arch\": \"amd64\"\n}");
}

TEST(HintsTest, EnrollCommandLineKeepsWhatWasGivenAndQuotesForTheShell) {
  struct Case {
    UrlValues urls;
    std::string ns, name;
    bool no_keychain;
    std::string want;
  } cases[] = {
      {{},
       "acme",
       "billing",
       false,
       "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto"},
      {{"", "", "", "production"},
       "acme",
       "billing",
       true,
       "zelto-service-agent enroll --namespace acme --name billing --invoker pyzelto "
       "--no-keychain"},
      {{" http://127.0.0.1:8080 ", "", "http://gw", " development "},
       "acme",
       "<service name>",
       false,
       "zelto-service-agent enroll --namespace acme --name '<service name>' --invoker pyzelto "
       "--platform-env development --zelto-url http://127.0.0.1:8080 --gateway-url http://gw"},
      {{},
       "it's",
       "a b",
       false,
       "zelto-service-agent enroll --namespace 'it'\\''s' --name 'a b' --invoker pyzelto"},
  };
  for (const auto& c : cases) {
    // The second case leaves out production because it is the default. The third trims the spaced
    // values, quotes the name containing spaces, and orders env, zelto, gateway. The fourth writes
    // an embedded quote as '\''.
    EXPECT_EQ(EnrollCommandLine(c.urls, c.ns, c.name, "pyzelto", c.no_keychain), c.want);
  }
}

TEST(FlagsTest, InvokerUsageNamesEveryLabel) {
  // Keeps the --invoker usage text in step with the platform's label list.
  for (const auto& label : platform::InvokerLabels()) {
    EXPECT_NE(kInvokerFlag.usage.find(label), std::string_view::npos) << label;
  }
}

TEST(VersionTest, UserAgentNamesProgramVersionAndTarget) {
  // Expects the program name, the resolved version and the target in parentheses.
  EXPECT_EQ(UserAgent(), "zelto-service-agent/" + ResolveVersion() + " (linux; amd64)");
}

}  // namespace
}  // namespace zelto::cli
