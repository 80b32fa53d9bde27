#include "sdk/servicemanager/controlplane.h"

#include "sdk/constants/errors.h"
#include "sdk/httputils/json.h"
#include "sdk/httputils/url.h"

namespace zelto::servicemanager {

namespace {

// The control plane's answer: one runner.
struct runnerResp {
  models::Runner Runner;
};

Error FromJSON(std::string_view json, runnerResp* out) {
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
  w.begin_object();
  w.key("name").string(r.Name);
  if (!r.Description.empty()) w.key("description").string(r.Description);
  w.key("enabled").boolean(r.Enabled);
  w.end_object();
  return w.take();
}

struct runnerServiceReq {
  std::string ServiceID;
  std::string Namespace;
  std::string ServiceName;
};

Result<std::string> ToJSON(const runnerServiceReq& r) {
  JsonWriter w;
  w.begin_object();
  w.key("service_id").string(r.ServiceID);
  w.key("namespace").string(r.Namespace);
  w.key("service_name").string(r.ServiceName);
  w.end_object();
  return w.take();
}

class controlPlaneClient : public ControlPlaneClient {
 public:
  controlPlaneClient(std::string base_url, httputils::HttpClient client, log::Logger logger)
      : baseURL_(std::move(base_url)), httpClient_(std::move(client)), logger_(std::move(logger)) {}

  Error AddServiceToRunner(const Context& ctx, const std::string& serviceID, const std::string& ns,
                           const std::string& serviceName, const std::string& runnerID) override {
    if (serviceID.empty()) return required("service id required");
    if (ns.empty()) return required("namespace required");
    if (serviceName.empty()) return required("service name required");
    if (runnerID.empty()) return required("runner id required");
    std::string url = httputils::JoinURL(baseURL_, "runners", runnerID, "services");
    // The answer is the runner; it is checked as one and dropped.
    auto got = httputils::PostJSON<runnerResp>(httpClient_, ctx, {.url = url, .expected = 200},
                                               runnerServiceReq{serviceID, ns, serviceName});
    return got ? Error() : handle(ctx, got.error());
  }

  Result<models::Runner> CreateRunner(const Context& ctx, const std::string& name,
                                      const std::string& description, bool enabled) override {
    if (name.empty()) return Fail(required("runner name required"));
    std::string url = httputils::JoinURL(baseURL_, "runners");
    auto got = httputils::PostJSON<runnerResp>(httpClient_, ctx, {.url = url, .expected = 201},
                                               createRunnerReq{name, description, enabled});
    if (!got) return Fail(handle(ctx, got.error()));
    return std::move(got->Runner);
  }

  Result<models::Runner> GetRunner(const Context& ctx, const std::string& runnerID) override {
    if (runnerID.empty()) return Fail(required("runner id required"));
    std::string url = httputils::JoinURL(baseURL_, "runners", runnerID);
    logger_.debug("getting runner", {{"runner_id", runnerID}});
    auto got = httputils::GetJSON<runnerResp>(httpClient_, ctx, {.url = url, .expected = 200});
    if (!got) return Fail(handle(ctx, got.error()));
    return std::move(got->Runner);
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

Result<std::shared_ptr<ControlPlaneClient>> NewControlPlaneClient(
    const std::string& base_url, const httputils::HttpClient* client, const log::Logger* logger) {
  if (base_url.empty()) return Fail(Error::New("control plane url required"));
  if (!client) return Fail(Error::New("http client required"));
  return std::make_shared<controlPlaneClient>(base_url, *client,
                                              log::InitLogger(logger, "sdk", "zelto-sdk"));
}

}  // namespace zelto::servicemanager
