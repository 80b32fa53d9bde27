#include "sdk/servicemanager/controlplane.h"

#include "sdk/constants/errors.h"
#include "sdk/httputils/json.h"
#include "sdk/httputils/url.h"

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

class controlPlaneClient : public ControlPlaneClient {
 public:
  controlPlaneClient(std::string base_url, httputils::HttpClient client, log::Logger logger)
      : baseURL_(std::move(base_url)), httpClient_(std::move(client)), logger_(std::move(logger)) {}

  Error AddServiceToRunner(const Context& ctx, const std::string& serviceID, const std::string& ns,
                           const std::string& serviceName, const std::string& runnerID) override {
    if (serviceID.empty()) return Required("service id required");
    if (ns.empty()) return Required("namespace required");
    if (serviceName.empty()) return Required("service name required");
    if (runnerID.empty()) return Required("runner id required");
    std::string url = httputils::JoinURL(baseURL_, "runners", runnerID, "services");
    // The answer is the runner; it is checked as one and dropped.
    auto got = httputils::PostJSON<RunnerResp>(httpClient_, ctx, {.url = url, .expected = 200},
                                               runnerServiceReq{serviceID, ns, serviceName});
    return got ? Error() : Handle(ctx, got.error());
  }

  Result<models::Runner> CreateRunner(const Context& ctx, const std::string& name,
                                      const std::string& description, bool enabled) override {
    if (name.empty()) return Fail(Required("runner name required"));
    std::string url = httputils::JoinURL(baseURL_, "runners");
    auto got = httputils::PostJSON<RunnerResp>(httpClient_, ctx, {.url = url, .expected = 201},
                                               createRunnerReq{name, description, enabled});
    if (!got) return Fail(Handle(ctx, got.error()));
    return std::move(got->Runner);
  }

  Result<models::Runner> GetRunner(const Context& ctx, const std::string& runnerID) override {
    if (runnerID.empty()) return Fail(Required("runner id required"));
    std::string url = httputils::JoinURL(baseURL_, "runners", runnerID);
    logger_.Debug("getting runner", {{"runner_id", runnerID}});
    auto got = httputils::GetJSON<RunnerResp>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(Handle(ctx, got.error()));
    return std::move(got->Runner);
  }

 private:
  Error Required(std::string_view what) const { return constants::MissingArgument(logger_, what); }
  Error Handle(const Context& ctx, const Error& err) const {
    return constants::HandleHTTPError(ctx, logger_, err);
  }

  std::string baseURL_;
  httputils::HttpClient httpClient_;
  log::Logger logger_;
};

}  // namespace

Result<std::shared_ptr<ControlPlaneClient>> NewControlPlaneClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  if (base_url.empty()) return Fail(Error::New("control plane url required"));
  if (!client) return Fail(Error::New("http client required"));
  return std::make_shared<controlPlaneClient>(base_url, *client,
                                              log::InitLogger(logger, "sdk", "zelto-sdk"));
}

}  // namespace zelto::servicemanager
