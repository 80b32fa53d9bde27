#include "app/login/pages.h"

#include "base/strings.h"

namespace zelto::login {

namespace {

httpserver::Answer HtmlAnswer(int status, std::string_view heading) {
  return {status,
          {{"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "<html><body><h2>" + std::string(heading) + "</h2></body></html>\n",
          nullptr};
}

}  // namespace

httpserver::Answer SuccessPage() {
  // The content type as the page has always been served.
  return {200,
          {{"Content-Type", "text/html"}},
          "<html><body><h2>Login successful. You may close this tab.</h2></body></html>\n",
          nullptr};
}

httpserver::Answer FailurePage(std::string_view reason) {
  // The reason may carry the provider's words: shown as text, never markup.
  return HtmlAnswer(400, "Login failed: " + HtmlEscape(EscapeControl(reason), HtmlQuote::kNamed));
}

httpserver::Answer PendingPage() {
  return HtmlAnswer(200, "Return to your terminal to see whether the login succeeded.");
}

httpserver::Answer OutcomePage(const Error& err) {
  return err ? FailurePage(err.Message()) : SuccessPage();
}

}  // namespace zelto::login
