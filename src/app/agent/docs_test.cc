/*
 * Checks that RenderDocsPage escapes the name for HTML, keeps script-closing text in the document
 * inert, and fills each placeholder at its own place.
 */
#include "app/agent/docs.h"

#include <gtest/gtest.h>

namespace zelto::agent {
namespace {

TEST(DocsPageTest, InsertsEscapedNameAndDocument) {
  auto openapi =
      RawJson::Parse(R"({"info":{"title":"</script><script>alert(1)</script>"},"n":1.10})");
  ASSERT_TRUE(openapi);
  // The name holds <, & and double quotes; the expected title shows each quote as &#34;.
  std::string page = RenderDocsPage("acme-<b>&\"x\"", *openapi);
  EXPECT_NE(page.find("<title>acme-&lt;b&gt;&amp;&#34;x&#34; \xe2\x80\x94 API Docs</title>"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find(
          R"(Redoc.init({"info":{"title":"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e"},"n":1.10}, {sanitize: true}, document.getElementById("redoc-container"));)"),
      std::string::npos)
      << page;
  // Only the template's own script elements close.
  size_t closes = 0;
  for (size_t p = page.find("</script>"); p != std::string::npos;
       p = page.find("</script>", p + 1)) {
    closes++;
  }
  // Two script elements: the bundle's and the inline one; a close coming from the document would
  // make three.
  EXPECT_EQ(closes, 2u);
  EXPECT_NE(
      page.find("integrity=\"sha384-w447zOpYfw/1Tv/"
                "5AK9NfHTlQIqE3RVR6KY62jCyy9zNDgO64cMwGGP1Fj0zJVf5\" crossorigin=\"anonymous\""),
      std::string::npos);
  EXPECT_NE(page.find("redoc@2.5.4/bundles/redoc.standalone.js"), std::string::npos);
}

TEST(DocsPageTest, PlaceholderTextInNameCannotMoveTheDocument) {
  auto openapi = RawJson::Parse(R"({"openapi":"3.0.3"})");
  // A name equal to the document placeholder stays in the title, and the document still lands in
  // Redoc.init.
  std::string page = RenderDocsPage("__OPENAPI_DOCUMENT__", *openapi);
  EXPECT_NE(page.find("<title>__OPENAPI_DOCUMENT__ \xe2\x80\x94 API Docs</title>"),
            std::string::npos);
  EXPECT_NE(page.find(R"(Redoc.init({"openapi":"3.0.3"}, {sanitize: true})"), std::string::npos);
}

}  // namespace
}  // namespace zelto::agent
