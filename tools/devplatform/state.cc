/*
 * Keeps the platform's records in vectors searched linearly, and stores them with the two signing
 * keys as one JSON file. The constructor draws fresh keys and calls Preconfigure. Open then
 * replaces keys and records with the file's when one exists, calls Preconfigure again for whatever
 * the options require and is missing, and rewrites the file through Save, which replaces it whole
 * via ReplaceFile. Without a state file, Open and Save do nothing and all records live only in
 * memory.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "wire.h"

namespace zelto::devplatform {

namespace {

using nlohmann::json;

// The name of the API token that the --api-token flag stands for.
constexpr const char* kPreconfiguredToken = "preconfigured";

// An empty text means the token never expires (max). Text that fails to parse yields min, so
// FindApiTokenBySecret, which needs expires_at > now, never accepts that token.
Clock::time_point ExpiryOf(const std::string& expires) {
  if (expires.empty()) return Clock::time_point::max();
  auto t = models::Time::Parse(expires);
  return t ? t->TimePoint() : Clock::time_point::min();
}

// Replaces path with data: a new file (0600, created exclusively beside it)
// renamed over it, so a reader sees the old records or the new ones.
Error ReplaceFile(const std::string& path, const std::string& data) {
  // The random suffix gives a fresh name each time; O_EXCL makes open fail rather than reuse an
  // existing file, and O_NOFOLLOW refuses a symlink at that name.
  std::string tmp = path + ".tmp-" + RandomToken(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::New("create " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done until all are written,
  // retrying a call interrupted by a signal.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  // After a short write, err is the errno of the failed write.
  int err = done == data.size() ? 0 : errno;
  // fsync comes before rename, so the name never points at data that are not yet on disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the file at path stays as it was.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error::New("write " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

State::State(const Options& o)
    : opt(o), idp_signer(RandomBytes(32)), gateway_signer(RandomBytes(32)) {
  Preconfigure();
}

User* State::FindUser(const std::string& name) {
  for (auto& u : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

User& State::EnsureUser(const std::string& name) {
  if (User* u = FindUser(name)) return *u;
  users.push_back(User{NewId(), name, name + "@example.com"});
  return users.back();
}

NamespaceRec* State::FindNamespace(const std::string& name) {
  for (auto& n : namespaces) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

ServiceRec* State::FindService(const std::string& id) {
  for (auto& s : services) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

ServiceRec* State::FindService(const std::string& ns, const std::string& name) {
  for (auto& s : services) {
    if (s.ns == ns && s.name == name) return &s;
  }
  return nullptr;
}

RunnerRec* State::FindRunner(const std::string& id) {
  for (auto& r : runners) {
    if (r.runner.id == id) return &r;
  }
  return nullptr;
}

ApiTokenRec* State::FindApiToken(const std::string& service_id, const std::string& name) {
  for (auto& t : api_tokens) {
    if (t.service_id == service_id && t.name == name) return &t;
  }
  return nullptr;
}

ApiTokenRec* State::FindApiTokenBySecret(const std::string& secret, Clock::time_point now) {
  if (secret.empty()) return nullptr;
  // Only digests are stored, so the secret is hashed and compared by digest; the first unexpired
  // match is returned, and an empty secret never matches.
  std::string digest = Sha256Hex(secret);
  for (auto& t : api_tokens) {
    if (t.digest == digest && t.expires_at > now) return &t;
  }
  return nullptr;
}

bool State::Owns(const std::string& user, const ServiceRec& s) {
  // A service whose namespace record is missing belongs to nobody.
  NamespaceRec* n = FindNamespace(s.ns);
  return n != nullptr && n->owner == user;
}

void State::Preconfigure() {
  // Each step adds a record only when it is absent, so calling this again after Open keeps the
  // records read from the file.
  EnsureUser(opt.user);
  if (!FindNamespace(opt.ns)) namespaces.push_back({NewId(), opt.ns, opt.user});
  if (!FindService(opt.service_id)) {
    services.push_back({opt.service_id, opt.ns, opt.service_name, ""});
  }
  // Looked up again after the push. A service loaded from the file may carry a namespace or name
  // other than the options.
  const ServiceRec& svc = *FindService(opt.service_id);
  if (!FindRunner(opt.runner_id)) {
    models::Runner r;
    r.id = opt.runner_id;
    r.name = opt.runner_id;
    r.type = models::kRunnerTypeAgent;
    // The runner serves the service by ID and full name; with the default "dev" and "service" the
    // full name is "dev-service".
    r.services = std::vector<models::Service>{{svc.id, svc.FullName()}};
    r.enabled = true;
    r.created_by = opt.user;
    r.created_at = r.updated_at = models::Time::FromTimePoint(Clock::now());
    runners.push_back({r});
  }
  // The flag's token replaces whatever an earlier run configured.
  ApiTokenRec* t = FindApiToken(svc.id, kPreconfiguredToken);
  if (!t) {
    api_tokens.push_back({svc.id, kPreconfiguredToken, "", {}, "", Clock::time_point::max(), ""});
    t = &api_tokens.back();
  }
  // The digest is set from the flag on every call, also over a token loaded from the file.
  t->digest = Sha256Hex(opt.api_token);
}

Error State::Open() {
  if (opt.state_file.empty()) return {};
  std::ifstream in(opt.state_file, std::ios::binary);
  // A missing file (ENOENT) is not an error: the Save below creates it from the in-memory state.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto fail = [&](const std::string& why) {
      return Error::New("read state file " + opt.state_file + ": " + why);
    };
    json j = json::parse(text.str(), nullptr, false);
    // Parsed without exceptions; anything but a JSON object fails here.
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    // A missing field or a wrong type throws json::exception, which the catch below turns into an
    // error.
    try {
      auto idp = DecodeBase64Url(j.at("keys").at("idp").get<std::string>());
      auto gw = DecodeBase64Url(j.at("keys").at("gateway").get<std::string>());
      // Keys shorter than the 32 bytes the constructor draws are rejected.
      if (!idp || !gw || idp->size() < 32 || gw->size() < 32) return fail("bad keys");
      idp_signer = Signer(*idp);
      gateway_signer = Signer(*gw);
      users.clear();
      for (const auto& u : j.at("users")) {
        users.push_back({u.at("id"), u.at("name"), u.at("email")});
      }
      namespaces.clear();
      for (const auto& n : j.at("namespaces")) {
        namespaces.push_back({n.at("id"), n.at("name"), n.at("owner")});
      }
      services.clear();
      for (const auto& s : j.at("services")) {
        services.push_back({s.at("id"), s.at("namespace"), s.at("name"), s.at("base_url")});
      }
      runners.clear();
      for (const auto& r : j.at("runners")) {
        auto runner = RunnerFromJson(r);
        if (!runner) return fail("runner: " + runner.error().Message());
        runners.push_back({*runner});
      }
      api_tokens.clear();
      for (const auto& t : j.at("api_tokens")) {
        // expires_at is not stored in the file; ExpiryOf derives it from the text as written.
        std::string expires = t.at("expires");
        api_tokens.push_back({t.at("service_id"), t.at("name"), t.at("digest"),
                              t.at("allowed_endpoints"), expires, ExpiryOf(expires),
                              t.at("last_used")});
      }
    } catch (const json::exception& e) {
      return fail(e.what());
    }
    // Restores what the options require and resets the flag token's digest after the file's
    // records replaced them.
    Preconfigure();
  } else if (errno != ENOENT) {
    return Error::New("read state file " + opt.state_file + ": " + std::strerror(errno));
  }
  return Save();
}

Error State::Save() {
  if (opt.state_file.empty()) return {};
  json j = json::object();
  j["version"] = 1;
  j["keys"] = {{"idp", EncodeBase64Url(idp_signer.Key())},
               {"gateway", EncodeBase64Url(gateway_signer.Key())}};
  j["users"] = json::array();
  for (const auto& u : users)
    j["users"].push_back({{"id", u.id}, {"name", u.name}, {"email", u.email}});
  j["namespaces"] = json::array();
  for (const auto& n : namespaces) {
    j["namespaces"].push_back({{"id", n.id}, {"name", n.name}, {"owner", n.owner}});
  }
  j["services"] = json::array();
  for (const auto& s : services) {
    j["services"].push_back(
        {{"id", s.id}, {"namespace", s.ns}, {"name", s.name}, {"base_url", s.base_url}});
  }
  j["runners"] = json::array();
  // Runners go through RunnerText and are parsed back, so the file holds the same runner JSON that
  // RunnerFromJson reads in Open.
  for (const auto& r : runners) j["runners"].push_back(json::parse(RunnerText(r.runner)));
  j["api_tokens"] = json::array();
  // Tokens are written with their digest only, and expires as the creator wrote it.
  for (const auto& t : api_tokens) {
    j["api_tokens"].push_back({{"service_id", t.service_id},
                               {"name", t.name},
                               {"digest", t.digest},
                               {"allowed_endpoints", t.allowed_endpoints},
                               {"expires", t.expires},
                               {"last_used", t.last_used}});
  }
  // The file holds the signing keys: owner-only, replaced whole.
  return ReplaceFile(opt.state_file, j.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace zelto::devplatform
