#include "rabbitmq/uri.h"

#include <amqp.h>

#include <string_view>
#include <vector>

#include "common/hex.h"

namespace rabbitmq {

using common::Error;

namespace {

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) {
      return false;
    }
    const int hi = common::HexDigitValue(in[i + 1]);
    const int lo = common::HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

std::pair<Endpoint, Error> parseUrl(const std::string& url) {
  Endpoint ep;
  const bool amqp = url.rfind("amqp://", 0) == 0;
  const bool amqps = url.rfind("amqps://", 0) == 0;
  if (!amqp && !amqps) {
    return {ep, Error("AMQP scheme must be either 'amqp://' or 'amqps://'")};
  }
  // rabbitmq-c reads scheme, login, host and port; the virtual host is the
  // percent-decoded rest of the path after its first "/", and "/" when that
  // is empty (rabbitmq-c would give the empty name, which the broker refuses).
  const std::size_t authorityStart = url.find("://") + 3;
  std::size_t pathStart = url.find_first_of("/?#", authorityStart);
  std::string authority = url.substr(0, pathStart == std::string::npos ? url.size() : pathStart);
  std::string path;
  if (pathStart != std::string::npos && url[pathStart] == '/') {
    const std::size_t pathEnd = url.find_first_of("?#", pathStart);
    path = url.substr(pathStart + 1, pathEnd == std::string::npos ? std::string::npos
                                                                  : pathEnd - pathStart - 1);
  }
  std::vector<char> buffer(authority.begin(), authority.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    return {ep, Error("invalid AMQP URI")};
  }
  ep.host = info.host;
  ep.port = info.port;
  ep.tls = info.ssl != 0;
  ep.user = info.user;
  ep.password = info.password;
  std::string vhost;
  if (!percentDecode(path, vhost)) {
    return {ep, Error("invalid AMQP URI: bad escape in the virtual host")};
  }
  ep.vhost = vhost.empty() ? "/" : vhost;
  return {ep, Error()};
}

}  // namespace rabbitmq
