/*
 * Implements the agent gateway client over HTTP: a runner claims executions, waits for work, marks
 * executions failed or succeeded, and exchanges an API token for a gateway token. Each method
 * checks its required arguments, logs a debug record, and encodes its body from a small request
 * struct. It then sends the request through httputils with a status handler or an expected status
 * and passes the outcome to ApiClient's Classify or ClassifyError. Answers decode through
 * FromJson, FromJsonMembers and JsonExpand overloads for each response type: ExecutionResp keeps
 * the execution, while ExecutionAck only checks it.
 */
#include "sdk/servicemanager/agentgateway.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/redact.h"
#include "base/strings.h"
#include "sdk/apiclient/api_client.h"
#include "sdk/httputils/json_requests.h"
#include "sdk/models/codec.h"

namespace zelto::servicemanager {

namespace {

using httputils::Header;
using httputils::Response;

struct ClaimNextReq {
  std::string runner_id;
};

Result<std::string> ToJson(const ClaimNextReq& r) {
  JsonWriter w;
  w.BeginObject().Key("runner_id").String(r.runner_id).EndObject();
  return w.Take();
}

struct MarkSucceededReq {
  const RawJson& execution_response;  // the caller's: a large response is not copied
};

// For an empty response the member is left out, so the body is {}.
Result<std::string> ToJson(const MarkSucceededReq& r) {
  JsonWriter w;
  w.BeginObject();
  if (!r.execution_response.empty()) {
    // Written as it is, so it must be one valid JSON value. A value that came
    // through the scanner is; trusted text is checked in place, without a
    // second copy of a large response.
    if (!r.execution_response.Checked()) {
      if (Error e = ValidateJson(r.execution_response.Text())) return Fail(e);
    }
    w.Key("execution_response").Raw(r.execution_response);
  }
  w.EndObject();
  return w.Take();
}

struct MarkFailedReq {
  std::string message;
};

Result<std::string> ToJson(const MarkFailedReq& r) {
  JsonWriter w;
  w.BeginObject();
  // An empty message is left out, so the body is {}.
  if (!r.message.empty()) w.Key("message").String(r.message);
  w.EndObject();
  return w.Take();
}

// The gateway's answer to a claim or a mark.
struct ExecutionResp {
  models::Execution execution;
};

// Decodes from the whole answer text, while FromJsonMembers decodes from members already scanned;
// both fill the same execution.
Error FromJson(std::string_view json, ExecutionResp* out) {
  auto e = models::DecodeExecution(json);
  if (!e) return e.error();
  out->execution = std::move(*e);
  return Error();
}

Error FromJsonMembers(const std::vector<RawMember>& members, ExecutionResp* out) {
  auto e = models::DecodeExecutionMembers(members);
  if (!e) return e.error();
  out->execution = std::move(*e);
  return Error();
}

// Returns the execution's expand list, the same one ExecutionAck returns, so a claim answer and a
// mark answer are scanned alike.
std::span<const std::string_view> JsonExpand(const ExecutionResp*) {
  return models::kExecutionExpand;
}

// The answer to a mark: an execution that is checked as strictly as a claimed
// one, then dropped. Its raw members (the response again, possibly large) are
// valid once scanned, so they are not copied out.
struct ExecutionAck {};

Error FromJson(std::string_view json, ExecutionAck*) {
  auto e = models::DecodeExecution(json);
  return e ? Error() : e.error();
}

Error FromJsonMembers(const std::vector<RawMember>& members, ExecutionAck*) {
  auto e = models::DecodeExecutionMembers(members, models::RawMembers::kSkip);
  return e ? Error() : e.error();
}

std::span<const std::string_view> JsonExpand(const ExecutionAck*) {
  return models::kExecutionExpand;
}

struct ExchangeTokenResp {
  std::string token;
  models::Time expires_at;
};

// Maps the JSON keys token and expires_at to their members for the codec's DecodeFields.
constexpr models::codec::Field<ExchangeTokenResp> kExchangeTokenFields[] = {
    models::codec::Member<&ExchangeTokenResp::token>("token"),
    models::codec::Member<&ExchangeTokenResp::expires_at>("expires_at"),
};

Error FromJson(std::string_view json, ExchangeTokenResp* out) {
  // A literal null answer succeeds and leaves out untouched, so the token stays as it was.
  if (TrimSpace(json) == "null") return Error();
  // The members are scanned first so that the two string members can be checked before the codec
  // sees them.
  auto members = ScanObject(json);
  if (!members) return members.error();
  for (const auto& m : *members) {
    // The codec would name the member and quote nothing; the offset says
    // where without the text, which is a secret.
    if ((m.key == "token" || m.key == "expires_at") && m.value.starts_with('"') &&
        !JsonLeavesWellFormed(m.value)) {
      // The offset is the value's byte position in the answer, taken from the pointers, since each
      // scanned value is a view into json.
      return Error::New(
          fmt::format("the string at offset {} is not valid UTF-8", m.value.data() - json.data()));
    }
  }
  return models::codec::DecodeFields<ExchangeTokenResp>(kExchangeTokenFields, *members, out);
}

std::string BasicCredentials(const std::string& api_token) {
  // Both forms are this process's credentials: an answer that echoes
  // either is redacted.
  HoldSecret(api_token);
  // The token is the password of the Basic credentials, with the fixed user __token__; both the
  // raw and the encoded form are registered before the header is returned.
  std::string encoded = EncodeBase64("__token__:" + api_token);
  HoldSecret(encoded);
  return "Basic " + encoded;
}

// The "id" string of an answer that did not decode as an execution, when
// the answer is an object that has one; empty otherwise.
std::string ReadableId(const std::string& body) {
  // Any scan failure gives an empty id, so the plain decode error is returned.
  auto scanned = ScanObject(body, ScanOptions{.first_value = true, .expand = {}});
  if (!scanned) return "";
  for (const auto& m : scanned->members) {
    if (m.key != "id") continue;
    std::string id;
    // A non-string id makes DecodeString fail and gives an empty id; the first id member decides.
    return models::codec::DecodeString(m, &id) ? "" : id;
  }
  return "";
}

// 200 decodes an execution, 204 is "nothing claimed", anything else fails.
Result<models::Execution> ClaimHandler(const Response& resp) {
  // 204 returns a default-constructed Execution as the nothing-claimed result.
  if (resp.status_code == 204) return models::Execution{};
  if (resp.status_code != 200) return Fail(httputils::ErrorFromResponse(resp));
  auto e = httputils::DecodeFirstJsonValue<ExecutionResp>(resp);
  if (!e) {
    // The id is read only when the body arrived without a body_error.
    std::string id = resp.body_error ? "" : ReadableId(resp.body);
    if (id.empty()) return Fail(e.error());
    // Keeps the decode message, but types the error as UndecodedClaim carrying the id, with the
    // decode error as its cause.
    return Fail(Error::Typed(e.error().Message(), UndecodedClaim(std::move(id)), {e.error()}));
  }
  return std::move(e->execution);
}

Result<bool> WaitHandler(const Response& resp) {
  // 200 means work is waiting (true) and 204 means none (false); every other status fails.
  if (resp.status_code == 200) return true;
  if (resp.status_code == 204) return false;
  return Fail(httputils::ErrorFromResponse(resp));
}

Result<ExchangeTokenResp> TokenHandler(const Response& resp) {
  if (resp.status_code != 200) return Fail(httputils::ErrorFromResponse(resp));
  return httputils::DecodeFirstJsonValue<ExchangeTokenResp>(resp);
}

// Inherits ApiClient privately for Require, Logger, Http, Url and the classifiers; only the
// AgentGatewayClient interface is public.
class HttpAgentGatewayClient : public AgentGatewayClient, apiclient::ApiClient {
 public:
  using ApiClient::ApiClient;

  Result<models::Execution> ClaimNext(const Context& ctx, const std::string& runner_id) override {
    // Require turns an empty argument into an error carrying the given message before anything is
    // sent.
    if (Error e = Require({{runner_id, "runner id required"}})) return Fail(e);
    auto body = ToJson(ClaimNextReq{runner_id});
    if (!body) return Fail(Wrap("failed to marshal request body", body.error()));
    Logger().Debug("claiming next execution", {{"runner_id", runner_id}});
    return Classify(ctx, httputils::Post<models::Execution>(
                             Http(), ctx,
                             {.url = Url("agent", "executions", "claim-next"),
                              .headers = {{"Content-Type", {"application/json"}}},
                              .body = std::move(*body)},
                             ClaimHandler));
  }

  Result<GatewayToken> ExchangeApiToken(const Context& ctx, const std::string& api_token) override {
    if (Error e = Require({{api_token, "api token required"}})) return Fail(e);
    // The debug record carries no fields, so the token is not logged.
    Logger().Debug("exchanging api token");
    // The request has no body, only the Basic Authorization header built from the token.
    auto got = Classify(ctx, httputils::Post<ExchangeTokenResp>(
                                 Http(), ctx,
                                 {.url = Url("token"),
                                  .headers = {{"Authorization", {BasicCredentials(api_token)}}}},
                                 TokenHandler));
    if (!got) return Fail(got.error());
    // A null answer gives an empty token and a default expiry here.
    return GatewayToken{std::move(got->token), got->expires_at};
  }

  Error MarkFailed(const Context& ctx, const std::string& execution_id,
                   const std::string& message) override {
    if (Error e = Require({{execution_id, "execution id required"}})) return e;
    Logger().Debug("marking execution failed", {{"execution_id", execution_id}});
    // The expected status of 200 takes the place of a handler: any other status fails, and a 200
    // answer is decoded as ExecutionAck only to check it.
    return ClassifyError(
        ctx, httputils::PostJson<ExecutionAck>(
                 Http(), ctx,
                 {.url = Url("agent", "executions", execution_id, "failed"), .expected = 200},
                 MarkFailedReq{message}));
  }

  Error MarkSucceeded(const Context& ctx, const std::string& execution_id,
                      const RawJson& response) override {
    if (Error e = Require({{execution_id, "execution id required"}})) return e;
    Logger().Debug("marking execution succeeded", {{"execution_id", execution_id}});
    return ClassifyError(
        ctx, httputils::PostJson<ExecutionAck>(
                 Http(), ctx,
                 {.url = Url("agent", "executions", execution_id, "succeeded"), .expected = 200},
                 MarkSucceededReq{response}));
  }

  Result<bool> WaitForWork(const Context& ctx, const std::string& runner_id) override {
    if (Error e = Require({{runner_id, "runner id required"}})) return Fail(e);
    Logger().Debug("waiting for work", {{"runner_id", runner_id}});
    // The runner id is a path segment of the GET request, and WaitHandler maps the status to the
    // result.
    return Classify(ctx,
                    httputils::Get<bool>(Http(), ctx, {.url = Url("agent", "connect", runner_id)},
                                         WaitHandler));
  }
};

}  // namespace

Result<std::shared_ptr<AgentGatewayClient>> NewAgentGatewayClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  // The first argument is the message returned for an empty base_url.
  return apiclient::NewApiClient<HttpAgentGatewayClient, AgentGatewayClient>(
      "agent gateway url required", base_url, client, logger);
}

}  // namespace zelto::servicemanager
