/*
 * Sends one HTTP request per Do call through a fresh libcurl easy handle and turns the outcome
 * into a Response or an error text. Do checks the context and the URL, fills a Transfer on its
 * stack and points libcurl's header, body and progress callbacks at it. The callbacks collect the
 * final response's status, header and body, and may stop the transfer, leaving the cause in
 * abortReason. After curl_easy_perform returns, Do picks the error text, preferring the callbacks'
 * reason over libcurl's, or wraps the body in a StringBody.
 */
#include "apispec/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <mutex>

namespace apispec {

namespace {

// A millisecond count as libcurl takes it: a long, which is 32 bits on the
// appliance, so a far deadline is clamped instead of wrapping.
long curlMillis(std::int64_t millis, std::int64_t least) {
  return static_cast<long>(std::clamp<std::int64_t>(millis, least, std::numeric_limits<long>::max()));
}

// Lengths must match, and only A to Z are folded; every other byte, non-ASCII included, must be
// equal.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// curl_global_init is not thread-safe, so call_once runs it exactly once, on whichever thread
// calls Do first.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one parsed URL for the whole call; Get gives an empty text when the part is absent or
// unreadable, which Do then treats as a missing host.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string getenvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Loopback hosts never go through a proxy.
bool isLoopbackHost(std::string host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (equalFoldASCII(host, "localhost")) return true;
  if (host == "::1") return true;
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) return a == 127;
  return false;
}

// Per-call state that the three callbacks share through their user pointer; it lives on Do's stack
// and outlives curl_easy_perform.
struct Transfer {
  const HttpClientOptions* options = nullptr;
  const Context* ctx = nullptr;
  bool https = false;
  std::chrono::steady_clock::time_point start;
  CURL* easy = nullptr;

  int status = 0;
  Headers header;
  std::string body;
  bool inRedirect = false;  // the current header block belongs to a followed redirect
  bool headerDone = false;  // a final response's header is complete
  std::string abortReason;  // set when we stopped the transfer ourselves
};

// True when libcurl will itself request the Location next, so the block just read is not the final
// response; with MaxRequests of 1 or less a 3xx is handed back.
bool isFollowedRedirect(const HttpClientOptions& o, int code, const Headers& h) {
  return o.MaxRequests > 1 && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && h.Get("Location");
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  std::size_t total = size * n;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after 1xx or a redirect): forget the previous one.
    t->header = Headers();
    t->status = 0;
    auto sp = line.find(' ');
    // The three characters after the first space are the code: HTTP/1.1 404 Not Found gives 404;
    // characters that are not digits give 0.
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return total;
  }
  if (line.empty()) {
    // A blank line ends a header block; interim 1xx blocks and followed redirects are passed over,
    // so headerDone marks only the final one.
    if (t->status >= 100 && t->status < 200) return total;
    if (isFollowedRedirect(*t->options, t->status, t->header)) return total;
    t->headerDone = true;
    if (t->options->HeaderOnly) {
      t->abortReason = "header only";
      // Returning fewer bytes than given makes libcurl stop with CURLE_WRITE_ERROR, which Do tells
      // apart through this reason and headerDone.
      return 0;
    }
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->header.Add(name, value);
  return total;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  // Written as a subtraction so no sum can overflow; body.size() never exceeds maxReplyBody, since
  // a piece is kept only when it fits whole. With 1048000 bytes held, a 1000-byte piece exceeds
  // the 576 left and stops the transfer.
  if (size * n > maxReplyBody - t->body.size()) {
    t->abortReason = "reply body larger than " + std::to_string(maxReplyBody) + " bytes";
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// libcurl calls this repeatedly while the transfer runs, so cancellation, the deadline and the
// handshake limit are checked only at those calls; a nonzero return aborts the transfer.
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  auto now = std::chrono::steady_clock::now();
  if (t->ctx->Cancel.stop_requested()) {
    t->abortReason = "context canceled";
    return 1;
  }
  if (t->ctx->Deadline && now >= *t->ctx->Deadline) {
    t->abortReason = "context deadline exceeded";
    return 1;
  }
  if (t->https && t->options->TLSHandshakeTimeout.count() > 0) {
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    // CONNECT_TIME_T is the microseconds until the TCP connection was made, and APPCONNECT stays 0
    // until the TLS handshake ends, so the difference is time spent handshaking: connected at
    // 200000 µs and checked 10.3 s in, 10.1 s exceeds a 10 s limit.
    if (connected > 0 && handshaken == 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - t->start).count();
      auto limit = std::chrono::duration_cast<std::chrono::microseconds>(t->options->TLSHandshakeTimeout).count();
      if (elapsed - connected > limit) {
        t->abortReason = "TLS handshake timeout";
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

// Every field of that name is removed first, so the new one moves to the end of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFoldASCII(f.first, name)) return f.second;
  return std::nullopt;
}

std::pair<std::size_t, common::Error> StringBody::Read(char* buf, std::size_t n) {
  if (closed_ || pos_ >= data_.size()) return {0, {}};
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

void StringBody::Close() {
  closed_ = true;
  data_.clear();
  data_.shrink_to_fit();
}

std::pair<std::unique_ptr<Response>, common::Error> HttpClient::Do(Request& req) {
  initCurl();
  const Context& ctx = req.Ctx;
  // A context already canceled or past its deadline fails before any URL or handle is made, with
  // the same texts the progress callback uses.
  if (ctx.Cancel.stop_requested()) return {nullptr, common::Error("context canceled")};
  if (ctx.Deadline && std::chrono::steady_clock::now() >= *ctx.Deadline)
    return {nullptr, common::Error("context deadline exceeded")};

  // Only absolute http and https URLs with a host go out; libcurl would
  // otherwise guess a scheme for "/quorvels" or "example.com/quorvels".
  UrlHandle url;
  // CURLU_NON_SUPPORT_SCHEME lets a URL of any scheme parse, so the check below can name the
  // scheme; a missing scheme still fails here and is reported as empty.
  if (CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, req.URL.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_NO_SCHEME)
      return {nullptr, common::Error("unsupported protocol scheme \"\"")};
    return {nullptr, common::Error(curl_url_strerror(rc))};
  }
  std::string scheme = url.Get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return {nullptr, common::Error("unsupported protocol scheme \"" + scheme + "\"")};
  std::string host = url.Get(CURLUPART_HOST);
  if (host.empty()) return {nullptr, common::Error("no host in request URL")};

  CURL* easy = curl_easy_init();
  if (!easy) return {nullptr, common::Error("cannot create an HTTP handle")};
  Transfer t;
  t.options = &options_;
  t.ctx = &ctx;
  t.https = scheme == "https";
  t.start = std::chrono::steady_clock::now();
  t.easy = easy;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // The handle may run on any of several threads; without this, libcurl could use signals for its
  // DNS timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CURLU, url.u);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options_.MaxRequests > 1) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // MaxRequests counts the first request: 10 allows 9 redirects, and a tenth one fails the call.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.MaxRequests - 1));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, curlMillis(options_.ConnectTimeout.count(), 0));
  long timeoutMs = curlMillis(options_.Timeout.count(), 0);
  if (ctx.Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline - std::chrono::steady_clock::now());
    long leftMs = curlMillis(left.count(), 1);
    // libcurl takes 0 as no limit, hence the floor of 1 for a passed deadline and the deadline
    // alone when Timeout is 0; otherwise the smaller wins: Timeout 30000 ms with 5000 ms left
    // gives 5000.
    timeoutMs = timeoutMs > 0 ? std::min(timeoutMs, leftMs) : leftMs;
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  const auto stallSeconds = std::chrono::ceil<std::chrono::seconds>(replyStallLimit.load()).count();
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::clamp<std::int64_t>(stallSeconds, 1, std::numeric_limits<long>::max())));
  // An empty list makes libcurl offer every encoding it supports and decode the reply, so onBody
  // and maxReplyBody see decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");

  // The proxy comes from the environment as the agent has always read it; an
  // explicit empty proxy also stops libcurl's own reading of ALL_PROXY.
  std::string proxy;
  if (!isLoopbackHost(host)) {
    if (scheme == "https") {
      proxy = getenvAny("HTTPS_PROXY", "https_proxy");
    } else if (!std::getenv("REQUEST_METHOD")) {
      proxy = getenvAny("HTTP_PROXY", "http_proxy");
    } else {
      proxy = getenvAny("", "http_proxy");
    }
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = getenvAny("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

  if (req.Method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    // The size goes in before the pointer so the body is sent by length, NUL bytes included;
    // libcurl reads req.Body in place, and req stays alive through curl_easy_perform.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.Header.Fields()) {
    // "Name;" is libcurl's form of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // The body goes in one piece: no "Expect: 100-continue", and no form
  // content type of libcurl's own when the request names none.
  headers = curl_slist_append(headers, "Expect:");
  if (!req.Header.Get("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(easy);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  // Stopping after the header is no failure: onHeader's zero return also shows as
  // CURLE_WRITE_ERROR, and headerDone with this reason tells it apart from onBody's size stop.
  bool stoppedAfterHeader = rc == CURLE_WRITE_ERROR && t.headerDone && t.abortReason == "header only";
  if (rc != CURLE_OK && !stoppedAfterHeader) {
    std::string text;
    // A callback's reason names the actual cause; libcurl's own text would only say a callback
    // stopped the transfer.
    if (!t.abortReason.empty() && t.abortReason != "header only") {
      text = t.abortReason;
    } else {
      text = curl_easy_strerror(rc);
      if (errbuf[0]) text = errbuf;
    }
    // A password in the URL stays out of the error text.
    curl_url_set(url.u, CURLUPART_PASSWORD, nullptr, 0);
    return {nullptr, common::Error(req.Method + " \"" + url.Get(CURLUPART_URL) + "\": " + text)};
  }
  auto resp = std::make_unique<Response>();
  resp->StatusCode = code > 0 ? static_cast<int>(code) : t.status;
  resp->Header = std::move(t.header);
  // A header-only reply gets an empty body, never the bytes of a partly read one.
  resp->Body = std::make_unique<StringBody>(stoppedAfterHeader ? std::string() : std::move(t.body));
  return {std::move(resp), common::Error()};
}

}  // namespace apispec
