#include "sdk/servicemanager/agentgateway.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sdk/constants/errors.h"
#include "sdk/httputils/json.h"
#include "sdk/httputils/url.h"
#include "sdk/jwkutils/jwt.h"

namespace zelto::servicemanager {

namespace {

using httputils::Header;
using httputils::Response;

struct claimNextReq {
  std::string RunnerID;
};

Result<std::string> ToJSON(const claimNextReq& r) {
  JsonWriter w;
  w.begin_object().key("runner_id").string(r.RunnerID).end_object();
  return w.take();
}

struct markSucceededReq {
  const RawJson& ExecutionResponse;  // the caller's: a large response is not copied
};

Result<std::string> ToJSON(const markSucceededReq& r) {
  JsonWriter w;
  w.begin_object();
  if (!r.ExecutionResponse.empty()) {
    // Written as it is, so it must be one valid JSON value. A value that came
    // through the scanner is; trusted text is checked in place, without a
    // second copy of a large response.
    if (!r.ExecutionResponse.checked()) {
      if (Error e = validate_json(r.ExecutionResponse.text())) return Fail(e);
    }
    w.key("execution_response").raw(r.ExecutionResponse);
  }
  w.end_object();
  return w.take();
}

struct markFailedReq {
  std::string Message;
};

Result<std::string> ToJSON(const markFailedReq& r) {
  JsonWriter w;
  w.begin_object();
  if (!r.Message.empty()) w.key("message").string(r.Message);
  w.end_object();
  return w.take();
}

// The gateway's answer to a claim or a mark.
struct executionResp {
  models::Execution Execution;
};

Error FromJSON(std::string_view json, executionResp* out) {
  auto e = models::DecodeExecution(json);
  if (!e) return e.error();
  out->Execution = std::move(*e);
  return Error();
}

Error FromJSONMembers(const std::vector<RawMember>& members, executionResp* out) {
  auto e = models::DecodeExecutionMembers(members);
  if (!e) return e.error();
  out->Execution = std::move(*e);
  return Error();
}

std::span<const std::string_view> JSONExpand(const executionResp*) {
  return models::kExecutionExpand;
}

// The answer to a mark: an execution that is checked as strictly as a claimed
// one, then dropped. Its raw members (the response again, possibly large) are
// valid once scanned, so they are not copied out.
struct executionAck {};

Error FromJSON(std::string_view json, executionAck*) {
  auto e = models::DecodeExecution(json);
  return e ? Error() : e.error();
}

Error FromJSONMembers(const std::vector<RawMember>& members, executionAck*) {
  auto e = models::DecodeExecutionMembers(members, models::RawMembers::kSkip);
  return e ? Error() : e.error();
}

std::span<const std::string_view> JSONExpand(const executionAck*) {
  return models::kExecutionExpand;
}

struct exchangeTokenResp {
  std::string Token;
  models::Time ExpiresAt;
};

Error FromJSON(std::string_view json, exchangeTokenResp* out) {
  if (trim_space(json) == "null") return Error();
  auto members = scan_object(json);
  if (!members) return members.error();
  for (const auto& m : *members) {
    if (m.key != "token" && m.key != "expires_at") continue;
    // Members are validated JSON already; only their type is checked here.
    // nlohmann still refuses ill-formed UTF-8, and its message would quote
    // the token.
    auto v = nlohmann::json::parse(m.value, nullptr, false);
    if (v.is_discarded()) {
      return Error::New(fmt::format("the string at offset {} is not valid UTF-8",
                                    m.value.data() - json.data()));
    }
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return Error::New(
          fmt::format("cannot decode {} into the string member {}", v.type_name(), quote(m.key)));
    }
    if (m.key == "token") {
      out->Token = v.get<std::string>();
    } else {
      auto t = models::Time::parse(v.get<std::string>());
      if (!t) return wrap(fmt::format("member {}", quote(m.key)), t.error());
      out->ExpiresAt = *t;
    }
  }
  return Error();
}

std::string basic_credentials(const std::string& api_token) {
  return "Basic " + jwkutils::EncodeBase64("__token__:" + api_token);
}

// The "id" string of an answer that did not decode as an execution, when
// the answer is an object that has one; empty otherwise.
std::string readable_id(const std::string& body) {
  auto scanned = scan_object(body, ScanOptions{.first_value = true, .expand = {}});
  if (!scanned) return "";
  for (const auto& m : scanned->members) {
    if (m.key != "id") continue;
    auto v = nlohmann::json::parse(m.value, nullptr, false);
    return v.is_string() ? v.get<std::string>() : "";
  }
  return "";
}

// 200 decodes an execution, 204 is "nothing claimed", anything else fails.
Result<models::Execution> claim_handler(const Response& resp) {
  if (resp.status_code == 204) return models::Execution{};
  if (resp.status_code != 200) return Fail(httputils::ErrorFromResponse(resp));
  auto e = httputils::DecodeFirstJSONValue<executionResp>(resp);
  if (!e) {
    std::string id = resp.body_error ? "" : readable_id(resp.body);
    if (id.empty()) return Fail(e.error());
    return Fail(Error::Typed(e.error().message(), UndecodedClaim(std::move(id)), {e.error()}));
  }
  return std::move(e->Execution);
}

Result<bool> wait_handler(const Response& resp) {
  if (resp.status_code == 200) return true;
  if (resp.status_code == 204) return false;
  return Fail(httputils::ErrorFromResponse(resp));
}

Result<exchangeTokenResp> token_handler(const Response& resp) {
  if (resp.status_code != 200) return Fail(httputils::ErrorFromResponse(resp));
  return httputils::DecodeFirstJSONValue<exchangeTokenResp>(resp);
}

class agentGatewayClient : public AgentGatewayClient {
 public:
  agentGatewayClient(std::string base_url, httputils::HttpClient client, log::Logger logger)
      : baseURL_(std::move(base_url)), httpClient_(std::move(client)), logger_(std::move(logger)) {}

  Result<models::Execution> ClaimNext(const Context& ctx, const std::string& runner_id) override {
    if (runner_id.empty()) return Fail(required("runner id required"));
    auto body = ToJSON(claimNextReq{runner_id});
    if (!body) return Fail(wrap("failed to marshal request body", body.error()));
    std::string url = httputils::JoinURL(baseURL_, "agent", "executions", "claim-next");
    logger_.debug("claiming next execution", {{"runner_id", runner_id}});
    auto got = httputils::PostWithContext<models::Execution>(
        httpClient_, ctx,
        {.url = url, .headers = {{"Content-Type", {"application/json"}}}, .body = std::move(*body)},
        claim_handler);
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

  Result<GatewayToken> ExchangeApiToken(const Context& ctx, const std::string& api_token) override {
    if (api_token.empty()) return Fail(required("api token required"));
    std::string url = httputils::JoinURL(baseURL_, "token");
    logger_.debug("exchanging api token");
    auto got = httputils::PostWithContext<exchangeTokenResp>(
        httpClient_, ctx,
        {.url = url, .headers = {{"Authorization", {basic_credentials(api_token)}}}},
        token_handler);
    if (!got) return Fail(handle(ctx, got.error()));
    return GatewayToken{std::move(got->Token), got->ExpiresAt};
  }

  Error MarkFailed(const Context& ctx, const std::string& execution_id,
                   const std::string& message) override {
    if (execution_id.empty()) return required("execution id required");
    std::string url = httputils::JoinURL(baseURL_, "agent", "executions", execution_id, "failed");
    logger_.debug("marking execution failed", {{"execution_id", execution_id}});
    auto got = httputils::PostJSON<executionAck>(httpClient_, ctx, {.url = url, .expected = 200},
                                                 markFailedReq{message});
    return got ? Error() : handle(ctx, got.error());
  }

  Error MarkSucceeded(const Context& ctx, const std::string& execution_id,
                      const RawJson& response) override {
    if (execution_id.empty()) return required("execution id required");
    std::string url =
        httputils::JoinURL(baseURL_, "agent", "executions", execution_id, "succeeded");
    logger_.debug("marking execution succeeded", {{"execution_id", execution_id}});
    auto got = httputils::PostJSON<executionAck>(httpClient_, ctx, {.url = url, .expected = 200},
                                                 markSucceededReq{response});
    return got ? Error() : handle(ctx, got.error());
  }

  Result<bool> WaitForWork(const Context& ctx, const std::string& runner_id) override {
    if (runner_id.empty()) return Fail(required("runner id required"));
    std::string url = httputils::JoinURL(baseURL_, "agent", "connect", runner_id);
    logger_.debug("waiting for work", {{"runner_id", runner_id}});
    auto got = httputils::GetWithContext<bool>(httpClient_, ctx, {.url = url}, wait_handler);
    if (!got) return Fail(handle(ctx, got.error()));
    return got;
  }

 private:
  Error required(std::string_view what) const {
    return constants::MissingArgument(logger_, what);
  }
  Error handle(const Context& ctx, const Error& err) const {
    return constants::HandleHTTPError(ctx, logger_, err);
  }

  std::string baseURL_;
  httputils::HttpClient httpClient_;
  log::Logger logger_;
};

}  // namespace

Result<std::shared_ptr<AgentGatewayClient>> NewAgentGatewayClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  if (base_url.empty()) return Fail(Error::New("agent gateway url required"));
  if (!client) return Fail(Error::New("http client required"));
  return std::make_shared<agentGatewayClient>(base_url, *client,
                                              log::InitLogger(logger, "sdk", "zelto-sdk"));
}

}  // namespace zelto::servicemanager
