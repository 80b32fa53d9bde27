#include "sdk/servicemanager/controlplane.h"

#include "sdk/apiclient/api_client.h"
#include "sdk/httputils/json_requests.h"

namespace zelto::servicemanager {

namespace {

// The control plane's answer: one runner.
struct RunnerResp {
  models::Runner runner;
};

Error FromJson(std::string_view json, RunnerResp* out) {
  auto r = models::DecodeRunner(json);
  if (!r) return r.error();
  out->runner = std::move(*r);
  return Error();
}

struct CreateRunnerReq {
  std::string name;
  std::string description;  // left out when empty
  bool enabled = false;     // always written
};

Result<std::string> ToJson(const CreateRunnerReq& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(r.name);
  if (!r.description.empty()) w.Key("description").String(r.description);
  w.Key("enabled").Boolean(r.enabled);
  w.EndObject();
  return w.Take();
}

struct RunnerServiceReq {
  std::string service_id;
  std::string namespace_name;
  std::string service_name;
};

Result<std::string> ToJson(const RunnerServiceReq& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("service_id").String(r.service_id);
  w.Key("namespace").String(r.namespace_name);
  w.Key("service_name").String(r.service_name);
  w.EndObject();
  return w.Take();
}

class HttpControlPlaneClient : public ControlPlaneClient, apiclient::ApiClient {
 public:
  using ApiClient::ApiClient;

  Error AddServiceToRunner(const Context& ctx, const std::string& service_id, const std::string& ns,
                           const std::string& service_name, const std::string& runner_id) override {
    if (Error e = Require({{service_id, "service id required"},
                           {ns, "namespace required"},
                           {service_name, "service name required"},
                           {runner_id, "runner id required"}})) {
      return e;
    }
    // The answer is the runner; it is checked as one and dropped.
    auto got = httputils::PostJson<RunnerResp>(
        Http(), ctx, {.url = Url("runners", runner_id, "services"), .expected = 200},
        RunnerServiceReq{service_id, ns, service_name});
    return ClassifyError(ctx, got);
  }

  Result<models::Runner> CreateRunner(const Context& ctx, const std::string& name,
                                      const std::string& description, bool enabled) override {
    if (Error e = Require({{name, "runner name required"}})) return Fail(e);
    auto got = Classify(
        ctx, httputils::PostJson<RunnerResp>(Http(), ctx, {.url = Url("runners"), .expected = 201},
                                             CreateRunnerReq{name, description, enabled}));
    if (!got) return Fail(got.error());
    return std::move(got->runner);
  }

  Result<models::Runner> GetRunner(const Context& ctx, const std::string& runner_id) override {
    if (Error e = Require({{runner_id, "runner id required"}})) return Fail(e);
    Logger().Debug("getting runner", {{"runner_id", runner_id}});
    auto got = Classify(ctx, httputils::GetJson<RunnerResp>(
                                 Http(), ctx, {.url = Url("runners", runner_id), .expected = 200}));
    if (!got) return Fail(got.error());
    return std::move(got->runner);
  }
};

}  // namespace

Result<std::shared_ptr<ControlPlaneClient>> NewControlPlaneClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  return apiclient::NewApiClient<HttpControlPlaneClient, ControlPlaneClient>(
      "control plane url required", base_url, client, logger);
}

}  // namespace zelto::servicemanager
