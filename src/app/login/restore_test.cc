/*
 * Tests RestoreUserSession over the file-backed credential store in a temporary HOME, wrapped so
 * that reads of the session token are counted. The user session's login callback counts its calls
 * and always fails. Table cases set ZELTO_SESSION_TOKEN and the cached token, run the restore, and
 * check the error, log records, held token, validity, store reads, and that no login ran. A second
 * test moves a fake clock to show that a --no-browser token accepted with four minutes left later
 * triggers a login.
 */
#include "app/login/restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "app/osutils/os.h"
#include "app/testutil/tempdir.h"
#include "base/base64.h"
#include "base/strings.h"
#include "sdk/apiclient/errors.h"
#include "sdk/testutil/loopback.h"

namespace zelto::login {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Builds a JWT-shaped string with the given sub and an exp of now plus left in whole epoch
// seconds. For example, left of -1h puts exp an hour in the past. The third segment is fixed.
std::string TokenExpiringIn(SysClock::time_point now, std::chrono::seconds left,
                            const std::string& sub) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + left).time_since_epoch());
  return EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         EncodeBase64Url(R"({"sub":")" + sub + R"(","exp":)" + std::to_string(exp.count()) + "}") +
         ".c2ln";
}

// The real store over the credentials file, counting reads of the session token.
class CountingStore : public keychain::KeychainProvider {
 public:
  // Every call is forwarded to the real store; only GetSessionToken is counted.
  explicit CountingStore(std::unique_ptr<keychain::KeychainProvider> real)
      : real_(std::move(real)) {}
  Error DeleteApiToken(const std::string& id) const override { return real_->DeleteApiToken(id); }
  Error DeleteSessionToken() const override { return real_->DeleteSessionToken(); }
  Result<std::vector<std::string>> RemoveSessionToken(
      const osutils::LockWait& wait) const override {
    return real_->RemoveSessionToken(wait);
  }
  Result<std::string> GetApiToken(const std::string& id) const override {
    return real_->GetApiToken(id);
  }
  Result<std::string> GetRunnerId() const override { return real_->GetRunnerId(); }
  Result<std::string> GetSessionToken() const override {
    // The counter goes up before the read, so a failing read counts too.
    session_reads++;
    return real_->GetSessionToken();
  }
  Error SetApiToken(const std::string& id, const std::string& t) const override {
    return real_->SetApiToken(id, t);
  }
  Error SetRunnerId(const std::string& id) const override { return real_->SetRunnerId(id); }
  Error SetSessionToken(const std::string& t) const override { return real_->SetSessionToken(t); }
  Error CheckWritable() const override { return real_->CheckWritable(); }

  // The counter is mutable because the overridden methods are const.
  mutable std::atomic<int> session_reads{0};

 private:
  std::unique_ptr<keychain::KeychainProvider> real_;
};

// HOME pointed elsewhere for one test, and put back after.
class HomeGuard {
 public:
  // Saves HOME if it is set. The destructor restores that value, or unsets HOME when there was
  // none.
  HomeGuard() {
    const char* h = getenv("HOME");
    if (h) old_ = h;
  }
  ~HomeGuard() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The source of the token the session should hold after the restore.
enum class Src { kNone, kEnv, kCached };
enum class Cache { kNothing, kUsable, kExpired, kInvalid, kUnreadable };

struct Case {
  std::string name;
  bool no_browser;
  // Surrounding blanks are kept, so trimming is exercised.
  std::optional<std::string> env;  // nullopt: unset; "usable", "expired", "2m", "5m", "4m",
                                   // "invalid" stand for such tokens, anything else as is
  Cache cached;
  std::string want_error;
  std::vector<std::string> want_records;  // "LEVEL msg", "+err" when the cause is attached
  Src want_held;
  bool want_valid;
  // Expected count of session-token reads from the store: 0 whenever the variable decides the
  // outcome.
  int want_store_reads;
};

TEST(RestoreUserSessionTest, SourcesAndOutcomes) {
  HomeGuard home_guard;
  const std::string kMalformed = apiclient::kErrMalformedAuthorizationToken.Message();
  const std::vector<Case> cases = {
      // --no-browser: the variable is the only source and must be usable now.
      {"no-browser, unset",
       true,
       std::nullopt,
       Cache::kUsable,
       "ZELTO_SESSION_TOKEN is required with --no-browser",
       {},
       Src::kNone,
       false,
       0},
      {"no-browser, empty",
       true,
       "",
       Cache::kUsable,
       "ZELTO_SESSION_TOKEN is required with --no-browser",
       {},
       Src::kNone,
       false,
       0},
      {"no-browser, blanks",
       true,
       " \t\n ",
       Cache::kUsable,
       "ZELTO_SESSION_TOKEN is required with --no-browser",
       {},
       Src::kNone,
       false,
       0},
      {"no-browser, not a JWT",
       true,
       "invalid",
       Cache::kUsable,
       "ZELTO_SESSION_TOKEN is not a valid session token: " + kMalformed,
       {},
       Src::kNone,
       false,
       0},
      {"no-browser, expired",
       true,
       "expired",
       Cache::kUsable,
       "the session token in ZELTO_SESSION_TOKEN is expired",
       {},
       Src::kEnv,
       false,
       0},
      {"no-browser, two minutes left",
       true,
       "2m",
       Cache::kUsable,
       "the session token in ZELTO_SESSION_TOKEN is expired",
       {},
       Src::kEnv,
       false,
       0},
      {"no-browser, five minutes left", true, "5m", Cache::kNothing, "", {}, Src::kEnv, true, 0},
      {"no-browser, usable and an invalid one cached",
       true,
       "usable",
       Cache::kInvalid,
       "",
       {},
       Src::kEnv,
       true,
       0},
      // Default: the variable, then the cached token; never fails.
      {"usable variable",
       false,
       "usable",
       Cache::kUsable,
       "",
       {"INFO authenticated with the session token from ZELTO_SESSION_TOKEN"},
       Src::kEnv,
       true,
       0},
      {"usable variable with blanks around it",
       false,
       "  usable\n",
       Cache::kNothing,
       "",
       {"INFO authenticated with the session token from ZELTO_SESSION_TOKEN"},
       Src::kEnv,
       true,
       0},
      {"expired variable, usable cache",
       false,
       "expired",
       Cache::kUsable,
       "",
       {"WARN session token from ZELTO_SESSION_TOKEN is expired"},
       Src::kCached,
       true,
       1},
      {"two minutes left in the variable, nothing cached",
       false,
       "2m",
       Cache::kNothing,
       "",
       {"WARN session token from ZELTO_SESSION_TOKEN is expired"},
       Src::kEnv,
       false,
       1},
      {"invalid variable, usable cache",
       false,
       "invalid",
       Cache::kUsable,
       "",
       {"WARN session token from ZELTO_SESSION_TOKEN is invalid +err"},
       Src::kCached,
       true,
       1},
      {"blank variable, usable cache", false, "   ", Cache::kUsable, "", {}, Src::kCached, true, 1},
      {"unset, nothing cached", false, std::nullopt, Cache::kNothing, "", {}, Src::kNone, false, 1},
      {"unset, expired cache",
       false,
       std::nullopt,
       Cache::kExpired,
       "",
       {},
       Src::kCached,
       false,
       1},
      {"unset, invalid cache",
       false,
       std::nullopt,
       Cache::kInvalid,
       "",
       {"WARN cached session token invalid, will re-login +err"},
       Src::kNone,
       false,
       1},
      {"unset, unreadable credentials file",
       false,
       std::nullopt,
       Cache::kUnreadable,
       "",
       {},
       Src::kNone,
       false,
       1},
  };

  // A single now is shared by all tokens and expectations, so their lifetimes are exact relative
  // to one another.
  const auto now = SysClock::now();
  // Replaces the placeholder core with a real token but keeps the blanks around it. For example, "
  // usable\n" becomes two blanks, a one-hour token and "\n".
  auto env_token = [&](const std::string& v) -> std::string {
    std::string core = std::string(TrimSpace(v));
    std::string t = core == "usable"    ? TokenExpiringIn(now, 1h, "env")
                    : core == "expired" ? TokenExpiringIn(now, -1h, "env")
                    : core == "2m"      ? TokenExpiringIn(now, 2min, "env")
                    : core == "5m"      ? TokenExpiringIn(now, 5min, "env")
                    : core == "invalid" ? "not-a-jwt"
                                        : core;
    // For blanks only, core is empty and find returns 0, so the value comes back unchanged and
    // stays blank after trimming.
    return v.empty() ? v : v.substr(0, v.find(core)) + t + v.substr(v.find(core) + core.size());
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    // The credentials directory must exist before the store can write to it.
    const std::string dir = home.Path() + "/.zelto/zelto-service-agent";
    ASSERT_FALSE(osutils::MkdirAll(dir));
    if (c.env) {
      setenv(kSessionTokenEnv, env_token(*c.env).c_str(), 1);
    } else {
      unsetenv(kSessionTokenEnv);
    }
    testutil::CapturedLog store_log;
    CountingStore store(keychain::NewKeychainProvider(true, &store_log.Logger()));
    std::string cached_token;
    switch (c.cached) {
      case Cache::kNothing:
        break;
      case Cache::kUsable:
        cached_token = TokenExpiringIn(now, 1h, "cached");
        break;
      case Cache::kExpired:
        cached_token = TokenExpiringIn(now, -1h, "cached");
        break;
      case Cache::kInvalid:
        cached_token = "cached-garbage";
        break;
      case Cache::kUnreadable: {
        // Truncated JSON makes the file unreadable. This read confirms that, and then the counter
        // is reset so that only the restore's reads count.
        testutil::WriteFile(dir + "/credentials.json", "{\"__self__\": ");
        ASSERT_FALSE(store.GetSessionToken());
        store.session_reads = 0;
        break;
      }
    }
    if (!cached_token.empty()) {
      Error stored = store.SetSessionToken(cached_token);
      ASSERT_FALSE(stored) << stored.Message();
    }

    std::atomic<int> logins{0};
    testutil::CapturedLog session_log;
    // The login callback counts each call and fails, so any login attempt would show in logins.
    auto session = session::NewUserSession(
        [&](const Context&) -> Result<session::ZeltoToken> {
          logins++;
          return Fail(Error::New("no browser in this test"));
        },
        &session_log.Logger());
    testutil::CapturedLog log;

    Error err =
        RestoreUserSession(Context::Background(), session, store, c.no_browser, log.Logger());

    EXPECT_EQ(err.Message(), c.want_error);
    std::vector<std::string> records;
    // Each record becomes "LEVEL msg", plus " +err" when a cause is attached. The attached cause
    // must be the malformed-token error.
    for (auto& r : log.Records()) {
      std::string s = r["level"].get<std::string>() + " " + r["msg"].get<std::string>();
      if (r.contains("err")) {
        s += " +err";
        EXPECT_EQ(r["err"], kMalformed);
      }
      records.push_back(s);
    }
    EXPECT_EQ(records, c.want_records);
    auto [held, valid] = session->GetCachedToken();
    // The expected held token is the variable's value trimmed, the cached token, or empty.
    std::string want_held = c.want_held == Src::kEnv ? std::string(TrimSpace(env_token(*c.env)))
                            : c.want_held == Src::kCached ? cached_token
                                                          : "";
    EXPECT_EQ(held, want_held);
    EXPECT_EQ(valid, c.want_valid);
    // Expected results show a token with two minutes left as unusable and one with five minutes
    // left as usable.
    EXPECT_EQ(store.session_reads, c.want_store_reads);
    EXPECT_EQ(logins, 0);  // this step never logs in
    // No log line may contain the token the session holds.
    for (const auto& line : log.GetLines()) {
      if (!held.empty()) {
        EXPECT_EQ(line.find(held), std::string::npos) << line;
      }
    }
  }
  // Unsetting the variable keeps the last case's token from reaching later tests.
  unsetenv(kSessionTokenEnv);
}

// With --no-browser a token with four minutes left is accepted; a request more
// than a minute later finds it unusable and the session logs in.
TEST(RestoreUserSessionTest, NoBrowserTokenThatRunsOutLaterLeadsToALogin) {
  HomeGuard home_guard;
  testutil::TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  const auto start = SysClock::now();
  // The offset is atomic because the session reads the clock through the lambda below.
  std::atomic<SysClock::duration::rep> offset{0};
  const std::string fresh = TokenExpiringIn(start, 1h, "fresh");
  std::atomic<int> logins{0};
  auto session = session::NewUserSession(
      [&](const Context&) -> Result<session::ZeltoToken> {
        logins++;
        return fresh;
      },
      nullptr, [&] { return start + SysClock::duration(offset.load()); });
  const std::string four_minutes = TokenExpiringIn(start, 4min, "env");
  setenv(kSessionTokenEnv, four_minutes.c_str(), 1);
  auto store = keychain::NewKeychainProvider(true, nullptr);
  // The four-minute token is accepted with --no-browser, and the variable is unset right after.
  ASSERT_FALSE(RestoreUserSession(Context::Background(), session, *store, true, log::Logger()));
  unsetenv(kSessionTokenEnv);

  EXPECT_EQ(*session->GetToken(Context::Background()), four_minutes);
  EXPECT_EQ(logins, 0);
  // 61 seconds on, 2m59s are left: GetToken finds the token unusable, logs in once and returns the
  // fresh one.
  offset = std::chrono::duration_cast<SysClock::duration>(61s).count();
  EXPECT_EQ(*session->GetToken(Context::Background()), fresh);
  EXPECT_EQ(logins, 1);
}

}  // namespace
}  // namespace zelto::login
