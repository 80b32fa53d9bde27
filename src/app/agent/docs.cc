/*
 * Builds the HTML documentation page for a service. DocsTemplate assembles the page text once,
 * with the bundle's URL and integrity hash spliced in. RenderDocsPage then copies that template
 * around its two placeholders, putting the HTML-escaped service name at one and the OpenAPI JSON
 * at the other.
 */
#include "app/agent/docs.h"

#include "base/strings.h"

namespace zelto::agent {

const std::string& DocsTemplate() {
  // A function-local static, built on the first call and reused after that; concatenating
  // kRedocUrl and kRedocIntegrity makes it a runtime string rather than a literal.
  static const std::string kT =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "  <head>\n"
      "    <title>__SERVICE__ \xe2\x80\x94 API Docs</title>\n"
      "    <meta charset=\"utf-8\"/>\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "    <style>\n"
      "      body {\n"
      "        margin: 0;\n"
      "        padding: 0;\n"
      "      }\n"
      "      #viewer-unavailable {\n"
      "        margin: 2em;\n"
      "        font-family: sans-serif;\n"
      "      }\n"
      "    </style>\n"
      "  </head>\n"
      "  <body>\n"
      "    <div id=\"redoc-container\"></div>\n"
      "    <div id=\"viewer-unavailable\" hidden>\n"
      "      <p>The API viewer (ReDoc, loaded from cdn.jsdelivr.net) could not be loaded: "
      "this computer may be offline, or the script was blocked.</p>\n"
      "      <p>The service's OpenAPI document: <a id=\"openapi-link\" "
      "href=\"openapi.json\">openapi.json</a></p>\n"
      "    </div>\n"
      "    <script src=\"" +
      std::string(kRedocUrl) + "\" integrity=\"" + std::string(kRedocIntegrity) +
      "\" crossorigin=\"anonymous\"></script>\n"
      "    <script>\n"
      "      if (typeof Redoc === \"undefined\") {\n"
      // The page is served at .../docs, .../ or the service's bare URL; the
      // document sits beside the first two and below the last. "./" keeps a
      // segment that looks like a scheme a path.
      "        var path = location.pathname;\n"
      "        if (!/\\/(docs)?$/.test(path)) {\n"
      "          document.getElementById(\"openapi-link\").href =\n"
      "              \"./\" + path.slice(path.lastIndexOf(\"/\") + 1) + \"/openapi.json\";\n"
      "        }\n"
      "        document.getElementById(\"viewer-unavailable\").hidden = false;\n"
      "      } else {\n"
      "        Redoc.init(__OPENAPI_DOCUMENT__, {sanitize: true}, "
      "document.getElementById(\"redoc-container\"));\n"
      "      }\n"
      "    </script>\n"
      "  </body>\n"
      "</html>\n";
  return kT;
}

std::string RenderDocsPage(std::string_view service_name, const RawJson& openapi) {
  const std::string& t = DocsTemplate();
  static constexpr std::string_view kService = "__SERVICE__";
  static constexpr std::string_view kDocument = "__OPENAPI_DOCUMENT__";
  // Both positions are found in the template, not in the output, so a name holding placeholder
  // text cannot shift them; the slicing below needs each placeholder present once, with
  // __SERVICE__ before __OPENAPI_DOCUMENT__.
  size_t s = t.find(kService);
  size_t d = t.find(kDocument);
  // An empty document becomes null, so the script reads Redoc.init(null, ...) rather than
  // Redoc.init(, ...).
  std::string document_text = openapi.empty() ? "null" : openapi.Text();
  std::string out;
  // Only an estimate: escaping can lengthen the name, and the dropped placeholder text leaves
  // slack.
  out.reserve(t.size() + service_name.size() + document_text.size());
  // The three template pieces around the two insertions: for "A__SERVICE__B__OPENAPI_DOCUMENT__C"
  // with name x and document {}, the result is "AxB{}C".
  out.append(t, 0, s);
  out += HtmlEscape(service_name);
  out.append(t, s + kService.size(), d - s - kService.size());
  out += document_text;
  out.append(t, d + kDocument.size(), std::string::npos);
  return out;
}

}  // namespace zelto::agent
