/*
 * Builds the plain HTTP client that the interactive commands share.
 */
#include "cmd/interactive_client.h"

namespace zelto::cmd {

httputils::HttpClient NewInteractiveHttpClient() {
  return httputils::HttpClient(nullptr, kInteractiveTimeout, kInteractiveMaxResponseBody);
}

}  // namespace zelto::cmd
