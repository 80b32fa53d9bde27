/*
 * Implements the permissions client and its record codecs on top of shared table-driven helpers.
 * Each record type has a constexpr table of Field entries that names its JSON keys and omission
 * rules. EncodeFields writes a record by walking its table, and the DecodeOne specializations read
 * a record through DecodeRecord with that same table, so one table serves both directions. The
 * FromJson overloads connect these decoders to the JSON request helpers. HttpPermissionsClient
 * takes its construction, URLs, HTTP client, logger and error classification from ApiClient; each
 * operation checks its arguments, sends its request and classifies the result, and the create
 * operations first ask the server whether the resource exists.
 */
#include "sdk/permissions/permissions_client.h"

#include <chrono>

#include "base/strings.h"
#include "sdk/apiclient/api_client.h"
#include "sdk/httputils/json_requests.h"
#include "sdk/models/codec.h"

namespace zelto::permissions {

namespace {

using models::codec::Field;
using models::codec::Member;
using models::codec::Omit;

// The entries appear in the order the keys are written; a member without Omit is always written,
// even when empty.
constexpr Field<Namespace> kNamespaceFields[] = {
    Member<&Namespace::id>("id"),
    Member<&Namespace::name>("name"),
    Member<&Namespace::permission>("permission"),
};

constexpr Field<Service> kServiceFields[] = {
    Member<&Service::id>("id"),
    Member<&Service::name>("name"),
    Member<&Service::permission>("permission"),
    Member<&Service::base_url>("baseUrl", Omit::kWhenEmpty),
};

// With Omit::kWhenEmpty, a false revoked is left out, which is the boolean form of empty.
constexpr Field<ApiToken> kApiTokenFields[] = {
    Member<&ApiToken::name>("name"),
    Member<&ApiToken::token>("token", Omit::kWhenEmpty),
    Member<&ApiToken::allowed_endpoints>("allowedEndpoints"),
    Member<&ApiToken::expires>("expires", Omit::kWhenEmpty),
    Member<&ApiToken::last_used>("lastUsed", Omit::kWhenEmpty),
    Member<&ApiToken::revoked>("revoked", Omit::kWhenEmpty),
};

// Only id, name and email are always written; the other four are dropped when empty, and groups
// counts as empty when it has no elements.
constexpr Field<User> kUserFields[] = {
    Member<&User::id>("id"),
    Member<&User::name>("name"),
    Member<&User::email>("email"),
    Member<&User::first_name>("firstName", Omit::kWhenEmpty),
    Member<&User::last_name>("lastName", Omit::kWhenEmpty),
    Member<&User::organization>("organization", Omit::kWhenEmpty),
    Member<&User::groups>("groups", Omit::kWhenEmpty),
};

// The request body of CreateApiToken: every member always written.
struct CreateApiTokenReq {
  std::string name;
  std::vector<std::string> allowed_endpoints;
  std::string expires;
};

// There are no Omit flags, so the request carries all three keys even when a value is empty.
constexpr Field<CreateApiTokenReq> kCreateApiTokenFields[] = {
    Member<&CreateApiTokenReq::name>("name"),
    Member<&CreateApiTokenReq::allowed_endpoints>("allowedEndpoints"),
    Member<&CreateApiTokenReq::expires>("expires"),
};

// Declared but not defined, so only the four specializations below exist and decoding any other
// type fails at link time.
template <typename T>
Result<T> DecodeOne(std::string_view json);
template <>
Result<Namespace> DecodeOne(std::string_view json) {
  // Each specialization pairs the record type with its own table, the same one that its Encode
  // function uses.
  return models::codec::DecodeRecord<Namespace>(json, "Namespace", kNamespaceFields);
}
template <>
Result<Service> DecodeOne(std::string_view json) {
  return models::codec::DecodeRecord<Service>(json, "Service", kServiceFields);
}
template <>
Result<ApiToken> DecodeOne(std::string_view json) {
  return models::codec::DecodeRecord<ApiToken>(json, "ApiToken", kApiTokenFields);
}
template <>
Result<User> DecodeOne(std::string_view json) {
  return models::codec::DecodeRecord<User>(json, "User", kUserFields);
}

template <typename T>
Error DecodeText(std::string_view json, T* out) {
  // *out is assigned only on success, so a failed decode leaves the caller's record as it was.
  auto r = DecodeOne<T>(json);
  if (!r) return r.error();
  *out = std::move(*r);
  return Error();
}

// A list answer; null leaves the list empty.
template <typename T>
Error DecodeListText(std::string_view json, std::vector<T>* out) {
  // The answer is trimmed first, so a null padded with spaces or a newline is still recognised.
  std::string_view v = TrimSpaceView(json);
  // A null answer succeeds without touching *out, so a reused vector keeps its earlier contents.
  if (v == "null") return Error();
  // Each element goes through DecodeOne<T>, the same decoder used for a single record.
  auto r = models::codec::DecodeList<T>(v, DecodeOne<T>);
  if (!r) return r.error();
  *out = std::move(*r);
  return Error();
}

}  // namespace

// Found by the JSON helpers through argument-dependent lookup.
Error FromJson(std::string_view json, Namespace* out) { return DecodeText(json, out); }
Error FromJson(std::string_view json, Service* out) { return DecodeText(json, out); }
Error FromJson(std::string_view json, ApiToken* out) { return DecodeText(json, out); }
Error FromJson(std::string_view json, User* out) { return DecodeText(json, out); }
Error FromJson(std::string_view json, std::vector<Namespace>* out) {
  return DecodeListText(json, out);
}
Error FromJson(std::string_view json, std::vector<Service>* out) {
  return DecodeListText(json, out);
}
Error FromJson(std::string_view json, std::vector<ApiToken>* out) {
  return DecodeListText(json, out);
}

namespace {
// Gives the body of the CreateApiToken POST; its table writes all three keys.
Result<std::string> ToJson(const CreateApiTokenReq& r) {
  return models::codec::EncodeFields<CreateApiTokenReq>(kCreateApiTokenFields, r);
}
}  // namespace

std::string EncodeNamespace(const Namespace& n) {
  return models::codec::EncodeFields<Namespace>(kNamespaceFields, n);
}
std::string EncodeService(const Service& s) {
  return models::codec::EncodeFields<Service>(kServiceFields, s);
}
std::string EncodeApiToken(const ApiToken& t) {
  return models::codec::EncodeFields<ApiToken>(kApiTokenFields, t);
}
std::string EncodeUser(const User& u) { return models::codec::EncodeFields<User>(kUserFields, u); }

// For example, 10:00:00.750 at a +02:00 offset becomes T10:00:00+02:00.
std::string FormatExpiry(const models::Time& expiry) {
  // Whole seconds: the fraction is dropped, the zone kept.
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(expiry.UnixSeconds()));
  return models::Time::FromTimePoint(whole, expiry.OffsetSeconds()).Format();
}

namespace {

using httputils::EmptyResp;

// ApiClient is a private base, so its helpers stay out of the public interface; its constructor is
// reused unchanged, and this class adds no fields of its own.
class HttpPermissionsClient : public PermissionsClient, apiclient::ApiClient {
 public:
  using ApiClient::ApiClient;

  Result<ApiToken> CreateApiToken(const Context& ctx, const std::string& node_id,
                                  const std::string& name,
                                  const std::vector<std::string>& allowed_endpoints,
                                  const models::Time& expiry) override {
    // Require receives each value with its message. It runs before the existence check, so no
    // request goes out when a value is empty.
    if (Error e = Require({{node_id, "node id required"}, {name, "token name required"}})) {
      return Fail(e);
    }
    // The check is its own GET of the node's tokens, made before the POST, and its error is
    // returned unchanged.
    if (Error e = CheckApiTokenExists(ctx, node_id, name)) return Fail(e);
    // Classify receives the raw result of the POST, and 201 is the expected status.
    return Classify(
        ctx, httputils::PostJson<ApiToken>(
                 Http(), ctx, {.url = Url("v2", "auth", "apitoken", node_id), .expected = 201},
                 CreateApiTokenReq{name, allowed_endpoints, FormatExpiry(expiry)}));
  }

  Result<Namespace> CreateNamespace(const Context& ctx, const std::string& ns) override {
    if (Error e = Require({{ns, "namespace required"}})) return Fail(e);
    // Lists every namespace and compares names exactly before reserving.
    if (Error e = CheckNamespaceExists(ctx, ns)) return Fail(e);
    return Classify(ctx, httputils::PostJsonNoBody<Namespace>(
                             Http(), ctx, {.url = Url("service", "reserve", ns), .expected = 201}));
  }

  Result<Service> CreateService(const Context& ctx, const std::string& ns,
                                const std::string& service_name,
                                const std::string& base_url) override {
    if (Error e = Require({{ns, "namespace required"}, {service_name, "service name required"}})) {
      return Fail(e);
    }
    if (Error e = CheckServiceExists(ctx, ns, service_name)) return Fail(e);
    std::string url = Url("service", "register", ns, service_name);
    if (!base_url.empty()) {
      // Only a non-empty base URL becomes a query parameter.
      auto with_query = httputils::AddQueryParams(url, {{"baseUrl", {base_url}}});
      // This failure is logged and returned without Classify, because no request was sent.
      if (!with_query) {
        Logger().Error("failed to add query params", {{"error", with_query.error()}});
        return Fail(with_query.error());
      }
      url = std::move(*with_query);
    }
    return Classify(ctx,
                    httputils::PostJsonNoBody<Service>(Http(), ctx, {.url = url, .expected = 201}));
  }

  Error DeleteApiToken(const Context& ctx, const std::string& node_id,
                       const std::string& name) override {
    // There is no existence check, so a missing token is left to the server's answer to the
    // DELETE.
    if (Error e = Require({{node_id, "node id required"}, {name, "token name required"}})) return e;
    Logger().Debug("deleting api token", {{"node_id", node_id}, {"name", name}});
    auto got = httputils::DeleteJson<EmptyResp>(
        Http(), ctx, {.url = Url("v2", "auth", "apitoken", node_id, name), .expected = 204});
    // ClassifyError yields only an Error, because there is no value to pass back.
    if (Error e = ClassifyError(ctx, got)) return e;
    Logger().Debug("api token deleted", {{"node_id", node_id}, {"name", name}});
    return Error();
  }

  Result<Service> GetService(const Context& ctx, const std::string& service_id) override {
    if (Error e = Require({{service_id, "service id required"}})) return Fail(e);
    Logger().Debug("getting service", {{"service_id", service_id}});
    return Classify(
        ctx, httputils::GetJson<Service>(
                 Http(), ctx,
                 {.url = Url("permissions", "resources", "Service", service_id), .expected = 200}));
  }

  Result<Service> GetServiceByName(const Context& ctx, const std::string& ns,
                                   const std::string& service_name) override {
    if (Error e = Require({{ns, "namespace required"}, {service_name, "service name required"}})) {
      return Fail(e);
    }
    Logger().Debug("getting service by name", {{"namespace", ns}, {"service_name", service_name}});
    return Classify(
        ctx,
        httputils::GetJson<Service>(
            Http(), ctx, {.url = Url("service", "details", ns, service_name), .expected = 200}));
  }

  // There is no argument to check, so the request always goes out.
  Result<User> GetUser(const Context& ctx) override {
    Logger().Debug("getting user");
    return Classify(ctx,
                    httputils::GetJson<User>(Http(), ctx, {.url = Url("user"), .expected = 200}));
  }

  Result<std::vector<ApiToken>> ListApiTokens(const Context& ctx,
                                              const std::string& node_id) override {
    if (Error e = Require({{node_id, "node id required"}})) return Fail(e);
    Logger().Debug("listing api tokens", {{"node_id", node_id}});
    auto got = Classify(
        ctx, httputils::GetJson<std::vector<ApiToken>>(
                 Http(), ctx, {.url = Url("v2", "auth", "apitoken", node_id), .expected = 200}));
    // The count is logged only when the request succeeded; a failure is returned as Classify made
    // it.
    if (got) Logger().Debug("found api tokens", {{"node_id", node_id}, {"count", got->size()}});
    return got;
  }

  Result<std::vector<Namespace>> ListNamespaces(const Context& ctx) override {
    Logger().Debug("listing namespaces");
    auto got = Classify(
        ctx,
        httputils::GetJson<std::vector<Namespace>>(
            Http(), ctx, {.url = Url("permissions", "resources", "Namespace"), .expected = 200}));
    if (got) Logger().Debug("found namespaces", {{"count", got->size()}});
    return got;
  }

  Result<std::vector<Service>> ListServices(const Context& ctx) override {
    Logger().Debug("listing services");
    auto got = Classify(
        ctx,
        httputils::GetJson<std::vector<Service>>(
            Http(), ctx, {.url = Url("permissions", "resources", "Service"), .expected = 200}));
    if (got) Logger().Debug("found services", {{"count", got->size()}});
    return got;
  }

 private:
  // Names are compared byte for byte: another letter case is another name.
  Error CheckApiTokenExists(const Context& ctx, const std::string& node_id,
                            const std::string& name) {
    // Reuses the public list call, so its argument check, debug records and classification apply
    // here, and any failure stops the create.
    auto tokens = ListApiTokens(ctx, node_id);
    if (!tokens) return tokens.error();
    for (const auto& t : *tokens) {
      if (t.name == name) return apiclient::kErrDuplicateResource;
    }
    return Error();
  }

  Error CheckNamespaceExists(const Context& ctx, const std::string& ns) {
    auto namespaces = ListNamespaces(ctx);
    if (!namespaces) return namespaces.error();
    for (const auto& n : *namespaces) {
      // Matches by name only, byte for byte, and the first match ends the scan.
      if (n.name == ns) return apiclient::kErrDuplicateResource;
    }
    return Error();
  }

  // A lookup answered 404 means the service is not there.
  Error CheckServiceExists(const Context& ctx, const std::string& ns,
                           const std::string& service_name) {
    // A success of any content means the service exists.
    auto got = GetServiceByName(ctx, ns, service_name);
    if (got) return apiclient::kErrDuplicateResource;
    if (Is(got.error(), apiclient::kErrNotFound)) return Error();
    // Any other failure is returned so that the create does not go ahead on an unknown answer.
    return got.error();
  }
};

}  // namespace

Result<std::shared_ptr<PermissionsClient>> NewPermissionsClient(const std::string& zelto_url,
                                                                const httputils::HttpClient* client,
                                                                const log::Logger* logger) {
  // The first argument is the message for an empty URL; NewApiClient does the remaining checks and
  // builds the HttpPermissionsClient.
  return apiclient::NewApiClient<HttpPermissionsClient, PermissionsClient>(
      "zelto url required", zelto_url, client, logger);
}

}  // namespace zelto::permissions
