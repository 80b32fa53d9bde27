// Answers and request parts shared by the platform's roles.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelto::devplatform {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

void SendJson(httplib::Response& r, int status, const std::string& body);
// {"error": message}: the gateway's and the invoke endpoint's error body.
void SendError(httplib::Response& r, int status, const std::string& message);
// {"message": message}: the platform API's and the control plane's.
void SendMessage(httplib::Response& r, int status, const std::string& message);

// The segments of the request's path as sent, each unescaped on its own, so
// an escaped "/" stays inside its segment; nullopt for a bad escape.
std::optional<std::vector<std::string>> PathSegments(const httplib::Request& q);

// The token of an "Authorization: Bearer <token>" header, or "".
std::string BearerToken(const httplib::Request& q);

// Registers h for every method the platform serves on pattern.
void AnyMethod(httplib::Server& s, const std::string& pattern, const Handler& h);

}  // namespace zelto::devplatform
