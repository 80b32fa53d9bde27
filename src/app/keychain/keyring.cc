#include "app/keychain/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.h"

namespace zelto::keychain {

const Error ErrSecretNotFound = Error::New("secret not found in keyring");

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "default";
constexpr const char* kContentType = "text/plain; charset=utf8";

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A GCancellable that a watchdog thread cancels once the step has taken
// longer than its deadline. libsecret's calls block on their own main loop,
// so cancellation from another thread is the one way to bound them.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds d)
      : cancellable_(g_cancellable_new()), watchdog_([this, d](std::stop_token st) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, st, d, [] { return false; });
          if (!st.stop_requested()) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    watchdog_.request_stop();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool expired() const { return expired_; }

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
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class secretServiceKeyring : public Keyring {
 public:
  explicit secretServiceKeyring(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  Result<std::string> Get(const std::string& service, const std::string& user) const override {
    auto col = openCollection();
    if (!col) return Fail(col.error());
    Attributes attrs(service, user);
    auto item = firstItem(col->get(), attrs, SECRET_SEARCH_LOAD_SECRETS);
    if (!item) return Fail(item.error());
    SecretValue* value = secret_item_get_secret(item->get());
    // A locked item comes back without its secret and without an error.
    if (value == nullptr) return Fail(Error::New("read secret: the keyring item is locked"));
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    std::string secret(data, len);
    secret_value_unref(value);
    return secret;
  }

  Error Set(const std::string& service, const std::string& user,
            const std::string& secret) const override {
    auto col = openCollection();
    if (!col) return col.error();
    Attributes attrs(service, user);
    std::string label = "Password for '" + user + "' on '" + service + "'";
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    Deadline dl(deadline_);
    GError* err = nullptr;
    // No schema: an item another client stored with the same two attributes
    // is replaced in place instead of gaining a duplicate.
    SecretItem* item = secret_item_create_sync(col->get(), nullptr, attrs.get(), label.c_str(),
                                               value, SECRET_ITEM_CREATE_REPLACE, dl.get(), &err);
    secret_value_unref(value);
    if (item == nullptr) return failure("store secret", err, dl);
    g_object_unref(item);
    return Error();
  }

  Error Delete(const std::string& service, const std::string& user) const override {
    auto col = openCollection();
    if (!col) return col.error();
    Attributes attrs(service, user);
    auto item = firstItem(col->get(), attrs, SECRET_SEARCH_NONE);
    if (!item) return item.error();
    Deadline dl(deadline_);
    GError* err = nullptr;
    if (!secret_item_delete_sync(item->get(), dl.get(), &err)) {
      return failure("delete secret", err, dl);
    }
    return Error();
  }

 private:
  // libsecret may fail without setting the error, and a cancelled call
  // reports only "Operation was cancelled": say which it was.
  Error failure(std::string_view what, GError*& err, const Deadline& dl) const {
    std::string cause;
    if (dl.expired()) {
      cause = "no answer from the secret service within " + format_duration(deadline_);
    } else if (err != nullptr && err->message != nullptr) {
      cause = err->message;
    } else {
      cause = "unknown failure";
    }
    g_clear_error(&err);
    return Error::New(std::string(what) + ": " + cause);
  }

  // The collection holds only a weak pointer to its service: both travel
  // together for the length of one call.
  struct Opened {
    GObjectPtr<SecretService> svc;
    GObjectPtr<SecretCollection> col;
    SecretCollection* get() const { return col.get(); }
  };

  // Connects, opens a session and returns the collection the items live in,
  // unlocked.
  Result<Opened> openCollection() const {
    GObjectPtr<SecretService> svc;
    {
      Deadline dl(deadline_);
      GError* err = nullptr;
      // A service object of our own rather than the shared one, so that no
      // connection outlives the call.
      SecretService* s =
          secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                   static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                   SECRET_SERVICE_LOAD_COLLECTIONS),
                                   dl.get(), &err);
      if (s == nullptr) return Fail(failure("connect to the secret service", err, dl));
      svc.reset(s);
    }
    // The bus connection would otherwise end the process if the bus went away.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(svc.get())),
                                        FALSE);

    GObjectPtr<SecretCollection> col;
    GList* cols = secret_service_get_collections(svc.get());
    for (GList* l = cols; l != nullptr; l = l->next) {
      auto* c = SECRET_COLLECTION(l->data);
      if (col == nullptr &&
          g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c)), kLoginCollection) == 0) {
        col.reset(SECRET_COLLECTION(g_object_ref(c)));
      }
    }
    g_list_free_full(cols, g_object_unref);
    if (col == nullptr) {
      Deadline dl(deadline_);
      GError* err = nullptr;
      // The "default" alias, /org/freedesktop/secrets/aliases/default.
      SecretCollection* c = secret_collection_for_alias_sync(
          svc.get(), kDefaultAlias, SECRET_COLLECTION_NONE, dl.get(), &err);
      if (c == nullptr && err == nullptr && !dl.expired()) {
        return Fail(Error::New("open the default collection: the secret service has none"));
      }
      if (c == nullptr) return Fail(failure("open the default collection", err, dl));
      col.reset(c);
    }

    if (secret_collection_get_locked(col.get())) {
      Deadline dl(deadline_);
      GError* err = nullptr;
      GList* objects = g_list_append(nullptr, col.get());
      GList* unlocked = nullptr;
      gint n = secret_service_unlock_sync(svc.get(), objects, dl.get(), &unlocked, &err);
      g_list_free(objects);
      g_list_free_full(unlocked, g_object_unref);
      if (err != nullptr || dl.expired()) return Fail(failure("unlock the collection", err, dl));
      if (n == 0) return Fail(Error::New("unlock the collection: the unlock was refused"));
    }
    return Opened{std::move(svc), std::move(col)};
  }

  Result<GObjectPtr<SecretItem>> firstItem(SecretCollection* col, const Attributes& attrs,
                                           SecretSearchFlags flags) const {
    Deadline dl(deadline_);
    GError* err = nullptr;
    // Without SECRET_SEARCH_ALL the result holds at most the first match.
    GList* items = secret_collection_search_sync(col, nullptr, attrs.get(), flags, dl.get(), &err);
    if (err != nullptr || dl.expired()) {
      g_list_free_full(items, g_object_unref);
      return Fail(failure("search the keyring", err, dl));
    }
    if (items == nullptr) return Fail(ErrSecretNotFound);
    GObjectPtr<SecretItem> first(SECRET_ITEM(g_object_ref(items->data)));
    g_list_free_full(items, g_object_unref);
    return first;
  }

  std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds deadline) {
  return std::make_unique<secretServiceKeyring>(deadline);
}

}  // namespace zelto::keychain
