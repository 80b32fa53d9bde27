/*
 * Serves the platform API's routes over the shared State. Route binds each path to a member, and
 * every route but /auth first passes through AsUser, which logs the request, turns the bearer
 * token into a user name through the identity provider and only then calls the member. Each member
 * splits the path and takes st_.mu for the whole lookup and change, so a check and the change it
 * guards cannot interleave with another request. After any change of a record it calls Save while
 * still holding the lock. Access rests on namespace ownership: a user reaches a service only
 * through State::Owns.
 */
#include "platform_api.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http_answers.h"
#include "sdk/httputils/url.h"

namespace zelto::devplatform {

namespace {

// 1 to 63 lower-case letters, digits and hyphens, starting with a letter or
// digit: a namespace name is part of every full service name.
bool ValidNamespaceName(const std::string& n) {
  // The loop already rejects everything but lower-case letters, digits and hyphens, so the first
  // character only needs the hyphen check: "my-ns" passes, while "-x" and "My" fail.
  if (n.empty() || n.size() > 63 || n[0] == '-') return false;
  for (char c : n) {
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// 1 to 63 letters, digits, hyphens and underscores, starting with a letter
// or digit.
bool ValidServiceName(const std::string& n) {
  // std::isalnum gets the char as unsigned char because a negative char value is undefined for it;
  // the first character may be neither a hyphen nor an underscore.
  if (n.empty() || n.size() > 63 || n[0] == '-' || n[0] == '_') return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The permission is always "owner", since a user only ever reaches services in their own
// namespaces; baseUrl is left out when empty.
void WriteService(JsonWriter& w, const ServiceRec& s) {
  w.BeginObject().Key("id").String(s.id).Key("name").String(s.name);
  w.Key("permission").String("owner");
  if (!s.base_url.empty()) w.Key("baseUrl").String(s.base_url);
  w.EndObject();
}

void WriteNamespace(JsonWriter& w, const NamespaceRec& n) {
  w.BeginObject().Key("id").String(n.id).Key("name").String(n.name);
  w.Key("permission").String("owner").EndObject();
}

void WriteStrings(JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

httplib::Server::Handler AsUser(State& st, IdentityProvider& idp, UserHandler h) {
  return [&st, &idp, h = std::move(h)](const httplib::Request& q, httplib::Response& r) {
    // The record is appended with status 0 before authentication, so a request shows in the log
    // while it is still unanswered. Its index is kept rather than a reference because other
    // requests may push meanwhile and reallocate the vector.
    size_t index = 0;
    {
      std::lock_guard lock(st.mu);
      index = st.platform_requests.size();
      st.platform_requests.push_back({q.method, q.target, q.body, 0});
    }
    // The lock is not held while h runs: the members lock st.mu themselves, and std::mutex is not
    // recursive.
    if (auto user = idp.Authenticate(BearerToken(q))) {
      h(q, r, *user);
    } else {
      SendMessage(r, 401, "Unauthorized");
    }
    std::lock_guard lock(st.mu);
    // The status is read from r after the handler has answered, including the 401 above.
    st.platform_requests[index].status = r.status;
  };
}

void PlatformApi::Route(httplib::Server& s) {
  s.Get("/auth", [this](const auto&, auto& r) { Auth(r); });
  // Adapts a member pointer taking (request, response, user) to a UserHandler wrapped by AsUser.
  auto as_user = [this](auto method) {
    return AsUser(st_, idp_, [this, method](const auto& q, auto& r, const std::string& user) {
      (this->*method)(q, r, user);
    });
  };
  // GetUser takes no request, so it is wrapped directly instead of through as_user.
  s.Get("/user", AsUser(st_, idp_, [this](const auto&, auto& r, const std::string& user) {
          GetUser(r, user);
        }));
  s.Get(R"(/permissions/resources(/.*)?)", as_user(&PlatformApi::Resources));
  s.Post(R"(/service/reserve/.*)", as_user(&PlatformApi::Reserve));
  s.Post(R"(/service/register/.*)", as_user(&PlatformApi::Register));
  s.Get(R"(/service/details/.*)", as_user(&PlatformApi::Details));
  // One handler serves all three methods; ApiTokens branches on q.method.
  auto tokens = as_user(&PlatformApi::ApiTokens);
  s.Get(R"(/v2/auth/apitoken/.*)", tokens);
  s.Post(R"(/v2/auth/apitoken/.*)", tokens);
  s.Delete(R"(/v2/auth/apitoken/.*)", tokens);
}

// Not wrapped in AsUser: the browser needs these settings before it has any token.
void PlatformApi::Auth(httplib::Response& r) {
  JsonWriter w;
  w.BeginObject()
      .Key("region")
      .String(st_.opt.region)
      .Key("userPoolId")
      .String(st_.opt.user_pool_id)
      .Key("userPoolWebClientId")
      .String(st_.opt.client_id)
      .EndObject();
  SendJson(r, 200, w.Str());
}

void PlatformApi::GetUser(httplib::Response& r, const std::string& user) {
  std::lock_guard lock(st_.mu);
  const User* u = st_.FindUser(user);
  // A valid token whose user has no record still gets 404.
  if (!u) return SendMessage(r, 404, "user not found");
  JsonWriter w;
  w.BeginObject().Key("id").String(u->id).Key("name").String(u->name);
  w.Key("email").String(u->email).EndObject();
  SendJson(r, 200, w.Str());
}

void PlatformApi::Resources(const httplib::Request& q, httplib::Response& r,
                            const std::string& user) {
  auto seg = PathSegments(q);
  // With "permissions" and "resources" as the first two segments, three segments ask for a list
  // and four for one item: /permissions/resources/Service/abc gives kind "Service" and ID "abc".
  if (!seg || seg->size() < 3 || seg->size() > 4) return SendMessage(r, 404, "not found");
  const std::string& kind = (*seg)[2];
  std::lock_guard lock(st_.mu);
  JsonWriter w;
  if (kind == "Namespace" && seg->size() == 3) {
    w.BeginArray();
    for (const auto& n : st_.namespaces) {
      if (n.owner == user) WriteNamespace(w, n);
    }
    w.EndArray();
  } else if (kind == "Service" && seg->size() == 3) {
    w.BeginArray();
    for (const auto& s : st_.services) {
      if (st_.Owns(user, s)) WriteService(w, s);
    }
    w.EndArray();
  } else if (kind == "Service") {
    const ServiceRec* s = st_.FindService((*seg)[3]);
    // A missing service and one in another user's namespace get the same 404.
    if (!s || !st_.Owns(user, *s)) return SendMessage(r, 404, "service not found");
    WriteService(w, *s);
  } else {
    return SendMessage(r, 404, "not found");
  }
  SendJson(r, 200, w.Str());
}

void PlatformApi::Reserve(const httplib::Request& q, httplib::Response& r,
                          const std::string& user) {
  auto seg = PathSegments(q);
  // /service/reserve/<name> has exactly three segments.
  if (!seg || seg->size() != 3) return SendMessage(r, 404, "not found");
  const std::string& name = (*seg)[2];
  if (!ValidNamespaceName(name)) {
    return SendMessage(r, 400,
                       "invalid namespace name: 1 to 63 lower-case letters, digits and hyphens, "
                       "starting with a letter or digit");
  }
  std::lock_guard lock(st_.mu);
  // Namespace names are unique across all users, so a name reserved by someone else also gets 409.
  if (st_.FindNamespace(name)) return SendMessage(r, 409, "namespace already exists");
  st_.namespaces.push_back({NewId(), name, user});
  if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  JsonWriter w;
  WriteNamespace(w, st_.namespaces.back());
  // back() is the record just pushed, under the same lock.
  SendJson(r, 201, w.Str());
}

void PlatformApi::Register(const httplib::Request& q, httplib::Response& r,
                           const std::string& user) {
  auto seg = PathSegments(q);
  if (!seg || seg->size() != 4) return SendMessage(r, 404, "not found");
  const std::string &ns = (*seg)[2], &name = (*seg)[3];
  if (!ValidServiceName(name)) {
    return SendMessage(r, 400,
                       "invalid service name: 1 to 63 letters, digits, hyphens and underscores, "
                       "starting with a letter or digit");
  }
  std::string base_url;
  // baseUrl comes from the query of the raw target. When it is repeated the last value wins;
  // without it base_url stays empty, and WriteService omits it.
  if (size_t mark = q.target.find('?'); mark != std::string::npos) {
    auto params = httputils::ParseQuery(q.target.substr(mark + 1));
    if (auto it = params.find("baseUrl"); it != params.end()) base_url = it->second.back();
  }
  std::lock_guard lock(st_.mu);
  const NamespaceRec* n = st_.FindNamespace(ns);
  if (!n) return SendMessage(r, 404, "namespace not found");
  // Unlike the service lookups, a foreign namespace gets 403 rather than 404.
  if (n->owner != user) return SendMessage(r, 403, "the namespace belongs to another user");
  // A service is unique by namespace and name; the ID is fresh.
  if (st_.FindService(ns, name)) return SendMessage(r, 409, "service already exists");
  st_.services.push_back({NewId(), ns, name, base_url});
  if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  JsonWriter w;
  WriteService(w, st_.services.back());
  SendJson(r, 201, w.Str());
}

void PlatformApi::Details(const httplib::Request& q, httplib::Response& r,
                          const std::string& user) {
  auto seg = PathSegments(q);
  if (!seg || seg->size() != 4) return SendMessage(r, 404, "not found");
  std::lock_guard lock(st_.mu);
  const ServiceRec* s = st_.FindService((*seg)[2], (*seg)[3]);
  if (!s || !st_.Owns(user, *s)) return SendMessage(r, 404, "service not found");
  JsonWriter w;
  WriteService(w, *s);
  SendJson(r, 200, w.Str());
}

void PlatformApi::ApiTokens(const httplib::Request& q, httplib::Response& r,
                            const std::string& user) {
  auto seg = PathSegments(q);
  // DELETE carries the token name as a fifth segment (v2, auth, apitoken, service ID, name); GET
  // and POST stop at the service ID.
  size_t want = q.method == "DELETE" ? 5 : 4;
  if (!seg || seg->size() != want) return SendMessage(r, 404, "not found");
  std::lock_guard lock(st_.mu);
  const ServiceRec* s = st_.FindService((*seg)[3]);
  if (!s || !st_.Owns(user, *s)) return SendMessage(r, 404, "service not found");
  const std::string service_id = s->id;

  if (q.method == "GET") {
    JsonWriter w;
    w.BeginArray();
    // Lists only this service's tokens and never their digests; expires and lastUsed appear only
    // when set.
    for (const auto& t : st_.api_tokens) {
      if (t.service_id != service_id) continue;
      w.BeginObject().Key("name").String(t.name).Key("allowedEndpoints");
      WriteStrings(w, t.allowed_endpoints);
      if (!t.expires.empty()) w.Key("expires").String(t.expires);
      if (!t.last_used.empty()) w.Key("lastUsed").String(t.last_used);
      w.EndObject();
    }
    w.EndArray();
    return SendJson(r, 200, w.Str());
  }

  if (q.method == "DELETE") {
    const std::string& name = (*seg)[4];
    // erase_if returns how many it removed; zero means the service has no token of that name.
    auto n = std::erase_if(st_.api_tokens, [&](const ApiTokenRec& t) {
      return t.service_id == service_id && t.name == name;
    });
    if (n == 0) return SendMessage(r, 404, "api token not found");
    if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
    // 204 with an empty body.
    r.status = 204;
    return;
  }

  // Parsed without exceptions: malformed JSON yields a discarded value, which fails is_object and
  // gets 400.
  auto body = nlohmann::json::parse(q.body, nullptr, false);
  if (!body.is_object()) return SendMessage(r, 400, "the body must be a JSON object");
  auto name = body.find("name");
  auto endpoints = body.find("allowedEndpoints");
  auto expires = body.find("expires");
  if (name == body.end() || !name->is_string() || name->get<std::string>().empty()) {
    return SendMessage(r, 400, "name required");
  }
  std::vector<std::string> allowed;
  // An absent or null allowedEndpoints means an empty list; any non-string element rejects the
  // whole request.
  if (endpoints != body.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return SendMessage(r, 400, "allowedEndpoints must be a list");
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return SendMessage(r, 400, "allowedEndpoints must be a list of strings");
      allowed.push_back(e.get<std::string>());
    }
  }
  // expires is required, must parse, and must lie strictly after now; a time equal to now is
  // refused.
  if (expires == body.end() || !expires->is_string()) {
    return SendMessage(r, 400, "expires must be an RFC 3339 time");
  }
  auto when = models::Time::Parse(expires->get<std::string>());
  if (!when) return SendMessage(r, 400, "expires must be an RFC 3339 time");
  if (when->TimePoint() <= Clock::now()) {
    return SendMessage(r, 400, "expires must lie in the future");
  }
  // Names are unique per service only, so the same name may exist on another service.
  if (st_.FindApiToken(service_id, *name)) return SendMessage(r, 409, "api token already exists");
  // Only the digest of the secret is stored, so this 201 answer is the one place the secret
  // appears; GET never returns it.
  std::string secret = "zat_" + RandomToken();
  st_.api_tokens.push_back(
      {service_id, *name, Sha256Hex(secret), allowed, *expires, when->TimePoint(), ""});
  if (Error e = st_.Save()) return SendMessage(r, 500, e.Message());
  JsonWriter w;
  w.BeginObject().Key("name").String(name->get<std::string>()).Key("token").String(secret);
  w.Key("allowedEndpoints");
  WriteStrings(w, allowed);
  w.Key("expires").String(expires->get<std::string>()).EndObject();
  SendJson(r, 201, w.Str());
}

}  // namespace zelto::devplatform
