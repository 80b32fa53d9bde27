// The documentation page the agent serves for its service.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace zelto::agent {

// The ReDoc bundle the page loads: a pinned version with its integrity hash.
inline constexpr std::string_view kRedocUrl =
    "https://cdn.jsdelivr.net/npm/redoc@2.5.4/bundles/redoc.standalone.js";
inline constexpr std::string_view kRedocIntegrity =
    "sha384-w447zOpYfw/1Tv/5AK9NfHTlQIqE3RVR6KY62jCyy9zNDgO64cMwGGP1Fj0zJVf5";

// The page's HTML template with the placeholders __SERVICE__ and __OPENAPI_DOCUMENT__.
// ReDoc starts with sanitize on: the document's markdown may carry raw HTML,
// which ReDoc would otherwise insert as it is, event handlers and all, into the
// viewer's page; sanitized, the markdown still renders and the HTML cannot run.
// When the bundle does not load (offline, blocked, refused by its integrity
// check), the page says so and links the raw OpenAPI document instead of
// staying blank.
const std::string& DocsTemplate();

// The page for service_name around the OpenAPI document openapi. The name is HTML-escaped; the
// document is inserted as compact JSON whose strings have <, >, &, U+2028
// and U+2029 escaped, so nothing in it can end the script element. Both
// placeholders are replaced at their places in the template, so text in the
// name cannot move where the document goes.
std::string RenderDocsPage(std::string_view service_name, const RawJson& openapi);

}  // namespace zelto::agent
