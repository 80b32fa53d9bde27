/*
 * Tests of the service configuration: building from a minimal record and from edited copies of it,
 * the order and wording of validation failures, name normalisation, rebuilding a built value,
 * decode errors, and the file SaveServiceConfig writes. That file is checked byte for byte and
 * read back. Base is the smallest value that builds, and each test edits a fresh copy of it.
 */
#include "app/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/platform/urls.h"
#include "app/testutil/tempdir.h"

namespace zelto::config {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// Format version, namespace and invoker are the members Check requires; "pyzelto" is the one label
// the expected errors list.
ServiceConfig Base() {
  ServiceConfig d;
  d.format_version = "1";
  d.namespace_name = "acme";
  d.invoker_label = "pyzelto";
  return d;
}

// The empty environment and URLs become production's built-in ones, and the numbers become their
// defaults.
TEST(ServiceConfigTest, DefaultsFromMinimalRecord) {
  auto cfg = BuildServiceConfig(Base());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto* prod = platform::LookupPlatformUrls("production");
  EXPECT_EQ(cfg->platform_env, "production");
  EXPECT_EQ(cfg->zelto_url, prod->zelto);
  EXPECT_EQ(cfg->control_plane_url, prod->control_plane);
  EXPECT_EQ(cfg->gateway_url, prod->gateway);
  EXPECT_EQ(cfg->drain_timeout_seconds, 120);
  EXPECT_EQ(cfg->sleep_after_minutes, 60);
  EXPECT_TRUE(cfg->grantees.empty());
}

TEST(ServiceConfigTest, SetterTable) {
  struct Case {
    const char* name;
    // Edits a copy of Base before it is built.
    std::function<void(ServiceConfig&)> edit;
    std::string want_error;  // empty: succeeds
  } cases[] = {
      {"blank format version", [](auto& d) { d.format_version = "  "; },
       "invalid service config: empty format version"},
      {"invoker case differs", [](auto& d) { d.invoker_label = " PyZelto "; },
       "invalid service config: invalid invoker label: PyZelto; one of: pyzelto"},
      {"empty invoker", [](auto& d) { d.invoker_label = ""; },
       "invalid service config: invalid invoker label: ; one of: pyzelto"},
      {"capitalised env", [](auto& d) { d.platform_env = "Production"; },
       "invalid service config: invalid platform env: Production"},
      {"blank env defaults", [](auto& d) { d.platform_env = "  "; }, ""},
      {"empty grantee",
       [](auto& d) {
         // " " trims to empty, so the second grantee fails the empty check before the name check.
         d.grantees = std::vector<std::string>{"a", " "};
       },
       "invalid service config: empty grantee"},
      // Names end up in the file, on terminals and in a log file's name.
      {"namespace with an escape sequence",
       [](auto& d) { d.namespace_name = "Acme\x1b]0;pwned\x07"; },
       R"(invalid service config: namespace name contains control characters or invalid UTF-8: "acme\x1b]0;pwned\a")"},
      {"service name with a line feed", [](auto& d) { d.service_name = "billing\nerror: x"; },
       R"(invalid service config: service name contains control characters or invalid UTF-8: "billing\nerror: x")"},
      {"service id with a C1 control",
       [](auto& d) {
         // The literal is split so the hex escape ends after 9b; written as one piece, the
         // following 1 would be read into the same escape.
         d.service_id =
             "svc\xc2\x9b"
             "1";
       },
       R"(invalid service config: service id contains control characters or invalid UTF-8: "svc\u009b1")"},
      {"namespace with an invalid byte", [](auto& d) { d.namespace_name = "acme\xff"; },
       R"(invalid service config: namespace name contains control characters or invalid UTF-8: "acme\xff")"},
      {"grantee with DEL",
       [](auto& d) {
         // The first grantee is accepted, so the error names only the failing second one.
         d.grantees = std::vector<std::string>{"a", "b\x7f"};
       },
       R"(invalid service config: grantee contains control characters or invalid UTF-8: "b\x7f")"},
      {"tab and non-ASCII letters are ordinary",
       [](auto& d) { d.service_name = "caf\xc3\xa9\tbar"; }, ""},
      {"drain -1", [](auto& d) { d.drain_timeout_seconds = -1; }, ""},
      {"drain 3600", [](auto& d) { d.drain_timeout_seconds = 3600; }, ""},
      {"drain 3601", [](auto& d) { d.drain_timeout_seconds = 3601; },
       "invalid service config: drain timeout seconds must be between 1 and 3600, have 3601"},
      {"drain -2", [](auto& d) { d.drain_timeout_seconds = -2; },
       "invalid service config: drain timeout seconds must be between 1 and 3600, have -2"},
      {"sleep 1440", [](auto& d) { d.sleep_after_minutes = 1440; }, ""},
      {"sleep 1441", [](auto& d) { d.sleep_after_minutes = 1441; },
       "invalid service config: sleep after minutes must be between 1 and 1440, have 1441"},
      {"sleep 2000", [](auto& d) { d.sleep_after_minutes = 2000; },
       "invalid service config: sleep after minutes must be between 1 and 1440, have 2000"},
      // The first failure in setter order wins.
      {"invoker before env",
       [](auto& d) {
         // Both fields are bad, but the invoker is checked before the environment, so only its
         // error shows.
         d.invoker_label = "x";
         d.platform_env = "nope";
       },
       "invalid service config: invalid invoker label: x; one of: pyzelto"},
      {"env before url resolution", [](auto& d) { d.platform_env = "nope"; },
       "invalid service config: invalid platform env: nope"},
  };
  // Each case starts from its own Base, so edits do not carry over between cases.
  for (const auto& c : cases) {
    ServiceConfig d = Base();
    c.edit(d);
    auto cfg = BuildServiceConfig(d);
    if (c.want_error.empty()) {
      EXPECT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
      continue;
    }
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.want_error) << c.name;
    // Every failure in this table comes from Check, so each one wraps the sentinel.
    EXPECT_TRUE(Is(cfg.error(), kErrInvalidServiceConfig)) << c.name;
  }
}

TEST(ServiceConfigTest, NormalisesNames) {
  ServiceConfig d = Base();
  // Namespace and service name are trimmed and lower-cased; the service ID and grantees are only
  // trimmed.
  d.namespace_name = "  AcMe ";
  d.service_name = " Billing\t";
  d.service_id = " id-1 ";
  d.grantees = std::vector<std::string>{" a ", "b"};
  auto cfg = BuildServiceConfig(d);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServiceFullName(), "acme-billing");
  EXPECT_EQ(cfg->service_id, "id-1");
  EXPECT_EQ(cfg->grantees, (std::vector<std::string>{"a", "b"}));
}

// Enrollment builds the configuration again with the platform's ID: what
// was built before comes back unchanged, the new ID checked and trimmed.
TEST(ServiceConfigTest, BuildingABuiltValueAgainKeepsIt) {
  ServiceConfig d = Base();
  d.namespace_name = " AcMe ";
  d.grantees = std::vector<std::string>{" g "};
  // The first build normalises the padded URL, so the second build sees the resolved value and
  // keeps it.
  d.zelto_url = " http://127.0.0.1:9000/ ";
  auto built = BuildServiceConfig(d);
  ASSERT_TRUE(built) << built.error().Message();
  auto again = BuildServiceConfig(*built);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *built);

  ServiceConfig with_id = *built;
  with_id.service_id = " new ";
  auto enrolled = BuildServiceConfig(with_id);
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->service_id, "new");
  // The first build is untouched, because BuildServiceConfig takes its own copy.
  EXPECT_EQ(built->service_id, "");
  // The new ID goes through the same control-character check.
  with_id.service_id = "n\x1bw";
  EXPECT_FALSE(BuildServiceConfig(with_id));
}

// A value that was never built may name an environment the URL table does
// not know; saving it fails with the table's own error.
TEST(ServiceConfigTest, UrlResolutionErrorIsNotWrapped) {
  ServiceConfig unbuilt = Base();
  // Only building replaces an empty environment; on an unbuilt value, FileRecord looks the empty
  // name up as it is.
  unbuilt.platform_env = "";
  auto r = FileRecord(unbuilt);
  ASSERT_FALSE(r);
  Error e = r.error();
  // The URL table's message, followed by the empty environment name.
  EXPECT_EQ(e.Message(), "invalid platform environment ");
  EXPECT_FALSE(Is(e, kErrInvalidServiceConfig));
}

// Decode errors name the member, or the record when the top level is not an object.
TEST(ServiceConfigTest, FileMembersOfTheWrongTypeAreWordedAsEveryRecord) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"service_id":5})", "service_id: cannot decode number as string"},
      {R"({"grantees":["a",1]})", "grantees: cannot decode number as string"},
      {R"({"drain_timeout_seconds":"x"})",
       "drain_timeout_seconds: cannot decode string as integer"},
      {"[]", "cannot decode array as service config"},
  };
  for (const auto& c : cases) {
    auto d = ParseServiceConfig(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.want) << c.in;
  }
}

// Each test gets its own temporary directory for the files it writes.
class SaveTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

// Every member except the three required ones equals its default or is empty, so it is left out.
TEST_F(SaveTest, DefaultConfigurationHoldsThreeMembers) {
  auto cfg = BuildServiceConfig(Base());
  ASSERT_TRUE(cfg);
  std::string path = tmp_.File("zelto.service.json");
  // An Error tests true only when it holds a failure.
  ASSERT_FALSE(SaveServiceConfig(&*cfg, path));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"format_version\": \"1\",\n  \"namespace\": \"acme\",\n  \"invoker\": "
            "\"pyzelto\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is written for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The caller's configuration keeps its values.
  EXPECT_EQ(cfg->platform_env, "production");
  EXPECT_EQ(cfg->drain_timeout_seconds, 120);
  EXPECT_FALSE(cfg->zelto_url.empty());
}

TEST_F(SaveTest, FullLayoutAndReloadEquality) {
  ServiceConfig d = Base();
  d.service_id = "svc-1";
  d.service_name = "billing";
  d.platform_env = "development";
  // The trailing slash makes this differ from the built-in URL, so the exact comparison keeps it
  // in the file.
  d.zelto_url = platform::LookupPlatformUrls("development")->zelto + "/";
  // The control plane URL stays empty, resolves to the development default and is left out of the
  // file.
  d.gateway_url = "http://127.0.0.1:9000";
  d.grantees = std::vector<std::string>{"u1", "u<2>"};
  // -1 differs from the default 120, so it is written; 60 equals the sleep default, so it is not.
  d.drain_timeout_seconds = -1;
  d.sleep_after_minutes = 60;
  auto cfg = BuildServiceConfig(d);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string path = tmp_.File("out/zelto.service.json");
  ASSERT_FALSE(SaveServiceConfig(&*cfg, path));
  std::string want =
      "{\n"
      "  \"format_version\": \"1\",\n"
      "  \"service_id\": \"svc-1\",\n"
      "  \"namespace\": \"acme\",\n"
      "  \"service_name\": \"billing\",\n"
      "  \"invoker\": \"pyzelto\",\n"
      "  \"zelto_url\": \"" +
      platform::LookupPlatformUrls("development")->zelto +
      "/\",\n"
      "  \"gateway_url\": \"http://127.0.0.1:9000\",\n"
      "  \"platform_env\": \"development\",\n"
      "  \"grantees\": [\n"
      "    \"u1\",\n"
      "    \"u\\u003c2\\u003e\"\n"
      "  ],\n"
      "  \"drain_timeout_seconds\": -1\n"
      "}";
  EXPECT_EQ(ReadFile(path), want);
  auto again = ParseServiceConfig(ReadFile(path));
  ASSERT_TRUE(again);
  // Reading the file back and building it gives the saved value again.
  EXPECT_EQ(*again, *cfg);
}

// The URLs are left out when they equal the built-in URLs of the stored
// environment: a URL resolved for production is written once the
// environment becomes development.
TEST_F(SaveTest, UrlsAreMaskedAgainstTheStoredEnvironment) {
  auto cfg = BuildServiceConfig(Base());
  ASSERT_TRUE(cfg);
  // Only the environment changes; the URLs still hold production's built-in values.
  ServiceConfig changed = *cfg;
  changed.platform_env = "development";
  std::string path = tmp_.File("zelto.service.json");
  ASSERT_FALSE(SaveServiceConfig(&changed, path));
  auto decoded = ParseServiceConfig(ReadFile(path));
  ASSERT_TRUE(decoded);
  const auto* prod = platform::LookupPlatformUrls("production");
  // The stored environment is development, yet the URLs read back are production's.
  EXPECT_EQ(decoded->zelto_url, prod->zelto);
  EXPECT_EQ(decoded->gateway_url, prod->gateway);
  EXPECT_EQ(decoded->platform_env, "development");
  // Built again for the new environment, they are its defaults and left out.
  changed.zelto_url = "";
  // Once cleared, zelto_url resolves to development's built-in URL on rebuild, so it is masked on
  // save.
  auto reset = BuildServiceConfig(changed);
  ASSERT_TRUE(reset);
  ASSERT_FALSE(SaveServiceConfig(&*reset, path));
  EXPECT_EQ(ReadFile(path).find("zelto_url"), std::string::npos);
}

TEST_F(SaveTest, ReplacesWholeFile) {
  std::string path = tmp_.File("zelto.service.json");
  testutil::WriteFile(path,
                      R"({"format_version":"1","namespace":"x","drain_timeout_seconds":300})");
  auto cfg = BuildServiceConfig(Base());
  ASSERT_TRUE(cfg);
  ASSERT_FALSE(SaveServiceConfig(&*cfg, path));
  // The old drain value of 300 is gone: the written record leaves the default out and merges
  // nothing from the old file.
  EXPECT_EQ(ReadFile(path).find("drain"), std::string::npos);
}

TEST_F(SaveTest, NilConfigAndRemovedWorkingDirectory) {
  Error nil = SaveServiceConfig(nullptr, tmp_.File("x"));
  // A null config fails before any path is worked out.
  ASSERT_TRUE(nil);
  EXPECT_EQ(nil.Message(), "save service config with nil config");

  auto cfg = BuildServiceConfig(Base());
  ASSERT_TRUE(cfg);
  auto old = std::filesystem::current_path();
  std::string gone = tmp_.File("gone");
  std::filesystem::create_directory(gone);
  // The process now runs in a directory that no longer exists, so getcwd fails.
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  Error e = SaveServiceConfig(&*cfg, "");
  // The old working directory is restored before any assertion can end the test.
  std::filesystem::current_path(old);
  ASSERT_TRUE(e);
  // The message carries only the sentinel, not the getcwd detail.
  EXPECT_EQ(e.Message(), "default service config path: service config not found");
  EXPECT_TRUE(Is(e, kErrServiceConfigNotFound));
}

}  // namespace
}  // namespace zelto::config
