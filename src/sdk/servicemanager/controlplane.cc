#include "sdk/servicemanager/controlplane.h"

#include "sdk/constants/api_client.h"
#include "sdk/httputils/json.h"

namespace zelto::servicemanager {

namespace {

// The control plane's answer: one runner.
struct RunnerResp {
  models::Runner Runner;
};

Error FromJSON(std::string_view json, RunnerResp* out) {
  auto r = models::DecodeRunner(json);
  if (!r) return r.error();
  out->Runner = std::move(*r);
  return Error();
}

struct createRunnerReq {
  std::string Name;
  std::string Description;  // left out when empty
  bool Enabled = false;     // always written
};

Result<std::string> ToJSON(const createRunnerReq& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(r.Name);
  if (!r.Description.empty()) w.Key("description").String(r.Description);
  w.Key("enabled").Boolean(r.Enabled);
  w.EndObject();
  return w.Take();
}

struct runnerServiceReq {
  std::string ServiceID;
  std::string Namespace;
  std::string ServiceName;
};

Result<std::string> ToJSON(const runnerServiceReq& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("service_id").String(r.ServiceID);
  w.Key("namespace").String(r.Namespace);
  w.Key("service_name").String(r.ServiceName);
  w.EndObject();
  return w.Take();
}

class HttpControlPlaneClient : public ControlPlaneClient, constants::ApiClient {
 public:
  using ApiClient::ApiClient;

  Error AddServiceToRunner(const Context& ctx, const std::string& serviceID, const std::string& ns,
                           const std::string& serviceName, const std::string& runnerID) override {
    if (Error e = Require({{serviceID, "service id required"},
                           {ns, "namespace required"},
                           {serviceName, "service name required"},
                           {runnerID, "runner id required"}})) {
      return e;
    }
    // The answer is the runner; it is checked as one and dropped.
    auto got =
        httputils::PostJSON<RunnerResp>(Http(), ctx, {.url = Url("runners", runnerID, "services"),
                                                      .expected = 200},
                                        runnerServiceReq{serviceID, ns, serviceName});
    return ClassifyError(ctx, got);
  }

  Result<models::Runner> CreateRunner(const Context& ctx, const std::string& name,
                                      const std::string& description, bool enabled) override {
    if (Error e = Require({{name, "runner name required"}})) return Fail(e);
    auto got = Classify(ctx, httputils::PostJSON<RunnerResp>(
                                 Http(), ctx, {.url = Url("runners"), .expected = 201},
                                 createRunnerReq{name, description, enabled}));
    if (!got) return Fail(got.error());
    return std::move(got->Runner);
  }

  Result<models::Runner> GetRunner(const Context& ctx, const std::string& runnerID) override {
    if (Error e = Require({{runnerID, "runner id required"}})) return Fail(e);
    Logger().Debug("getting runner", {{"runner_id", runnerID}});
    auto got = Classify(ctx, httputils::GetJSON<RunnerResp>(
                                 Http(), ctx, {.url = Url("runners", runnerID), .expected = 200}));
    if (!got) return Fail(got.error());
    return std::move(got->Runner);
  }
};

}  // namespace

Result<std::shared_ptr<ControlPlaneClient>> NewControlPlaneClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  return constants::NewApiClient<HttpControlPlaneClient, ControlPlaneClient>(
      "control plane url required", base_url, client, logger);
}

}  // namespace zelto::servicemanager
