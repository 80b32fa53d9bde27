#include "sdk/jwt/jwt.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace zelto::jwt {

namespace {

const char* kAllowedAlgs[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                              "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

Result<nlohmann::json> DecodeSegment(std::string_view seg, const char* what) {
  auto raw = DecodeBase64Url(seg);
  if (!raw) return Fail(Error::New(std::string("could not base64 decode ") + what));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error::New(std::string(what) + " is not a JSON object"));
  }
  return j;
}

struct Parsed {
  nlohmann::json header;
  nlohmann::json claims;
  std::string claims_text;
};

Result<Parsed> Parse(std::string_view token) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Error::New("token contains an invalid number of segments"));
  }
  auto header = DecodeSegment(token.substr(0, d1), "header");
  if (!header) return Fail(header.error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return Fail(Error::New("token is unverifiable: no \"alg\" in header"));
  }
  bool known = false;
  for (const char* a : kAllowedAlgs) known = known || *alg == a;
  if (!known) return Fail(Error::New("token is unverifiable: signing method is invalid"));
  auto raw = DecodeBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!raw) return Fail(Error::New("could not base64 decode claims"));
  auto claims = nlohmann::json::parse(*raw, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Fail(Error::New("claims is not a JSON object"));
  }
  return Parsed{std::move(*header), std::move(claims), std::move(*raw)};
}

Result<std::optional<std::chrono::system_clock::time_point>> NumericDate(
    const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    return Fail(Error::New(std::string("invalid type for claim ") + name));
  }
  double v = it->get<double>();
  auto secs = static_cast<int64_t>(std::trunc(v));
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

}  // namespace

Result<RegisteredClaims> ParseRegisteredClaims(std::string_view token) {
  auto p = Parse(token);
  if (!p) return Fail(p.error());
  RegisteredClaims rc;
  const auto& c = p->claims;
  for (auto [name, slot] : {std::pair{"exp", &rc.exp}, {"nbf", &rc.nbf}, {"iat", &rc.iat}}) {
    auto v = NumericDate(c, name);
    if (!v) return Fail(v.error());
    *slot = *v;
  }
  for (auto [name, slot] : {std::pair{"iss", &rc.iss}, {"sub", &rc.sub}, {"jti", &rc.jti}}) {
    auto it = c.find(name);
    if (it == c.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Error::New(std::string("invalid type for claim ") + name));
    *slot = it->get<std::string>();
  }
  if (auto it = c.find("aud"); it != c.end() && !it->is_null()) {
    if (it->is_string()) {
      rc.aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Fail(Error::New("invalid type for claim aud"));
        rc.aud.push_back(a.get<std::string>());
      }
    } else {
      return Fail(Error::New("invalid type for claim aud"));
    }
  }
  return rc;
}

Result<std::map<std::string, RawJson>> ParseAllClaims(std::string_view token) {
  auto p = Parse(token);
  if (!p) return Fail(p.error());
  auto members = ScanObject(p->claims_text);
  if (!members) return Fail(members.error());
  std::map<std::string, RawJson> out;
  for (const auto& m : *members) {
    auto raw = RawJson::Parse(m.value);
    if (!raw) return Fail(raw.error());
    out[m.key] = std::move(*raw);
  }
  return out;
}

Result<std::map<std::string, RawJson>> ParseClaimsUnverified(
    std::string_view token, const std::vector<std::string>& names) {
  auto all = ParseAllClaims(token);
  if (!all) return Fail(Error::New("invalid token"));
  std::map<std::string, RawJson> out;
  for (const auto& n : names) {
    auto it = all->find(n);
    if (it == all->end()) {
      return Fail(Error::New("claim " + Quote(n) + " not present"));
    }
    out[n] = it->second;
  }
  return out;
}

}  // namespace zelto::jwt
