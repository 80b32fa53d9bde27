/*
 * Helpers the platform's HTTP roles share: JSON answers with a chosen status, error and message
 * bodies built with JsonWriter, the request path split into separately unescaped segments, the
 * token from a bearer Authorization header, and one handler registered for six HTTP methods at
 * once.
 */
#include "http_answers.h"

#include "base/json.h"
#include "sdk/httputils/url.h"

namespace zelto::devplatform {

void SendJson(httplib::Response& r, int status, const std::string& body) {
  r.status = status;
  r.set_content(body, "application/json");
}

void SendError(httplib::Response& r, int status, const std::string& message) {
  JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  SendJson(r, status, w.Str());
}

void SendMessage(httplib::Response& r, int status, const std::string& message) {
  JsonWriter w;
  w.BeginObject().Key("message").String(message).EndObject();
  SendJson(r, status, w.Str());
}

std::optional<std::vector<std::string>> PathSegments(const httplib::Request& q) {
  std::string_view path = q.target;
  if (size_t mark = path.find('?'); mark != std::string_view::npos) path = path.substr(0, mark);
  std::vector<std::string> out;
  while (!path.empty()) {
    // Each pass begins at a slash, so "/a/b" yields "a" then "b", "/a/" yields "a" and a final
    // empty segment, and an empty path yields no segments at all.
    path.remove_prefix(1);  // the "/" before each segment
    size_t slash = path.find('/');
    auto seg = httputils::Unescape(path.substr(0, slash), httputils::Encoding::kPathSegment);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

std::string BearerToken(const httplib::Request& q) {
  std::string auth = q.get_header_value("Authorization");
  // 7 is the length of "Bearer "; the scheme test is case-sensitive, so "bearer abc" yields "".
  return auth.starts_with("Bearer ") ? auth.substr(7) : "";
}

void AnyMethod(httplib::Server& s, const std::string& pattern, const Handler& h) {
  s.Get(pattern, h).Post(pattern, h).Put(pattern, h);
  s.Patch(pattern, h).Delete(pattern, h).Options(pattern, h);
}

}  // namespace zelto::devplatform
