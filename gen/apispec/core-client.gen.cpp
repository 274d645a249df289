/*
 * Builds and sends the three POST operations of the core API. Each New...Request serializes its
 * body to JSON, resolves the operation path against the server URL and makes a POST with a
 * Content-Type header. The Client methods pass that result to send, which stops on a build error,
 * sets the caller's context, runs the request editors and hands the request to the HTTP client.
 * NewClient supplies the trailing slash that the resolution depends on.
 */
#include "apispec/core-client.gen.h"

#include <curl/curl.h>

#include <cctype>

namespace apispec {

namespace {

// A path parameter of style "simple": the decimal text, which needs no
// escaping as a path segment.
std::string styleQuorvelId(QuorvelId id) { return std::to_string(id); }

bool hasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

common::Error checkEscapes(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Each '%' needs two hex digits after it: "a%4" fails with the escape "%4", because substr
    // stops at the end of the text.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      std::string_view bad = url.substr(i, 3);
      return common::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
  }
  return {};
}

// Resolves "." + operationPath against server by RFC 3986: the base URL's
// path up to its last "/" is kept, its query and fragment are dropped and dot
// segments are removed. A base without a scheme (the empty one among them)
// resolves to a reference without scheme, which the sender then refuses.
std::pair<std::string, common::Error> resolveURL(std::string_view server, std::string_view operationPath) {
  if (auto err = checkEscapes(server)) return {std::string(), err.Wrap("parse \"" + std::string(server) + "\"")};
  // libcurl parses absolute URLs only: a reference without a scheme is
  // resolved below a placeholder authority that is taken off again.
  static constexpr std::string_view placeholder = "http://quorvel.invalid";
  std::string base;
  std::string_view strip;
  // A base with a scheme is used as is. "//h/p" gets "http:" in front, and a relative path goes
  // under the placeholder; both of these note the prefix to strip afterwards.
  if (hasScheme(server)) {
    base = server;
  } else if (server.substr(0, 2) == "//") {
    base = "http:" + std::string(server);
    strip = "http:";
  } else {
    base = std::string(placeholder) + (server.substr(0, 1) == "/" ? "" : "/") + std::string(server);
    strip = placeholder;
  }
  CURLU* u = curl_url();
  if (!u) return {std::string(), common::Error("out of memory")};
  // Frees the handle on every failure after it was made; the success path frees it below.
  auto fail = [&](CURLUcode rc) {
    curl_url_cleanup(u);
    return std::pair<std::string, common::Error>{
        std::string(), common::Error("parse \"" + std::string(server) + "\": " + curl_url_strerror(rc))};
  };
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY))
    return fail(rc);
  // Setting a part to null removes it, so the base's query and fragment are gone before the
  // reference is resolved.
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  // Appended, not "." + std::string(...): GCC 12 at -O3 gives a false
  // -Wrestrict alarm inside libstdc++ for a literal plus a temporary string.
  std::string ref = ".";
  ref += operationPath;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY))
    return fail(rc);
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0)) return fail(rc);
  std::string resolved(out);
  // A string from curl_url_get must be released with curl_free.
  curl_free(out);
  curl_url_cleanup(u);
  if (!strip.empty() && resolved.compare(0, strip.size(), strip) == 0) resolved.erase(0, strip.size());
  return {resolved, {}};
}

std::pair<std::unique_ptr<Request>, common::Error> newRequest(std::string_view server, const std::string& operationPath,
                                                              std::string_view contentType, std::string body) {
  auto [url, err] = resolveURL(server, operationPath);
  if (err) return {nullptr, err};
  auto req = std::make_unique<Request>();
  // Every operation here is a POST; the background context is a default that send replaces with
  // the caller's.
  req->Method = "POST";
  req->URL = std::move(url);
  req->Body = std::move(body);
  req->Ctx = Context::Background();
  req->Header.Add("Content-Type", contentType);
  return {std::move(req), common::Error()};
}

constexpr std::string_view jsonContentType = "application/json";

}  // namespace

std::pair<std::unique_ptr<Client>, common::Error> NewClient(std::string server, const std::vector<ClientOption>& opts) {
  auto client = std::make_unique<Client>();
  client->Server = std::move(server);
  for (const auto& opt : opts)
    if (auto err = opt(*client)) return {nullptr, err};
  // The slash is added after the options, so a server set by an option gets it as well, and the
  // empty server becomes "/".
  if (client->Server.empty() || client->Server.back() != '/') client->Server += '/';
  // An option may supply its own HTTP client; otherwise a default one is made.
  if (!client->Client) client->Client = std::make_shared<HttpClient>();
  return {std::move(client), common::Error()};
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) {
    // Each editor is appended, so client editors run in the order their options were given.
    c.RequestEditors.push_back(fn);
    return common::Error();
  };
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsRequest(std::string_view server,
                                                                          const PostQuorvelsJSONRequestBody& body) {
  auto [buf, err] = WriteJSON(body);
  // A body that fails to serialize returns before the URL is looked at.
  if (err) return {nullptr, err};
  return NewPostQuorvelsRequestWithBody(server, jsonContentType, std::move(buf));
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsRequestWithBody(std::string_view server,
                                                                                  std::string_view contentType,
                                                                                  std::string body) {
  return newRequest(server, "/quorvels", contentType, std::move(body));
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsTokenRequest(
    std::string_view server, QuorvelId quorvelId, const PostQuorvelsTokenJSONRequestBody& body) {
  auto [buf, err] = WriteJSON(body);
  if (err) return {nullptr, err};
  return NewPostQuorvelsTokenRequestWithBody(server, quorvelId, jsonContentType, std::move(buf));
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsTokenRequestWithBody(std::string_view server,
                                                                                       QuorvelId quorvelId,
                                                                                       std::string_view contentType,
                                                                                       std::string body) {
  return newRequest(server, "/quorvels/" + styleQuorvelId(quorvelId), contentType, std::move(body));
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsPeripheralsRequest(
    std::string_view server, QuorvelId quorvelId, const PostQuorvelsPeripheralsJSONRequestBody& body) {
  auto [buf, err] = WriteJSON(body);
  if (err) return {nullptr, err};
  return NewPostQuorvelsPeripheralsRequestWithBody(server, quorvelId, jsonContentType, std::move(buf));
}

std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsPeripheralsRequestWithBody(
    std::string_view server, QuorvelId quorvelId, std::string_view contentType, std::string body) {
  // With id 42 the path is "/quorvels/42/peripherals", resolved like the others.
  return newRequest(server, "/quorvels/" + styleQuorvelId(quorvelId) + "/peripherals", contentType, std::move(body));
}

common::Error Client::applyEditors(const Context& ctx, Request& req,
                                   const std::vector<RequestEditorFn>& additionalEditors) const {
  // The client's editors run first, then the call's own; the first error stops the rest, and the
  // request is not sent.
  for (const auto& editor : RequestEditors)
    if (auto err = editor(ctx, req)) return err;
  for (const auto& editor : additionalEditors)
    if (auto err = editor(ctx, req)) return err;
  return {};
}

std::pair<std::unique_ptr<Response>, common::Error> Client::send(
    const Context& ctx, std::pair<std::unique_ptr<Request>, common::Error> built,
    const std::vector<RequestEditorFn>& reqEditors) const {
  auto& [req, err] = built;
  // An error from building the request comes back as it is, with no response.
  if (err) return {nullptr, err};
  req->Ctx = ctx;
  if (auto editErr = applyEditors(ctx, *req, reqEditors)) return {nullptr, editErr};
  // The HTTP client's response and error are returned unchanged.
  return Client->Do(*req);
}

std::pair<std::unique_ptr<Response>, common::Error> Client::PostQuorvels(
    const Context& ctx, const PostQuorvelsJSONRequestBody& body, const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostQuorvelsRequest(Server, body), reqEditors);
}

std::pair<std::unique_ptr<Response>, common::Error> Client::PostQuorvelsToken(
    const Context& ctx, QuorvelId quorvelId, const PostQuorvelsTokenJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostQuorvelsTokenRequest(Server, quorvelId, body), reqEditors);
}

std::pair<std::unique_ptr<Response>, common::Error> Client::PostQuorvelsPeripherals(
    const Context& ctx, QuorvelId quorvelId, const PostQuorvelsPeripheralsJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) const {
  return send(ctx, NewPostQuorvelsPeripheralsRequest(Server, quorvelId, body), reqEditors);
}

}  // namespace apispec
