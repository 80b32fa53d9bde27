#include "app/zelto/client.h"

namespace zelto::zelto_client {

httputils::HttpClient NewHTTPClient() {
  return httputils::HttpClient(nullptr, kInteractiveTimeout, kInteractiveMaxResponseBody);
}

}  // namespace zelto::zelto_client
