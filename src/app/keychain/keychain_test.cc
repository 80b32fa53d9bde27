// The credential store: routing between environment, keyring and fallback
// file, against a real Secret Service, no bus at all, and real files.
#include "app/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "app/keychain/fallback.h"
#include "app/keychain/secret_service_testenv.h"
#include "app/logutils/logger.h"
#include "app/osutils/os.h"
#include "app/testutil/tempdir.h"
#include "base/strings.h"

namespace zelto::keychain {
namespace {

using testenv::PrivateSecretService;
using testutil::ReadFile;
using testutil::WriteFile;

namespace fs = std::filesystem;

// Splits s at each '\n' without keeping the newlines. A trailing newline adds no empty last
// element, and an empty string gives no elements. For example, "a\nb\n" gives {"a", "b"}, while
// "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // When no newline is left, nl is npos and nl - start stays huge, so substr takes the rest of
    // the string.
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A private HOME with the store's directory, a logger whose lines are kept,
// and a check at the end that no secret the test used reached a log line.
class StoreTest : public ::testing::Test {
 protected:
  // HOME is pointed at the temporary directory so the store's fallback path resolves inside it.
  // Both override variables are cleared so a value inherited from the runner cannot answer a read
  // ahead of the keyring or the file. The store's directory is made up front because a set opens
  // the lock file there before creating anything.
  void SetUp() override {
    setenv("HOME", home_.Path().c_str(), 1);
    unsetenv(kApiTokenEnv);
    unsetenv(kRunnerIdEnv);
    ASSERT_FALSE(osutils::MkdirAll(Dir()));
  }

  // Runs after every test, failed ones included, and searches the whole captured log for each
  // value registered through Secret.
  void TearDown() override {
    std::string all = Logs();
    for (const auto& s : secrets_) {
      EXPECT_EQ(all.find(s), std::string::npos) << "secret " << s << " was logged:\n" << all;
    }
  }

  // Remembers s as a secret that must never be logged.
  std::string Secret(std::string s) {
    secrets_.push_back(s);
    return s;
  }

  // Each call builds a new provider with its own keyring_failed_ flag cleared. Tests rely on this
  // to see a store start by asking the keyring again.
  std::unique_ptr<KeychainProvider> Store(bool no_keychain) {
    return NewKeychainProvider(no_keychain, &logger_);
  }

  std::string Logs() {
    std::lock_guard lock(log_->mu);
    return log_->text;
  }
  // Every record the handler writes ends in a newline, as the exact text expected further down
  // shows, so this gives one element per record.
  std::vector<std::string> LogLines() { return Lines(Logs()); }
  void ClearLogs() {
    std::lock_guard lock(log_->mu);
    log_->text.clear();
  }

  // Dir and File spell out the path FallbackPath resolves under the private HOME, so files can be
  // seeded and inspected directly.
  std::string Dir() const { return home_.Path() + "/.zelto/zelto-service-agent"; }
  std::string File() const { return Dir() + "/credentials.json"; }
  std::string Key(const std::string& user) const { return FallbackKey(kKeychainService, user); }
  // The file's entries, as another reader of it sees them.
  std::map<std::string, std::string> Entries() {
    // Reads through ReadFallback, so comparisons ignore formatting. A read error fails the test
    // and yields an empty map.
    auto e = ReadFallback(File());
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(std::map<std::string, std::string>{});
  }

  testutil::TempDir home_;
  struct Captured {
    std::mutex mu;
    std::string text;
  };
  // The handler's lambda holds its own reference to this buffer. Logs and ClearLogs take the same
  // mutex it appends under.
  std::shared_ptr<Captured> log_ = std::make_shared<Captured>();
  // The logger keeps debug records, so the override notices from FromEnv appear in the captured
  // text.
  log::Logger logger_{std::make_shared<logutils::TextHandler>(
      [c = log_](std::string_view line) {
        std::lock_guard lock(c->mu);
        c->text += line;
        return Error();
      },
      log::Level::kDebug)};
  std::vector<std::string> secrets_;
};

// ---- The fallback file alone (keyring switched off).

using FileStoreTest = StoreTest;

// With the keyring off and no file, each getter fails with kErrCredentialNotFound itself, not a
// wrapped copy. Reading takes no lock, so neither the file nor its lock file appears, and nothing
// is logged.
TEST_F(FileStoreTest, NothingCachedIsNotFoundAndCreatesNothing) {
  auto s = Store(true);
  for (auto get : std::vector<std::function<Result<std::string>()>>{
           [&] { return s->GetRunnerId(); }, [&] { return s->GetApiToken("svc-1"); },
           [&] { return s->GetSessionToken(); }}) {
    auto got = get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Same(kErrCredentialNotFound)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "password not found in the keychain");
  }
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(File() + ".lock"));
  EXPECT_EQ(Logs(), "");
}

TEST_F(FileStoreTest, SetWritesSortedEscapedKeysWithOwnerOnlyMode) {
  auto s = Store(true);
  ASSERT_FALSE(s->SetRunnerId(Secret("runner-7")));
  EXPECT_EQ(ReadFile(File()), "{\n  \"zelto-service-agent\\u0000__runner__\": \"runner-7\"\n}");
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(File() + ".lock"));

  ASSERT_FALSE(s->SetApiToken("svc-1", Secret("tok-<&>")));
  ASSERT_FALSE(s->SetSessionToken(Secret("sess-1")));
  EXPECT_EQ(ReadFile(File()),
            "{\n"
            "  \"zelto-service-agent\\u0000__runner__\": \"runner-7\",\n"
            "  \"zelto-service-agent\\u0000__self__\": \"sess-1\",\n"
            "  \"zelto-service-agent\\u0000svc-1\": \"tok-\\u003c\\u0026\\u003e\"\n"
            "}");
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-7");
  EXPECT_EQ(s->GetApiToken("svc-1").value_or("?"), "tok-<&>");
  EXPECT_EQ(s->GetSessionToken().value_or("?"), "sess-1");
  EXPECT_EQ(Logs(), "");
}

// Without the directory, the set fails at the lock file and creates no directory on its way.
TEST_F(FileStoreTest, SetWithoutTheDirectoryFailsAndCreatesNothing) {
  fs::remove_all(home_.Path() + "/.zelto");
  Error e = Store(true)->SetRunnerId(Secret("runner-1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "open lock file: open " + File() + ".lock: no such file or directory");
  EXPECT_FALSE(fs::exists(home_.Path() + "/.zelto"));
}

// Each round rewrites the file, so no entry carries over. Blank or null content reads as empty,
// and the following set replaces it with a one-member object.
TEST_F(FileStoreTest, BlankOrNullFileHasNoEntries) {
  for (std::string content : {"", "  \n\t", "null", " null\n"}) {
    SCOPED_TRACE("content: [" + content + "]");
    WriteFile(File(), content);
    auto s = Store(true);
    auto got = s->GetRunnerId();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Same(kErrCredentialNotFound)) << got.error().Message();
    ASSERT_FALSE(s->SetRunnerId(Secret("runner-2")));
    EXPECT_EQ(Entries(), (std::map<std::string, std::string>{{Key("__runner__"), "runner-2"}}));
  }
}

// Every damaged content makes the read, the set and the delete fail with one identical wrapped
// message, and leaves the file byte for byte as it was. The exact match on the message shows no
// secret text from the content reaches it.
TEST_F(FileStoreTest, DamagedFileFailsReadsAndWritesAndIsKept) {
  struct Case {
    std::string content;
    std::string cause;
  } cases[] = {
      {"[\"a\"]", "want an object of strings, found array"},
      {"{\"zelto-service-agent\\u0000__runner__\": 7}",
       "the value at offset 40 is number, want a string"},
      {"\"text\"", "want an object of strings, found string"},
      {"{\"a\": ", "unexpected end of JSON input"},
      // Errors name the place and the kind of damage, never the secrets
      // around it.
      {"{\"zelto-service-agent\\u0000__runner__\": \"s3cret-run", "unexpected end of JSON input"},
      {"{\"k\": \"s3cret\x01tok\"}", "invalid character at offset 13 in string literal"},
      {"{\"k\": \"s3cret\xfftok\"}", "the string at offset 6 is not valid UTF-8"},
      {"{\"k\": [\"s3cret\"]}", "the value at offset 6 is array, want a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(File(), c.content);
    std::string want = "parse credentials fallback " + Quote(File()) + ": " + c.cause;
    auto s = Store(true);
    auto got = s->GetRunnerId();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(s->SetRunnerId(Secret("runner-3")).Message(), want);
    // A delete reads and parses the file before writing, so it fails on damage just as a set does.
    EXPECT_EQ(s->DeleteApiToken("svc-1").Message(), want);
    EXPECT_EQ(ReadFile(File()), c.content);
  }
}

// A member that belongs to no entry of this store ("other-tool") survives a set, as does an older
// entry of the store.
TEST_F(FileStoreTest, OtherMembersAreCarriedAlong) {
  WriteFile(File(),
            "{\"other-tool\": \"keep me\", \"zelto-service-agent\\u0000old-svc\": \"old\"}");
  auto s = Store(true);
  ASSERT_FALSE(s->SetApiToken("new-svc", Secret("tok-new")));
  EXPECT_EQ(Entries(),
            (std::map<std::string, std::string>{
                {"other-tool", "keep me"}, {Key("old-svc"), "old"}, {Key("new-svc"), "tok-new"}}));
}

// A delete on a missing file creates neither the file nor its lock. Deleting an absent key changes
// nothing, and removing the last entry leaves an empty object, "{}".
TEST_F(FileStoreTest, DeleteRemovesOnlyItsEntry) {
  auto s = Store(true);
  // A missing file stays missing, lock file included.
  ASSERT_FALSE(s->DeleteApiToken("svc-1"));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(File() + ".lock"));

  ASSERT_FALSE(s->SetApiToken("svc-1", Secret("tok-1")));
  ASSERT_FALSE(s->SetSessionToken(Secret("sess-1")));
  ASSERT_FALSE(s->DeleteApiToken("svc-2"));  // absent: nothing changes
  ASSERT_FALSE(s->DeleteApiToken("svc-1"));
  EXPECT_EQ(Entries(), (std::map<std::string, std::string>{{Key("__self__"), "sess-1"}}));
  ASSERT_FALSE(s->DeleteSessionToken());
  EXPECT_EQ(ReadFile(File()), "{}");
  EXPECT_EQ(Logs(), "");
}

// FromEnv trims first, so an empty or whitespace-only value counts as unset. The stored values are
// returned, and no debug line is written, since that line is written only when an override is
// used.
TEST_F(FileStoreTest, BlankEnvironmentIsIgnored) {
  auto s = Store(true);
  ASSERT_FALSE(s->SetApiToken("svc-1", Secret("tok-file")));
  ASSERT_FALSE(s->SetRunnerId(Secret("runner-file")));
  setenv(kApiTokenEnv, " \t\n", 1);
  setenv(kRunnerIdEnv, "", 1);
  EXPECT_EQ(s->GetApiToken("svc-1").value_or("?"), "tok-file");
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-file");
  EXPECT_EQ(Logs(), "");
}

// Several processes changing different entries at once, many times over:
// every change survives.
TEST_F(FileStoreTest, ConcurrentWritersLoseNothing) {
  // 4 processes times 40 rounds gives 160 distinct keys. The final count can reach 160 only if no
  // process overwrote another's change.
  constexpr int kProcs = 4, kRounds = 40;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child closes its own write end, so its read returns end-of-file only when the parent
    // closes the last write end. All children are released at that moment.
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // all start together when the gate closes
      // The keyring is off, so no bus is involved. A null logger means the process default.
      auto s = NewKeychainProvider(true, nullptr);
      for (int i = 0; i < kRounds; i++) {
        std::string id = "svc-" + std::to_string(p) + "-" + std::to_string(i);
        // _exit keeps the child from going on into the rest of the parent's test run or its exit
        // handlers. Any failed set shows as a nonzero status.
        if (s->SetApiToken(id, "tok-" + id)) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto got = Entries();
  EXPECT_EQ(got.size(), static_cast<size_t>(kProcs * kRounds));
  for (int p = 0; p < kProcs; p++) {
    for (int i = 0; i < kRounds; i++) {
      std::string id = "svc-" + std::to_string(p) + "-" + std::to_string(i);
      EXPECT_EQ(got[Key(id)], "tok-" + id);
    }
  }
}

// ---- With the real Secret Service.

class KeyringStoreTest : public StoreTest {
 protected:
  // SharedSecretService reports through error when no service can be provided. Only the two fixed
  // users are cleared, because API-token entries use names that are unique to each test.
  void SetUp() override {
    StoreTest::SetUp();
    std::string error;
    testenv::SharedSecretService(&error);
    ASSERT_EQ(error, "");
    for (const char* user : {kRunnerIdUser, kSessionTokenUser}) {
      PrivateSecretService::Clear(kKeychainService, user);
    }
  }
};

TEST_F(KeyringStoreTest, SetThenGetGoesThroughTheKeyringOnly) {
  struct Entry {
    std::string user;
    std::function<Error(KeychainProvider&, const std::string&)> set;
    std::function<Result<std::string>(KeychainProvider&)> get;
  } table[] = {
      {"svc-roundtrip", [](auto& s, auto& v) { return s.SetApiToken("svc-roundtrip", v); },
       [](auto& s) { return s.GetApiToken("svc-roundtrip"); }},
      {kRunnerIdUser, [](auto& s, auto& v) { return s.SetRunnerId(v); },
       [](auto& s) { return s.GetRunnerId(); }},
      {kSessionTokenUser, [](auto& s, auto& v) { return s.SetSessionToken(v); },
       [](auto& s) { return s.GetSessionToken(); }},
  };
  auto s = Store(false);
  for (const auto& e : table) {
    SCOPED_TRACE(e.user);
    // The trailing space shows that keyring values come back untrimmed; only override variables
    // are trimmed.
    std::string value = Secret("value-for-" + e.user + " ");
    ASSERT_FALSE(e.set(*s, value));
    EXPECT_EQ(PrivateSecretService::Lookup(kKeychainService, e.user), value);
    auto got = e.get(*s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, value);  // not trimmed
  }
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(Logs(), "");
}

// The value is written to the file only. The first read with the keyring on logs the miss, returns
// the file's value and copies it into the keyring, while the file keeps its copy. A miss does not
// mark the keyring failed, so the second read is served by the keyring silently.
TEST_F(KeyringStoreTest, FileOnlyValueMovesIntoTheKeyringOnFirstRead) {
  std::string value = Secret("tok-from-file");
  ASSERT_FALSE(Store(true)->SetApiToken("svc-moves", value));
  ASSERT_EQ(PrivateSecretService::Lookup(kKeychainService, "svc-moves"), std::nullopt);

  auto s = Store(false);
  EXPECT_EQ(s->GetApiToken("svc-moves").value_or("?"), value);
  EXPECT_EQ(PrivateSecretService::Lookup(kKeychainService, "svc-moves"), value);
  EXPECT_EQ(Entries()[Key("svc-moves")], value);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "warn: failed to get keyring value, reading credentials fallback  "
                            "error=secret not found in keyring"}));

  // The second read finds it in the keyring.
  ClearLogs();
  EXPECT_EQ(s->GetApiToken("svc-moves").value_or("?"), value);
  EXPECT_EQ(Logs(), "");
}

// The keyring's value is returned, and the file's stale copy is neither read nor updated.
TEST_F(KeyringStoreTest, KeyringValueWinsOverTheFile) {
  ASSERT_FALSE(Store(true)->SetApiToken("svc-wins", Secret("tok-stale")));
  ASSERT_TRUE(PrivateSecretService::Store(kKeychainService, "svc-wins", "by another client",
                                          Secret("tok-fresh")));
  EXPECT_EQ(Store(false)->GetApiToken("svc-wins").value_or("?"), "tok-fresh");
  EXPECT_EQ(Entries()[Key("svc-wins")], "tok-stale");
  EXPECT_EQ(Logs(), "");
}

// A delete that finds nothing in either place logs nothing, because a not-found result from the
// keyring is not warned about, and it creates no file.
TEST_F(KeyringStoreTest, DeleteRemovesFromBothAndIsSilentWhenNothingExists) {
  auto s = Store(false);
  ASSERT_FALSE(s->DeleteApiToken("svc-never"));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(fs::exists(File() + ".lock"));
  EXPECT_EQ(Logs(), "");

  // The first store writes only the file and the second only the keyring. DeleteSessionToken then
  // clears both.
  ASSERT_FALSE(Store(true)->SetSessionToken(Secret("sess-file")));
  ASSERT_FALSE(s->SetSessionToken(Secret("sess-keyring")));
  ASSERT_FALSE(s->DeleteSessionToken());
  EXPECT_EQ(PrivateSecretService::Lookup(kKeychainService, kSessionTokenUser), std::nullopt);
  EXPECT_EQ(Entries().count(Key(kSessionTokenUser)), 0u);
  EXPECT_EQ(Logs(), "");
}

// ---- Without a usable bus. Each test runs itself again in a process of its
// own (see secret_service_testenv.h); only that run does the work.

class NoBusStoreTest : public StoreTest {
 protected:
  // The outer run only starts the isolated rerun, so HOME and the directory are set up only where
  // the work happens.
  void SetUp() override {
    if (testenv::InIsolatedProcess()) StoreTest::SetUp();
  }
};

// Outside the isolated process, the test is run again in a process of its own, its exit status is
// required to be 0, and the outer body returns.
#define RUN_ISOLATED()                    \
  if (!testenv::InIsolatedProcess()) {    \
    ASSERT_EQ(testenv::RunIsolated(), 0); \
    return;                               \
  }

// This is the notice KeyringFailed logs, with no error attribute, as it is when called with a null
// cause.
constexpr const char* kKeyringFailedOnce =
    "warn: the keyring cannot be used: credentials are read from and written to the fallback "
    "file for the rest of this command; pass --no-keychain to skip the keyring";

// The bus address names a socket that was never created, so connecting fails. A set logs its own
// warning with the cause, then the one-time notice without it.
TEST_F(NoBusStoreTest, SetAndGetUseTheFileAndTheFailedKeyringIsReportedOnce) {
  RUN_ISOLATED();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home_.File("no-bus")).c_str(), 1);
  auto s = Store(false);
  std::string value = Secret("tok-no-bus");
  ASSERT_FALSE(s->SetApiToken("svc-1", value));
  EXPECT_EQ(Entries()[Key("svc-1")], value);
  auto set = LogLines();
  ASSERT_EQ(set.size(), 2u) << Logs();
  EXPECT_EQ(set[0].rfind("warn: failed to set keyring value, writing credentials fallback  "
                         "error=connect to the secret service: ",
                         0),
            0u)
      << set[0];
  EXPECT_EQ(set[1], kKeyringFailedOnce);

  // Every later call goes to the file without asking the keyring again.
  ClearLogs();
  // The flag is now set, so KeyringInUse is false: reads, writes and the writability check go
  // straight to the file and log nothing.
  EXPECT_EQ(s->GetApiToken("svc-1").value_or("?"), value);
  ASSERT_FALSE(s->SetRunnerId(Secret("runner-no-bus")));
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-no-bus");
  ASSERT_FALSE(s->CheckWritable());
  EXPECT_EQ(Logs(), "");

  // A store of its own starts by asking the keyring; a failure in the
  // writability check, which logs nothing else, carries its cause.
  auto fresh = Store(false);
  ASSERT_FALSE(fresh->CheckWritable());
  auto check = LogLines();
  ASSERT_EQ(check.size(), 1u) << Logs();
  EXPECT_EQ(check[0].rfind(
                std::string(kKeyringFailedOnce) + "  error=connect to the secret service: ", 0),
            0u)
      << check[0];
  ClearLogs();
  EXPECT_EQ(fresh->GetApiToken("svc-1").value_or("?"), value);
  EXPECT_EQ(Logs(), "");
}

// A locked login collection that no prompt can unlock: what is in it is
// reported locked, never missing; what is not in it is missing; nothing is
// written into it or removed from it.
TEST_F(NoBusStoreTest, ALockedKeyringIsLockedNotEmpty) {
  RUN_ISOLATED();
  std::string error;
  testenv::SharedSecretService(&error);
  ASSERT_EQ(error, "");
  // Three items are stored, then the login collection is locked. The client is checked directly
  // first: a locked item is reported locked with the unlock advice, an absent one as not found,
  // and a set or delete is refused as locked, with no new item in the login collection.
  ASSERT_TRUE(PrivateSecretService::Store(kKeychainService, kRunnerIdUser, "r", "runner-locked"));
  ASSERT_TRUE(PrivateSecretService::Store(kKeychainService, "svc-locked", "t", Secret("tok-lk")));
  ASSERT_TRUE(PrivateSecretService::Store(kKeychainService, kSessionTokenUser, "s",
                                          Secret("session-locked")));
  ASSERT_TRUE(PrivateSecretService::LockLogin());
  auto locked_item = [](const std::string& user) {
    return "the keyring is locked: its item for " + user + " is there but could not be unlocked (";
  };

  // The client.
  auto keyring = NewSecretServiceKeyring();
  auto got = keyring->Get(kKeychainService, kRunnerIdUser);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrKeyringLocked));
  EXPECT_TRUE(got.error().Message().starts_with(locked_item(kRunnerIdUser)))
      << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with(std::string("); ") + kUnlockAdvice))
      << got.error().Message();
  EXPECT_TRUE(keyring->Get(kKeychainService, "svc-absent").error().Same(kErrSecretNotFound));
  Error set = keyring->Set(kKeychainService, "svc-new", "v");
  EXPECT_TRUE(Is(set, kErrKeyringLocked)) << set.Message();
  EXPECT_TRUE(
      set.Message().starts_with("the keyring is locked: the collection could not be "
                                "unlocked ("))
      << set.Message();
  EXPECT_EQ(PrivateSecretService::LoginItems(kKeychainService, "svc-new").find("/login/"),
            std::string::npos);
  EXPECT_TRUE(Is(keyring->Delete(kKeychainService, kSessionTokenUser), kErrKeyringLocked));

  // The store: no entry in the file either, so the locked one stands.
  auto s = Store(false);
  // A locked result never calls KeyringFailed. The second round asks the keyring again, and since
  // the file has no entry, the locked error is returned, never not-found.
  for (int round = 0; round < 2; round++) {  // asked again, not given up
    auto runner = s->GetRunnerId();
    ASSERT_FALSE(runner);
    EXPECT_TRUE(Is(runner.error(), kErrKeyringLocked)) << runner.error().Message();
    EXPECT_FALSE(runner.error().Same(kErrCredentialNotFound));
  }
  auto token = s->GetApiToken("svc-locked");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Message().starts_with(locked_item("svc-locked")));
  auto session = s->GetSessionToken();
  ASSERT_FALSE(session);
  EXPECT_TRUE(Is(session.error(), kErrKeyringLocked));
  // Truly absent is still absent.
  EXPECT_TRUE(s->GetApiToken("svc-absent").error().Same(kErrCredentialNotFound));
  // A value the fallback file holds is the fallback's to give.
  ASSERT_FALSE(FallbackSet(kKeychainService, kRunnerIdUser, "runner-file"));
  // The file's entry is returned while the keyring is locked. It is not copied in, because the
  // keyring did not report a miss.
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-file");
  // Nothing is said removed while the keyring still holds it.
  auto removed = s->RemoveSessionToken({});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Is(removed.error(), kErrKeyringLocked));
  // Every failure here was a lock, so the notice that the keyring is given up never appears.
  EXPECT_EQ(Logs().find("the keyring cannot be used"), std::string::npos) << Logs();
}

TEST_F(NoBusStoreTest, NoKeychainNeverConnectsToTheBus) {
  RUN_ISOLATED();
  // The listening socket reports through Connected whether anything connected to it. With the
  // keyring off, none of the calls below does.
  testenv::SilentSocket bus(home_.File("bus.sock"));
  ASSERT_TRUE(bus.Ok());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);

  auto s = Store(true);
  ASSERT_FALSE(s->SetApiToken("svc-1", Secret("tok-1")));
  ASSERT_FALSE(s->SetRunnerId(Secret("runner-1")));
  ASSERT_FALSE(s->SetSessionToken(Secret("sess-1")));
  EXPECT_EQ(s->GetApiToken("svc-1").value_or("?"), "tok-1");
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-1");
  EXPECT_EQ(s->GetSessionToken().value_or("?"), "sess-1");
  ASSERT_FALSE(s->DeleteApiToken("svc-1"));
  ASSERT_FALSE(s->DeleteSessionToken());
  EXPECT_FALSE(bus.Connected());
  EXPECT_EQ(Logs(), "");

  // The same read with the keyring on does knock, and gives up in time.
  EXPECT_EQ(Store(false)->GetRunnerId().value_or("?"), "runner-1");
  EXPECT_TRUE(bus.Connected());
  EXPECT_EQ(Logs(),
            "warn: failed to get keyring value, reading credentials fallback  error=connect to "
            "the secret service: no answer from the secret service within 500ms\n" +
                std::string(kKeyringFailedOnce) + "\n");
}

TEST_F(NoBusStoreTest, EnvironmentOverridesTouchNeitherKeyringNorFile) {
  RUN_ISOLATED();
  testenv::SilentSocket bus(home_.File("bus.sock"));
  ASSERT_TRUE(bus.Ok());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  // Whitespace around both overrides is trimmed away. The API token override answers for any
  // service id, and each use logs a debug line naming only the variable.
  setenv(kApiTokenEnv, ("  " + Secret("tok-env") + " \t").c_str(), 1);
  setenv(kRunnerIdEnv, ("\n" + Secret("runner-env") + " ").c_str(), 1);

  auto s = Store(false);
  EXPECT_EQ(s->GetApiToken("any-service").value_or("?"), "tok-env");
  EXPECT_EQ(s->GetApiToken("another").value_or("?"), "tok-env");
  EXPECT_EQ(s->GetRunnerId().value_or("?"), "runner-env");
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"debug: read the api token from ZELTO_SERVICE_API_TOKEN",
                                      "debug: read the api token from ZELTO_SERVICE_API_TOKEN",
                                      "debug: read the runner id from ZELTO_SERVICE_RUNNER_ID"}));
  EXPECT_FALSE(bus.Connected());
  EXPECT_FALSE(fs::exists(File()));

  // The session token has no override, and setters never look.
  auto off = Store(true);
  EXPECT_TRUE(off->GetSessionToken().error().Same(kErrCredentialNotFound));
  ASSERT_FALSE(off->SetApiToken("svc-1", Secret("tok-set")));
  EXPECT_EQ(Entries()[Key("svc-1")], "tok-set");
}

}  // namespace
}  // namespace zelto::keychain
