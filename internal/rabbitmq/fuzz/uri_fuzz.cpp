// The broker URI, which the cloud hands out and the settings file keeps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz/check.h"
#include "rabbitmq/uri.h"

// Feeds arbitrary bytes to parseUrl. Rejected input is ignored, and any accepted URL must give TLS
// exactly for the amqps scheme, a port from 0 to 65535 and a non-empty virtual host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(bytes), size);
  auto [endpoint, err] = rabbitmq::parseUrl(url);
  if (err) return 0;
  fuzzcheck::Expect(endpoint.tls == url.starts_with("amqps://"), "TLS does not follow the scheme", url);
  fuzzcheck::Expect(endpoint.port >= 0 && endpoint.port <= 65535, "a port outside 16 bits",
                    std::to_string(endpoint.port), url);
  fuzzcheck::Expect(!endpoint.vhost.empty(), "an empty virtual host", endpoint.vhost, url);
  return 0;
}
