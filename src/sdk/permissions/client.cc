/*
 * Implements the permissions client over the platform's HTTP API, together with the JSON codecs
 * that its requests and answers go through. Answers are decoded by FromJSON overloads, which the
 * JSON helpers find by argument-dependent lookup. Each overload parses the text with nlohmann,
 * checks that it is an object or an array, then fills the record member by member through
 * GetString, GetStrings and GetBool. Encoding goes the other way through JsonWriter and writes
 * optional members only when they are set. permissionsClient holds a base URL, an HTTP client and
 * a logger; each operation checks its arguments, joins a URL, sends its request and passes any
 * failure through Handle, and the create operations first look the resource up through the
 * client's own list or lookup method.
 */
#include "sdk/permissions/client.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sdk/constants/errors.h"
#include "sdk/httputils/json.h"
#include "sdk/httputils/url.h"

namespace zelto::permissions {

namespace {

// Decoding: the platform's records are small and hold no raw values, so they
// are read through nlohmann. Unknown members are ignored; null leaves a
// member empty; another JSON type is an error naming the member.

Error WrongType(const nlohmann::json& v, std::string_view kind, std::string_view key) {
  // The message gives the JSON type found, the kind expected and the quoted key, so the caller can
  // see which member failed.
  return Error::New(
      fmt::format("cannot decode {} into the {} member {}", v.type_name(), kind, Quote(key)));
}

// An absent or null member succeeds and leaves *out untouched, so a default or earlier value
// stays. Only a present non-string fails, and then *out is also left as it was.
Error GetString(const nlohmann::json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return WrongType(*it, "string", key);
  *out = it->get<std::string>();
  return Error();
}

// The same rules as GetString, for a boolean member; nlohmann's is_boolean is false for numbers,
// so 0 or 1 is refused.
Error GetBool(const nlohmann::json& obj, std::string_view key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return WrongType(*it, "bool", key);
  *out = it->get<bool>();
  return Error();
}

// A present array replaces *out wholly, while an absent or null member keeps it.
Error GetStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return WrongType(*it, "list", key);
  out->clear();
  for (const auto& item : *it) {
    // A null element keeps its place as an empty string, so ["a", null] decodes to {"a", ""} and
    // the indexes line up with the answer.
    if (item.is_null()) {
      out->emplace_back();
      continue;
    }
    // On a non-string element, the elements read so far stay in *out, because it was cleared
    // before the loop.
    if (!item.is_string()) return WrongType(item, "string list", key);
    out->push_back(item.get<std::string>());
  }
  return Error();
}

// The first error of a list of member reads.
Error First(std::initializer_list<Error> errs) {
  // Every read in the list has already run when First starts, because all braced elements are
  // evaluated before the call. Members after a failing one are still written, and only the first
  // error in list order is reported.
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

// Each decode reads the members of one record by their JSON keys and ignores any key not named.
// The keys are the same ones that the matching Encode function writes.
Error decode(const nlohmann::json& j, Namespace* out) {
  return First({GetString(j, "id", &out->ID), GetString(j, "name", &out->Name),
                GetString(j, "permission", &out->Permission)});
}

Error decode(const nlohmann::json& j, Service* out) {
  return First({GetString(j, "id", &out->ID), GetString(j, "name", &out->Name),
                GetString(j, "permission", &out->Permission),
                GetString(j, "baseUrl", &out->BaseURL)});
}

// revoked is the only boolean here; allowedEndpoints goes through GetStrings, so its null elements
// become empty strings.
Error decode(const nlohmann::json& j, ApiToken* out) {
  return First({GetString(j, "name", &out->Name), GetString(j, "token", &out->Token),
                GetStrings(j, "allowedEndpoints", &out->AllowedEndpoints),
                GetString(j, "expires", &out->Expires), GetString(j, "lastUsed", &out->LastUsed),
                GetBool(j, "revoked", &out->Revoked)});
}

Error decode(const nlohmann::json& j, User* out) {
  return First({GetString(j, "id", &out->ID), GetString(j, "name", &out->Name),
                GetString(j, "email", &out->Email), GetString(j, "firstName", &out->FirstName),
                GetString(j, "lastName", &out->LastName),
                GetString(j, "organization", &out->Organization),
                GetStrings(j, "groups", &out->Groups)});
}

// These names are used in error messages. The overload is chosen from the pointer's static type,
// so the pointer is never read.
constexpr std::string_view type_name(const Namespace*) { return "Namespace"; }
constexpr std::string_view type_name(const Service*) { return "Service"; }
constexpr std::string_view type_name(const ApiToken*) { return "ApiToken"; }
constexpr std::string_view type_name(const User*) { return "User"; }

template <typename T>
Error DecodeRecord(const nlohmann::json& j, T* out) {
  // A null document succeeds and leaves *out as it was, the same rule as for a null member;
  // arrays, strings and numbers are refused with the record's name.
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error::New(fmt::format("cannot decode {} into {}", j.type_name(), type_name(out)));
  }
  return decode(j, out);
}

template <typename T>
Error DecodeText(std::string_view json, T* out) {
  // Parsing without exceptions turns malformed text into a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");  // the scanner has checked it already
  return DecodeRecord(j, out);
}

template <typename T>
Error DecodeListText(std::string_view json, std::vector<T>* out) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  // A null answer counts as an empty result, but *out is not cleared, so a reused vector keeps its
  // old contents.
  if (j.is_null()) return Error();
  if (!j.is_array()) {
    // out->data() only selects the type_name overload and is not dereferenced.
    return Error::New(
        fmt::format("cannot decode {} into a list of {}", j.type_name(), type_name(out->data())));
  }
  // *out is cleared only after the shape check, so a wrong top-level type leaves it unchanged.
  out->clear();
  out->reserve(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    // Each element starts value-initialized, so members absent from that element are empty or
    // false rather than carried over from the previous one.
    T item{};
    // On a failure the member error is wrapped with the index, such as "element 2", and *out keeps
    // elements 0 and 1.
    if (Error e = DecodeRecord(j[i], &item)) return Wrap(fmt::format("element {}", i), e);
    out->push_back(std::move(item));
  }
  return Error();
}

// The request body of CreateApiToken: every member always written.
struct createApiTokenReq {
  std::string Name;
  std::vector<std::string> AllowedEndpoints;
  std::string Expires;
};

// An empty vector is written as [] rather than being dropped, because the caller has already
// written the key.
void WriteStrings(JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
Error FromJSON(std::string_view json, Namespace* out) { return DecodeText(json, out); }
Error FromJSON(std::string_view json, Service* out) { return DecodeText(json, out); }
Error FromJSON(std::string_view json, ApiToken* out) { return DecodeText(json, out); }
Error FromJSON(std::string_view json, User* out) { return DecodeText(json, out); }
Error FromJSON(std::string_view json, std::vector<Namespace>* out) {
  return DecodeListText(json, out);
}
Error FromJSON(std::string_view json, std::vector<Service>* out) {
  return DecodeListText(json, out);
}
Error FromJSON(std::string_view json, std::vector<ApiToken>* out) {
  return DecodeListText(json, out);
}

namespace {
// All three keys are written even when a value is empty, so an empty endpoint list goes out as [].
Result<std::string> ToJSON(const createApiTokenReq& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(r.Name);
  w.Key("allowedEndpoints");
  WriteStrings(w, r.AllowedEndpoints);
  w.Key("expires").String(r.Expires);
  w.EndObject();
  return w.Take();
}
}  // namespace

// id, name and permission are always written, whether empty or not.
std::string EncodeNamespace(const Namespace& n) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(n.ID).Key("name").String(n.Name).Key("permission").String(n.Permission);
  w.EndObject();
  return w.Take();
}

std::string EncodeService(const Service& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(s.ID).Key("name").String(s.Name).Key("permission").String(s.Permission);
  // baseUrl is the only optional member of a service.
  if (!s.BaseURL.empty()) w.Key("baseUrl").String(s.BaseURL);
  w.EndObject();
  return w.Take();
}

std::string EncodeApiToken(const ApiToken& t) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(t.Name);
  // The token is written only when present, so a token without a secret value encodes without the
  // key.
  if (!t.Token.empty()) w.Key("token").String(t.Token);
  w.Key("allowedEndpoints");
  WriteStrings(w, t.AllowedEndpoints);
  if (!t.Expires.empty()) w.Key("expires").String(t.Expires);
  if (!t.LastUsed.empty()) w.Key("lastUsed").String(t.LastUsed);
  // revoked appears only as true; a false value and an absent key decode to the same thing, so
  // nothing is lost.
  if (t.Revoked) w.Key("revoked").Boolean(true);
  w.EndObject();
  return w.Take();
}

std::string EncodeUser(const User& u) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(u.ID).Key("name").String(u.Name).Key("email").String(u.Email);
  if (!u.FirstName.empty()) w.Key("firstName").String(u.FirstName);
  if (!u.LastName.empty()) w.Key("lastName").String(u.LastName);
  if (!u.Organization.empty()) w.Key("organization").String(u.Organization);
  // An empty group list is omitted rather than written as [].
  if (!u.Groups.empty()) {
    w.Key("groups");
    WriteStrings(w, u.Groups);
  }
  w.EndObject();
  return w.Take();
}

// For example, an expiry at 10:00:00.750 with a +02:00 offset becomes T10:00:00+02:00.
std::string FormatExpiry(const models::Time& expiry) {
  // Whole seconds: the fraction is dropped, the zone kept.
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(expiry.UnixSeconds()));
  return models::Time::FromTimePoint(whole, expiry.OffsetSeconds()).Format();
}

namespace {

using httputils::EmptyResp;
using httputils::Header;
using httputils::JoinURL;

// Holds only configuration set at construction, and no method changes it. Every public method
// returns early on a missing argument before any request, and errors from the HTTP helpers reach
// the caller only after Handle.
class permissionsClient : public PermissionsClient {
 public:
  permissionsClient(std::string zelto_url, httputils::HttpClient client, log::Logger logger)
      : zeltoUrl_(std::move(zelto_url)),
        httpClient_(std::move(client)),
        logger_(std::move(logger)) {}

  Result<ApiToken> CreateApiToken(const Context& ctx, const std::string& node_id,
                                  const std::string& name,
                                  const std::vector<std::string>& allowed_endpoints,
                                  const models::Time& expiry) override {
    // The arguments are checked before the existence lookup, so a missing one sends no request at
    // all.
    if (node_id.empty()) return Fail(Required("node id required"));
    if (name.empty()) return Fail(Required("token name required"));
    // The duplicate check is a separate GET of the node's tokens. Its error has already been
    // through Handle, so it is returned as is, and the POST is skipped.
    if (Error e = checkApiTokenExists(ctx, node_id, name)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", node_id);
    // The expiry is cut to whole seconds here, and 201 is the expected status.
    auto got = httputils::PostJSON<ApiToken>(
        httpClient_, ctx, {.url = url, .expected = 201},
        createApiTokenReq{name, allowed_endpoints, FormatExpiry(expiry)});
    // Handle receives the context and this client's logger along with the helper's error, and its
    // result is what the caller sees.
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  // The existence check lists every namespace and compares names exactly; the reserve request then
  // carries no body.
  Result<Namespace> CreateNamespace(const Context& ctx, const std::string& ns) override {
    if (ns.empty()) return Fail(Required("namespace required"));
    if (Error e = checkNamespaceExists(ctx, ns)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "service", "reserve", ns);
    auto got =
        httputils::PostJSONNoBody<Namespace>(httpClient_, ctx, {.url = url, .expected = 201});
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  Result<Service> CreateService(const Context& ctx, const std::string& ns,
                                const std::string& serviceName,
                                const std::string& baseURL) override {
    if (ns.empty()) return Fail(Required("namespace required"));
    if (serviceName.empty()) return Fail(Required("service name required"));
    if (Error e = checkServiceExists(ctx, ns, serviceName)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "service", "register", ns, serviceName);
    // An empty base URL adds no query parameter at all.
    if (!baseURL.empty()) {
      auto with_query = httputils::AddQueryParams(url, {{"baseUrl", {baseURL}}});
      // A query-building failure is logged and returned without Handle, because no request was
      // sent.
      if (!with_query) {
        logger_.Error("failed to add query params", {{"error", with_query.error()}});
        return Fail(with_query.error());
      }
      url = std::move(*with_query);
    }
    auto got = httputils::PostJSONNoBody<Service>(httpClient_, ctx, {.url = url, .expected = 201});
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  // Returns a bare Error instead of a Result. There is no existence check, so deleting a missing
  // token is left to the server's answer.
  Error DeleteApiToken(const Context& ctx, const std::string& node_id,
                       const std::string& name) override {
    if (node_id.empty()) return Required("node id required");
    if (name.empty()) return Required("token name required");
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", node_id, name);
    logger_.Debug("deleting api token", {{"node_id", node_id}, {"name", name}});
    // EmptyResp is used because there is no answer body to decode, and 204 is the expected status.
    auto got = httputils::DeleteJSON<EmptyResp>(httpClient_, ctx, {.url = url, .expected = 204});
    if (!got) return Handle(ctx, got.error());
    logger_.Debug("api token deleted", {{"node_id", node_id}, {"name", name}});
    return Error();
  }

  // Looks the service up by id under permissions/resources; GetServiceByName looks it up by
  // namespace and name instead.
  Result<Service> GetService(const Context& ctx, const std::string& serviceID) override {
    if (serviceID.empty()) return Fail(Required("service id required"));
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Service", serviceID);
    logger_.Debug("getting service", {{"service_id", serviceID}});
    auto got = httputils::GetJSON<Service>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  Result<Service> GetServiceByName(const Context& ctx, const std::string& ns,
                                   const std::string& serviceName) override {
    if (ns.empty()) return Fail(Required("namespace required"));
    if (serviceName.empty()) return Fail(Required("service name required"));
    std::string url = JoinURL(zeltoUrl_, "service", "details", ns, serviceName);
    logger_.Debug("getting service by name", {{"namespace", ns}, {"service_name", serviceName}});
    auto got = httputils::GetJSON<Service>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  // There is no argument to check, so the request always goes out.
  Result<User> GetUser(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "user");
    logger_.Debug("getting user");
    auto got = httputils::GetJSON<User>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    return got;
  }

  Result<std::vector<ApiToken>> ListApiTokens(const Context& ctx,
                                              const std::string& node_id) override {
    if (node_id.empty()) return Fail(Required("node id required"));
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", node_id);
    logger_.Debug("listing api tokens", {{"node_id", node_id}});
    auto got =
        httputils::GetJSON<std::vector<ApiToken>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    // got is known to hold a value here, so size() is read only after success.
    logger_.Debug("found api tokens", {{"node_id", node_id}, {"count", got->size()}});
    return got;
  }

  // checkNamespaceExists also calls this method, so each CreateNamespace produces these debug
  // records too.
  Result<std::vector<Namespace>> ListNamespaces(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Namespace");
    logger_.Debug("listing namespaces");
    auto got =
        httputils::GetJSON<std::vector<Namespace>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    logger_.Debug("found namespaces", {{"count", got->size()}});
    return got;
  }

  Result<std::vector<Service>> ListServices(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Service");
    logger_.Debug("listing services");
    auto got =
        httputils::GetJSON<std::vector<Service>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    logger_.Debug("found services", {{"count", got->size()}});
    return got;
  }

 private:
  // Names are compared byte for byte: another letter case is another name.
  Error checkApiTokenExists(const Context& ctx, const std::string& node_id,
                            const std::string& name) {
    // Any listing failure is returned unchanged and stops the create; an empty list means no
    // duplicate.
    auto tokens = ListApiTokens(ctx, node_id);
    if (!tokens) return tokens.error();
    for (const auto& t : *tokens) {
      // The first exact match ends the scan.
      if (t.Name == name) return constants::ErrDuplicateResource;
    }
    return Error();
  }

  // Namespaces are matched by name only, not by id, and the comparison is exact, as it is for
  // tokens.
  Error checkNamespaceExists(const Context& ctx, const std::string& ns) {
    auto namespaces = ListNamespaces(ctx);
    if (!namespaces) return namespaces.error();
    for (const auto& n : *namespaces) {
      if (n.Name == ns) return constants::ErrDuplicateResource;
    }
    return Error();
  }

  // A lookup answered 404 means the service is not there.
  Error checkServiceExists(const Context& ctx, const std::string& ns,
                           const std::string& serviceName) {
    // Reuses the public lookup, so its argument checks, debug records and Handle classification
    // all apply here.
    auto got = GetServiceByName(ctx, ns, serviceName);
    // Any successful lookup means the service exists, whatever the answer holds.
    if (got) return constants::ErrDuplicateResource;
    if (Is(got.error(), constants::ErrNotFound)) return Error();
    // Any other failure, such as a server error, is returned so that the create does not go ahead
    // on an unknown answer.
    return got.error();
  }

  // MissingArgument receives this client's logger, so every missing-argument error is reported
  // through it.
  Error Required(std::string_view what) const { return constants::MissingArgument(logger_, what); }
  Error Handle(const Context& ctx, const Error& err) const {
    return constants::HandleHTTPError(ctx, logger_, err);
  }

  // The base URL that JoinURL puts before every path.
  std::string zeltoUrl_;
  // Held by value, so this client owns its own copy.
  httputils::HttpClient httpClient_;
  log::Logger logger_;
};

}  // namespace

// The checks run in order, so with an empty URL and a null client only the URL error is returned.
Result<std::shared_ptr<PermissionsClient>> NewPermissionsClient(const std::string& zeltoUrl,
                                                                const httputils::HttpClient* client,
                                                                const log::Logger* logger) {
  if (zeltoUrl.empty()) return Fail(Error::New("zelto url required"));
  if (!client) return Fail(Error::New("http client required"));
  // *client is copied into the new object, so the pointer only has to be valid during this call.
  return std::make_shared<permissionsClient>(zeltoUrl, *client,
                                             log::InitLogger(logger, "sdk", "zelto-sdk"));
}

}  // namespace zelto::permissions
