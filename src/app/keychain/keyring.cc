#include "app/keychain/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/dynlib.h"
#include "base/strings.h"

namespace zelto::keychain {

const Error kErrSecretNotFound = Error::New("secret not found in keyring");
const Error kErrKeyringLocked = Error::New("the keyring is locked");

namespace {

// libsecret and the GLib stack under it (a dozen libraries) are loaded on the
// first keyring call, not at start: commands and runs that never touch the
// keyring start faster and stay smaller, and a machine without libsecret
// still runs the agent, with the credentials file as for any keyring failure.
// The headers still give every entry point its exact type.
struct SecretApi {
// A list laid out by hand: clang-format 16 does not settle on one layout for it.
// clang-format off
#define ZELTO_SECRET_FUNCTIONS(X)                                                              \
  X(g_object_ref) X(g_object_unref) X(g_cancellable_new) X(g_cancellable_cancel)               \
  X(g_hash_table_new) X(g_hash_table_insert) X(g_hash_table_unref) X(g_str_hash)               \
  X(g_str_equal) X(g_clear_error) X(g_list_free_full) X(g_list_free) X(g_list_append)          \
  X(g_strcmp0) X(g_dbus_connection_set_exit_on_close) X(g_dbus_proxy_get_connection)           \
  X(g_dbus_proxy_get_object_path) X(secret_item_get_secret) X(secret_value_get)                \
  X(secret_value_unref) X(secret_value_new) X(secret_item_create_sync)                         \
  X(secret_item_load_secret_sync)                                                              \
  X(secret_item_delete_sync) X(secret_service_open_sync) X(secret_service_get_type)            \
  X(secret_service_get_collections) X(secret_collection_for_alias_sync)                        \
  X(secret_collection_get_locked) X(secret_service_unlock_sync) X(secret_collection_search_sync) \
  X(secret_item_get_locked)
// clang-format on
#define ZELTO_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  ZELTO_SECRET_FUNCTIONS(ZELTO_SECRET_MEMBER)
#undef ZELTO_SECRET_MEMBER
};

constexpr const char* kLibsecret = "libsecret-1.so.0";

// The loaded library, or why it could not be loaded. Loaded once; never
// unloaded (GLib cannot be).
const Result<SecretApi>& LoadSecretApi() {
  static const Result<SecretApi> kApi = []() -> Result<SecretApi> {
    auto lib = DynamicLibrary::Open(kLibsecret);
    if (!lib) return Fail(lib.error());
    SecretApi a;
#define ZELTO_SECRET_LOAD(name) \
  if (Error e = lib->Symbol(#name, &a.name)) return Fail(e);
    ZELTO_SECRET_FUNCTIONS(ZELTO_SECRET_LOAD)
#undef ZELTO_SECRET_LOAD
    return a;
  }();
  return kApi;
}

// Only called once LoadSecretApi() has succeeded (the keyring checks first).
const SecretApi& Lib() { return *LoadSecretApi(); }

}  // namespace

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "default";
constexpr const char* kContentType = "text/plain; charset=utf8";

struct GObjectUnref {
  void operator()(gpointer p) const { Lib().g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A GCancellable that a watchdog thread cancels once the step has taken
// longer than its deadline. libsecret's calls block on their own main loop,
// so cancellation from another thread is the one way to bound them.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds d)
      : cancellable_(Lib().g_cancellable_new()), watchdog_([this, d](std::stop_token st) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, st, d, [] { return false; });
          if (!st.stop_requested()) {
            expired_ = true;
            Lib().g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    watchdog_.request_stop();
    watchdog_.join();
    Lib().g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* Get() const { return cancellable_; }
  bool Expired() const { return expired_; }

 private:
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watchdog_;  // last: it uses the members above
};

class Attributes {
 public:
  Attributes(const std::string& service, const std::string& user)
      : table_(Lib().g_hash_table_new(Lib().g_str_hash, Lib().g_str_equal)) {
    Lib().g_hash_table_insert(table_, const_cast<char*>("service"),
                              const_cast<char*>(service.c_str()));
    Lib().g_hash_table_insert(table_, const_cast<char*>("username"),
                              const_cast<char*>(user.c_str()));
  }
  ~Attributes() { Lib().g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* Get() const { return table_; }

 private:
  GHashTable* table_;
};

// what: the item's user name, or empty for the collection; why: the
// unlock's failure.
Error LockedError(const std::string& user, const std::string& why) {
  std::string what = user.empty() ? "the collection could not be unlocked"
                                  : "its item for " + user + " is there but could not be unlocked";
  return Error::Wrapping(
      kErrKeyringLocked.Message() + ": " + what + " (" + why + "); " + kUnlockAdvice,
      {kErrKeyringLocked});
}

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  Result<std::string> Get(const std::string& service, const std::string& user) const override {
    auto col = OpenCollection();
    if (!col) return Fail(col.error());
    Attributes attrs(service, user);
    // The secret is loaded here rather than by the search: libsecret loads
    // a search's secrets without its cancellable, out of the deadline's reach.
    // A locked collection still answers a search (its attributes are not
    // secret): an item there is locked, not missing.
    auto item = FirstItem(col->Get(), attrs, SECRET_SEARCH_NONE);
    if (!item) return Fail(item.error());
    if (col->unlock_failed) return Fail(LockedError(user, col->unlock_failed.Message()));
    if (Lib().secret_item_get_locked(item->get())) {
      return Fail(LockedError(user, "the item stayed locked"));
    }
    {
      Deadline dl(deadline_);
      GError* err = nullptr;
      if (!Lib().secret_item_load_secret_sync(item->get(), dl.Get(), &err)) {
        return Fail(Failure("read secret", err, dl));
      }
    }
    SecretValue* value = Lib().secret_item_get_secret(item->get());
    // A locked item comes back without its secret and without an error.
    if (value == nullptr) return Fail(LockedError(user, "read secret: the item is locked"));
    gsize len = 0;
    const gchar* data = Lib().secret_value_get(value, &len);
    std::string secret(data, len);
    Lib().secret_value_unref(value);
    return secret;
  }

  Error Set(const std::string& service, const std::string& user,
            const std::string& secret) const override {
    auto col = OpenCollection();
    if (!col) return col.error();
    // Nothing is written into a collection that stayed locked, nor replaced.
    if (col->unlock_failed) return LockedError("", col->unlock_failed.Message());
    Attributes attrs(service, user);
    std::string label = "Password for '" + user + "' on '" + service + "'";
    SecretValue* value =
        Lib().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    Deadline dl(deadline_);
    GError* err = nullptr;
    // No schema: an item another client stored with the same two attributes
    // is replaced in place instead of gaining a duplicate.
    SecretItem* item =
        Lib().secret_item_create_sync(col->Get(), nullptr, attrs.Get(), label.c_str(), value,
                                      SECRET_ITEM_CREATE_REPLACE, dl.Get(), &err);
    Lib().secret_value_unref(value);
    if (item == nullptr) return Failure("store secret", err, dl);
    Lib().g_object_unref(item);
    return Error();
  }

  Error Delete(const std::string& service, const std::string& user) const override {
    auto col = OpenCollection();
    if (!col) return col.error();
    Attributes attrs(service, user);
    auto item = FirstItem(col->Get(), attrs, SECRET_SEARCH_NONE);
    if (!item) return item.error();
    if (col->unlock_failed) return LockedError(user, col->unlock_failed.Message());
    Deadline dl(deadline_);
    GError* err = nullptr;
    if (!Lib().secret_item_delete_sync(item->get(), dl.Get(), &err)) {
      return Failure("delete secret", err, dl);
    }
    return Error();
  }

 private:
  // libsecret may fail without setting the error, and a cancelled call
  // reports only "Operation was cancelled": say which it was.
  Error Failure(std::string_view what, GError*& err, const Deadline& dl) const {
    std::string cause;
    if (dl.Expired()) {
      cause = "no answer from the secret service within " + FormatDuration(deadline_);
    } else if (err != nullptr && err->message != nullptr) {
      cause = err->message;
    } else {
      cause = "unknown failure";
    }
    Lib().g_clear_error(&err);
    return Error::New(std::string(what) + ": " + cause);
  }

  // The collection holds only a weak pointer to its service: both travel
  // together for the length of one call.
  struct Opened {
    GObjectPtr<SecretService> svc;
    GObjectPtr<SecretCollection> col;
    // Set when the collection is locked and could not be unlocked: it can
    // still be searched, nothing more.
    Error unlock_failed;
    SecretCollection* Get() const { return col.get(); }
  };

  // Connects, opens a session and returns the collection the items live in,
  // unlocked, or locked with the unlock's failure.
  Result<Opened> OpenCollection() const {
    if (const auto& api = LoadSecretApi(); !api) return Fail(api.error());
    GObjectPtr<SecretService> svc;
    {
      Deadline dl(deadline_);
      GError* err = nullptr;
      // A service object of our own rather than the shared one, so that no
      // connection outlives the call.
      SecretService* s = Lib().secret_service_open_sync(
          Lib().secret_service_get_type(), nullptr,
          static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                          SECRET_SERVICE_LOAD_COLLECTIONS),
          dl.Get(), &err);
      if (s == nullptr) return Fail(Failure("connect to the secret service", err, dl));
      svc.reset(s);
    }
    // The bus connection would otherwise end the process if the bus went away.
    Lib().g_dbus_connection_set_exit_on_close(
        Lib().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(svc.get())), FALSE);

    GObjectPtr<SecretCollection> col;
    GList* cols = Lib().secret_service_get_collections(svc.get());
    for (GList* l = cols; l != nullptr; l = l->next) {
      auto* c = static_cast<SecretCollection*>(l->data);
      if (col == nullptr &&
          Lib().g_strcmp0(Lib().g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(c)),
                          kLoginCollection) == 0) {
        col.reset(static_cast<SecretCollection*>((Lib().g_object_ref)(c)));
      }
    }
    Lib().g_list_free_full(cols, Lib().g_object_unref);
    if (col == nullptr) {
      Deadline dl(deadline_);
      GError* err = nullptr;
      // The "default" alias, /org/freedesktop/secrets/aliases/default.
      SecretCollection* c = Lib().secret_collection_for_alias_sync(
          svc.get(), kDefaultAlias, SECRET_COLLECTION_NONE, dl.Get(), &err);
      if (c == nullptr && err == nullptr && !dl.Expired()) {
        return Fail(Error::New("open the default collection: the secret service has none"));
      }
      if (c == nullptr) return Fail(Failure("open the default collection", err, dl));
      col.reset(c);
    }

    if (Lib().secret_collection_get_locked(col.get())) {
      Deadline dl(deadline_);
      GError* err = nullptr;
      GList* objects = Lib().g_list_append(nullptr, col.get());
      GList* unlocked = nullptr;
      gint n = Lib().secret_service_unlock_sync(svc.get(), objects, dl.Get(), &unlocked, &err);
      Lib().g_list_free(objects);
      Lib().g_list_free_full(unlocked, Lib().g_object_unref);
      Error failed;
      if (err != nullptr || dl.Expired()) {
        failed = Failure("unlock the collection", err, dl);
      } else if (n == 0) {
        failed = Error::New("unlock the collection: the unlock was refused");
      }
      return Opened{std::move(svc), std::move(col), failed};
    }
    return Opened{std::move(svc), std::move(col), Error()};
  }

  Result<GObjectPtr<SecretItem>> FirstItem(SecretCollection* col, const Attributes& attrs,
                                           SecretSearchFlags flags) const {
    Deadline dl(deadline_);
    GError* err = nullptr;
    // Without SECRET_SEARCH_ALL the result holds at most the first match.
    GList* items =
        Lib().secret_collection_search_sync(col, nullptr, attrs.Get(), flags, dl.Get(), &err);
    if (err != nullptr || dl.Expired()) {
      Lib().g_list_free_full(items, Lib().g_object_unref);
      return Fail(Failure("search the keyring", err, dl));
    }
    if (items == nullptr) return Fail(kErrSecretNotFound);
    GObjectPtr<SecretItem> first(static_cast<SecretItem*>((Lib().g_object_ref)(items->data)));
    Lib().g_list_free_full(items, Lib().g_object_unref);
    return first;
  }

  std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds deadline) {
  return std::make_unique<SecretServiceKeyring>(deadline);
}

}  // namespace zelto::keychain
