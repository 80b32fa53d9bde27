#include <gtest/gtest.h>

#include "app/cli/flags.h"
#include "app/cli/version.h"

namespace zelto::cli {
namespace {

TEST(FlagsTest, RequireTrimsAndNamesFlagAndKey) {
  auto ok = kServiceIdFlag.Require("  abc \t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
  auto missing = kServiceIdFlag.Require("   ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "--id [service_id] required");
  EXPECT_EQ(kNamespaceFlag.Require("").error().Message(), "--namespace [namespace] required");
}

TEST(FlagsTest, RegistrationDefaultsAndRequiredUsage) {
  CLI::App a, b;
  std::string out_a, out_b, id;
  kOutputFlag.RegisterWithDefault(&a, &out_a, "json");
  kOutputFlag.RegisterWithDefault(&b, &out_b, "text");
  kServiceIdFlag.RegisterRequired(&a, &id);
  EXPECT_EQ(out_a, "json");
  EXPECT_EQ(out_b, "text");
  EXPECT_EQ(a.get_option("--id")->get_description(), "ID of the service. (required)");
  // Parsing succeeds without a required flag; Require rejects it later.
  EXPECT_NO_THROW(a.parse(std::vector<std::string>{}));
  EXPECT_EQ(id, "");

  URLValues u;
  CLI::App c;
  RegisterURLFlags(&c, &u);
  EXPECT_EQ(u.PlatformEnv, "production");
  c.parse(std::vector<std::string>{"development", "--platform-env", "http://x", "--gateway-url"});
  EXPECT_EQ(u.GatewayURL, "http://x");
  EXPECT_EQ(u.PlatformEnv, "development");
}

TEST(VersionTest, Resolution) {
  EXPECT_EQ(ResolveVersionFrom("0.2.0.dev1", "v9"), "0.2.0.dev1");
  EXPECT_EQ(ResolveVersionFrom("", "v1.2.3"), "v1.2.3");
  EXPECT_EQ(ResolveVersionFrom("", "(devel)"), "dev");
  EXPECT_EQ(ResolveVersionFrom("", ""), "dev");
  EXPECT_EQ(EncodeVersionJSON({"dev", "linux", "amd64"}),
            "{\n  \"version\": \"dev\",\n  \"os\": \"linux\",\n  \"arch\": \"amd64\"\n}");
}

}  // namespace
}  // namespace zelto::cli
