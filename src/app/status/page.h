// The live page of a running agent's executions, served whole at / of the
// status address: nothing is loaded from elsewhere. Its one inline script
// polls /executions.json and inserts everything it shows as text.
#pragma once

#include <string>
#include <string_view>

namespace zelto::status {

extern const std::string_view kPage;
// The inline script alone (kPage holds it between its script tags).
extern const std::string_view kPageScript;
// The page's Content-Security-Policy: nothing from outside, and only the
// inline script whose SHA-256 it names.
std::string PageSecurityPolicy();
// The base64 SHA-256 of kPageScript, as the policy names it (a test checks
// it against the script).
extern const std::string_view kPageScriptHash;

}  // namespace zelto::status
