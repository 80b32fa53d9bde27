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

Error wrong_type(const nlohmann::json& v, std::string_view kind, std::string_view key) {
  return Error::New(
      fmt::format("cannot decode {} into the {} member {}", v.type_name(), kind, quote(key)));
}

Error get_string(const nlohmann::json& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return wrong_type(*it, "string", key);
  *out = it->get<std::string>();
  return Error();
}

Error get_bool(const nlohmann::json& obj, std::string_view key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return wrong_type(*it, "bool", key);
  *out = it->get<bool>();
  return Error();
}

Error get_strings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return wrong_type(*it, "list", key);
  out->clear();
  for (const auto& item : *it) {
    if (item.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!item.is_string()) return wrong_type(item, "string list", key);
    out->push_back(item.get<std::string>());
  }
  return Error();
}

// The first error of a list of member reads.
Error first(std::initializer_list<Error> errs) {
  for (const auto& e : errs) {
    if (e) return e;
  }
  return Error();
}

Error decode(const nlohmann::json& j, Namespace* out) {
  return first({get_string(j, "id", &out->ID), get_string(j, "name", &out->Name),
                get_string(j, "permission", &out->Permission)});
}

Error decode(const nlohmann::json& j, Service* out) {
  return first({get_string(j, "id", &out->ID), get_string(j, "name", &out->Name),
                get_string(j, "permission", &out->Permission),
                get_string(j, "baseUrl", &out->BaseURL)});
}

Error decode(const nlohmann::json& j, ApiToken* out) {
  return first({get_string(j, "name", &out->Name), get_string(j, "token", &out->Token),
                get_strings(j, "allowedEndpoints", &out->AllowedEndpoints),
                get_string(j, "expires", &out->Expires), get_string(j, "lastUsed", &out->LastUsed),
                get_bool(j, "revoked", &out->Revoked)});
}

Error decode(const nlohmann::json& j, User* out) {
  return first({get_string(j, "id", &out->ID), get_string(j, "name", &out->Name),
                get_string(j, "email", &out->Email), get_string(j, "firstName", &out->FirstName),
                get_string(j, "lastName", &out->LastName),
                get_string(j, "organization", &out->Organization),
                get_strings(j, "groups", &out->Groups)});
}

constexpr std::string_view type_name(const Namespace*) { return "Namespace"; }
constexpr std::string_view type_name(const Service*) { return "Service"; }
constexpr std::string_view type_name(const ApiToken*) { return "ApiToken"; }
constexpr std::string_view type_name(const User*) { return "User"; }

template <typename T>
Error decode_record(const nlohmann::json& j, T* out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error::New(fmt::format("cannot decode {} into {}", j.type_name(), type_name(out)));
  }
  return decode(j, out);
}

template <typename T>
Error decode_text(std::string_view json, T* out) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");  // the scanner has checked it already
  return decode_record(j, out);
}

template <typename T>
Error decode_list_text(std::string_view json, std::vector<T>* out) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (j.is_null()) return Error();
  if (!j.is_array()) {
    return Error::New(
        fmt::format("cannot decode {} into a list of {}", j.type_name(), type_name(out->data())));
  }
  out->clear();
  out->reserve(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    T item{};
    if (Error e = decode_record(j[i], &item)) return wrap(fmt::format("element {}", i), e);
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

void write_strings(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
Error FromJSON(std::string_view json, Namespace* out) { return decode_text(json, out); }
Error FromJSON(std::string_view json, Service* out) { return decode_text(json, out); }
Error FromJSON(std::string_view json, ApiToken* out) { return decode_text(json, out); }
Error FromJSON(std::string_view json, User* out) { return decode_text(json, out); }
Error FromJSON(std::string_view json, std::vector<Namespace>* out) {
  return decode_list_text(json, out);
}
Error FromJSON(std::string_view json, std::vector<Service>* out) {
  return decode_list_text(json, out);
}
Error FromJSON(std::string_view json, std::vector<ApiToken>* out) {
  return decode_list_text(json, out);
}

namespace {
Result<std::string> ToJSON(const createApiTokenReq& r) {
  JsonWriter w;
  w.begin_object();
  w.key("name").string(r.Name);
  w.key("allowedEndpoints");
  write_strings(w, r.AllowedEndpoints);
  w.key("expires").string(r.Expires);
  w.end_object();
  return w.take();
}
}  // namespace

std::string EncodeNamespace(const Namespace& n) {
  JsonWriter w;
  w.begin_object();
  w.key("id").string(n.ID).key("name").string(n.Name).key("permission").string(n.Permission);
  w.end_object();
  return w.take();
}

std::string EncodeService(const Service& s) {
  JsonWriter w;
  w.begin_object();
  w.key("id").string(s.ID).key("name").string(s.Name).key("permission").string(s.Permission);
  if (!s.BaseURL.empty()) w.key("baseUrl").string(s.BaseURL);
  w.end_object();
  return w.take();
}

std::string EncodeApiToken(const ApiToken& t) {
  JsonWriter w;
  w.begin_object();
  w.key("name").string(t.Name);
  if (!t.Token.empty()) w.key("token").string(t.Token);
  w.key("allowedEndpoints");
  write_strings(w, t.AllowedEndpoints);
  if (!t.Expires.empty()) w.key("expires").string(t.Expires);
  if (!t.LastUsed.empty()) w.key("lastUsed").string(t.LastUsed);
  if (t.Revoked) w.key("revoked").boolean(true);
  w.end_object();
  return w.take();
}

std::string EncodeUser(const User& u) {
  JsonWriter w;
  w.begin_object();
  w.key("id").string(u.ID).key("name").string(u.Name).key("email").string(u.Email);
  if (!u.FirstName.empty()) w.key("firstName").string(u.FirstName);
  if (!u.LastName.empty()) w.key("lastName").string(u.LastName);
  if (!u.Organization.empty()) w.key("organization").string(u.Organization);
  if (!u.Groups.empty()) {
    w.key("groups");
    write_strings(w, u.Groups);
  }
  w.end_object();
  return w.take();
}

std::string FormatExpiry(const models::Time& expiry) {
  // Whole seconds: the fraction is dropped, the zone kept.
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(expiry.unix_seconds()));
  return models::Time::from_time_point(whole, expiry.offset_seconds()).format();
}

namespace {

using httputils::EmptyResp;
using httputils::Header;
using httputils::JoinURL;

class permissionsClient : public PermissionsClient {
 public:
  permissionsClient(std::string zelto_url, httputils::HttpClient client, log::Logger logger)
      : zeltoUrl_(std::move(zelto_url)),
        httpClient_(std::move(client)),
        logger_(std::move(logger)) {}

  Result<ApiToken> CreateApiToken(const Context& ctx, const std::string& nodeID,
                                  const std::string& name,
                                  const std::vector<std::string>& allowedEndpoints,
                                  const models::Time& expiry) override {
    if (nodeID.empty()) return Fail(required("node id required"));
    if (name.empty()) return Fail(required("token name required"));
    if (Error e = checkApiTokenExists(ctx, nodeID, name)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", nodeID);
    auto got = httputils::PostJSON<ApiToken>(
        httpClient_, ctx, {.url = url, .expected = 201},
        createApiTokenReq{name, allowedEndpoints, FormatExpiry(expiry)});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<Namespace> CreateNamespace(const Context& ctx, const std::string& ns) override {
    if (ns.empty()) return Fail(required("namespace required"));
    if (Error e = checkNamespaceExists(ctx, ns)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "service", "reserve", ns);
    auto got =
        httputils::PostJSONNoBody<Namespace>(httpClient_, ctx, {.url = url, .expected = 201});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<Service> CreateService(const Context& ctx, const std::string& ns,
                                const std::string& serviceName,
                                const std::string& baseURL) override {
    if (ns.empty()) return Fail(required("namespace required"));
    if (serviceName.empty()) return Fail(required("service name required"));
    if (Error e = checkServiceExists(ctx, ns, serviceName)) return Fail(e);
    std::string url = JoinURL(zeltoUrl_, "service", "register", ns, serviceName);
    if (!baseURL.empty()) {
      auto with_query = httputils::AddQueryParams(url, {{"baseUrl", {baseURL}}});
      if (!with_query) {
        logger_.error("failed to add query params", {{"error", with_query.error()}});
        return Fail(with_query.error());
      }
      url = std::move(*with_query);
    }
    auto got = httputils::PostJSONNoBody<Service>(httpClient_, ctx, {.url = url, .expected = 201});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Error DeleteApiToken(const Context& ctx, const std::string& nodeID,
                       const std::string& name) override {
    if (nodeID.empty()) return required("node id required");
    if (name.empty()) return required("token name required");
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", nodeID, name);
    logger_.debug("deleting api token", {{"node_id", nodeID}, {"name", name}});
    auto got = httputils::DeleteJSON<EmptyResp>(httpClient_, ctx, {.url = url, .expected = 204});
    if (!got) return handle(ctx, got.error());
    logger_.debug("api token deleted", {{"node_id", nodeID}, {"name", name}});
    return Error();
  }

  Result<Service> GetService(const Context& ctx, const std::string& serviceID) override {
    if (serviceID.empty()) return Fail(required("service id required"));
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Service", serviceID);
    logger_.debug("getting service", {{"service_id", serviceID}});
    auto got = httputils::GetJSON<Service>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<Service> GetServiceByName(const Context& ctx, const std::string& ns,
                                   const std::string& serviceName) override {
    if (ns.empty()) return Fail(required("namespace required"));
    if (serviceName.empty()) return Fail(required("service name required"));
    std::string url = JoinURL(zeltoUrl_, "service", "details", ns, serviceName);
    logger_.debug("getting service by name", {{"namespace", ns}, {"service_name", serviceName}});
    auto got = httputils::GetJSON<Service>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<User> GetUser(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "user");
    logger_.debug("getting user");
    auto got = httputils::GetJSON<User>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<std::vector<ApiToken>> ListApiTokens(const Context& ctx,
                                              const std::string& nodeID) override {
    if (nodeID.empty()) return Fail(required("node id required"));
    std::string url = JoinURL(zeltoUrl_, "v2", "auth", "apitoken", nodeID);
    logger_.debug("listing api tokens", {{"node_id", nodeID}});
    auto got =
        httputils::GetJSON<std::vector<ApiToken>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    logger_.debug("found api tokens", {{"node_id", nodeID}, {"count", got->size()}});
    return got;
  }

  Result<std::vector<Namespace>> ListNamespaces(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Namespace");
    logger_.debug("listing namespaces");
    auto got =
        httputils::GetJSON<std::vector<Namespace>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    logger_.debug("found namespaces", {{"count", got->size()}});
    return got;
  }

  Result<std::vector<Service>> ListServices(const Context& ctx) override {
    std::string url = JoinURL(zeltoUrl_, "permissions", "resources", "Service");
    logger_.debug("listing services");
    auto got =
        httputils::GetJSON<std::vector<Service>>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    logger_.debug("found services", {{"count", got->size()}});
    return got;
  }

 private:
  // Names are compared byte for byte: another letter case is another name.
  Error checkApiTokenExists(const Context& ctx, const std::string& nodeID,
                            const std::string& name) {
    auto tokens = ListApiTokens(ctx, nodeID);
    if (!tokens) return tokens.error();
    for (const auto& t : *tokens) {
      if (t.Name == name) return constants::ErrDuplicateResource;
    }
    return Error();
  }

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
    auto got = GetServiceByName(ctx, ns, serviceName);
    if (got) return constants::ErrDuplicateResource;
    if (is(got.error(), constants::ErrNotFound)) return Error();
    return got.error();
  }

  Error required(std::string_view what) const {
    return constants::MissingArgument(logger_, what);
  }
  Error handle(const Context& ctx, const Error& err) const {
    return constants::HandleHTTPError(ctx, logger_, err);
  }

  std::string zeltoUrl_;
  httputils::HttpClient httpClient_;
  log::Logger logger_;
};

}  // namespace

Result<std::shared_ptr<PermissionsClient>> NewPermissionsClient(const std::string& zeltoUrl,
                                                                const httputils::HttpClient* client,
                                                                const log::Logger* logger) {
  if (zeltoUrl.empty()) return Fail(Error::New("zelto url required"));
  if (!client) return Fail(Error::New("http client required"));
  return std::make_shared<permissionsClient>(zeltoUrl, *client,
                                             log::InitLogger(logger, "sdk", "zelto-sdk"));
}

}  // namespace zelto::permissions
