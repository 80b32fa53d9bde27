#include "app/status/server.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>

#include "app/status/endpoints.h"
#include "base/strings.h"

namespace zelto::status {

Result<StatusAddress> ParseStatusAddress(const std::string& text) {
  auto bad = [&] {
    return Fail(
        Error::New("--status-addr must be HOST:PORT with an IPv4 address or localhost as HOST: " +
                   Quote(text)));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return bad();
  StatusAddress a;
  a.host = text.substr(0, colon);
  if (ToLower(a.host) == "localhost") a.host = "127.0.0.1";
  in_addr ip{};
  if (inet_pton(AF_INET, a.host.c_str(), &ip) != 1) return bad();
  std::string_view port = std::string_view(text).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    return bad();
  }
  a.loopback = (ntohl(ip.s_addr) >> 24) == 127;
  return a;
}

Result<std::unique_ptr<StatusServer>> StatusServer::Start(const StatusAddress& addr,
                                                          std::shared_ptr<Recorder> recorder) {
  std::unique_ptr<StatusServer> s(new StatusServer());
  // The Host check needs the port bound, known once listening; a request
  // that came before it is set finds port 0 and is refused.
  auto port = std::make_shared<std::atomic<int>>(addr.port);
  httpserver::Options opts;
  opts.max_connections = 16;
  opts.idle_timeout = std::chrono::milliseconds(5000);
  auto server = httpserver::Server::Listen(addr.host, addr.port, HttpHandler(recorder, port), opts);
  if (!server) return Fail(server.error());
  port->store((*server)->Port());
  s->server_ = std::move(*server);
  s->url_ = "http://" + addr.host + ":" + std::to_string(port->load()) + "/";
  return s;
}

StatusServer::~StatusServer() {
  if (server_) server_->Shutdown(std::chrono::milliseconds(100));
}

}  // namespace zelto::status
