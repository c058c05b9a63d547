/*
 * Helpers on the shared HTTP records for headers, targets, handlers and status texts; the views
 * returned for headers and targets point into the record and last only while it is unchanged.
 */
#include "net/http.h"

#include "common/unicode.h"

namespace quarn::net {

std::string_view HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (common::EqualFoldASCII(k, name)) return v;
  return {};
}

// Tells an absent header from one with an empty value, which HeaderValue returns alike.
bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (common::EqualFoldASCII(k, name)) return true;
  return false;
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::Query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  // Only the first "?" splits: "/a?b?c" gives "b?c".
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Replaces the first match and keeps its name's spelling; a header that must repeat has to be
// appended to the list instead.
void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (common::EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// If h throws, done is not called here; the server's session catches a std::exception and finishes
// the call itself.
AsyncHandler MakeAsync(Handler h) {
  return [h = std::move(h)](HttpRequest& req, HttpResponse& resp, std::function<void()> done) {
    h(req, resp);
    done();
  };
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace quarn::net
