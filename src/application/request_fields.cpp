/*
 * Works out who sent a request and what named fields it carries, for the policy stages. Header
 * lookup underlies the rest: the client address comes from the peer or, behind a trusted proxy,
 * from forwarding headers, and the block key joins that address with other request values.
 * Failures are not reported as errors: an absent header or field reads as an empty string, and an
 * unusable forwarding header falls back to the peer address. The functions keep no state between
 * calls.
 */
#include "application/request_fields.h"

#include <cctype>

#include "common/unicode.h"
#include "common/url.h"
#include "geo/address.h"

namespace quarn::application {
namespace {

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest, so
// "x-real-ip" becomes "X-Real-Ip" and "ETag" becomes "Etag".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

bool equalsFold(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An IPv4 proxy seen as "::ffff:a.b.c.d" matches its IPv4 network: Contains reads the mapped form.
bool trusted(const std::optional<common::IPAddress>& ip, const std::vector<common::IPNetwork>& nets) {
  if (!ip) return false;
  for (const auto& n : nets) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

// Yields nullopt when no address can be read, which ends the X-Forwarded-For walk or drops
// X-Real-IP.
std::optional<common::IPAddress> parseHost(std::string_view text) {
  return common::ParseIP(geo::ParseClientIP(common::TrimSpace(text)));
}

// The "body.json" source: the first "name": "value" pair, read without escape handling.
std::optional<std::string> jsonField(std::string_view body, std::string_view field) {
  // The quotes belong to the needle, so looking for "id" does not stop inside "userid". In
  // {"user":"bob"} the needle is found at 1, the colon sits at 7, the value starts at 9 and ends
  // before the quote at 12.
  std::string needle = "\"" + std::string(field) + "\"";
  size_t at = body.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + needle.size();
  auto skipSpace = [&] {
    while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  };
  skipSpace();
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  ++i;
  skipSpace();
  // Only string values are read; a number, object or null yields nullopt.
  if (i >= body.size() || body[i] != '"') return std::nullopt;
  ++i;
  size_t end = body.find('"', i);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(i, end - i));
}

// Absent and empty fields both give an empty string, so the caller moves on to its next source.
std::string firstValue(const common::QueryValues& values, std::string_view field) {
  auto it = values.find(std::string(field));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

std::string getHeaderValue(const domain::HeaderMap& headers, std::string_view name) {
  if (headers.empty() || name.empty()) return {};
  auto it = headers.find(canonicalHeaderName(name));
  if (it != headers.end() && !it->second.empty()) return it->second.front();
  for (const auto& [key, values] : headers) {
    if (!values.empty() && equalsFold(key, name)) return values.front();
  }
  return {};
}

std::string clientIPForGeo(const domain::IncomingRequest& req, const std::vector<common::IPNetwork>& trustedProxies) {
  std::string peer = geo::ParseClientIP(req.RemoteAddr);
  // Without this check any client could name its own address in a header.
  if (trustedProxies.empty() || !trusted(common::ParseIP(peer), trustedProxies)) return peer;

  std::string xff = getHeaderValue(req.Headers, "X-Forwarded-For");
  if (!common::TrimSpace(xff).empty()) {
    // Each proxy appends the address it saw, so the client is the right-most entry that is not
    // one of ours; entries left of it are whatever the client chose to send.
    std::vector<std::string_view> entries;
    // The entries are views into xff, which must stay alive and unchanged until the walk ends.
    std::string_view rest = xff;
    while (true) {
      size_t comma = rest.find(',');
      entries.push_back(common::TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    for (size_t i = entries.size(); i-- > 0;) {
      auto ip = parseHost(entries[i]);
      if (!ip) break;  // garbage from here leftwards cannot be believed
      if (i == 0 || !trusted(ip, trustedProxies)) return ip->ToString();
    }
    // A non-blank X-Forwarded-For settles the matter: X-Real-IP is not consulted even when the
    // walk finds nothing.
    return peer;
  }
  std::string realIP = getHeaderValue(req.Headers, "X-Real-IP");
  if (auto ip = parseHost(realIP)) return ip->ToString();
  return peer;
}

std::string blockPolicyKey(const domain::IncomingRequest& req, const std::vector<std::string>& keyFields,
                           const std::vector<common::IPNetwork>& trustedProxies) {
  // The port changes with every connection; keyed on it a client would never be counted twice.
  if (keyFields.empty()) return clientIPForGeo(req, trustedProxies);
  std::string key;
  bool first = true;
  for (const std::string& raw : keyFields) {
    std::string_view field = common::TrimSpace(raw);
    if (field.empty()) continue;
    // Tracked by a flag, not by key.empty(), because the first element may itself be empty; its
    // separator must still be written so that later elements keep their position.
    if (!first) key.push_back('\0');
    first = false;
    if (field == "remote_addr") {
      key += clientIPForGeo(req, trustedProxies);
    } else if (field == "user_agent") {
      key += req.UserAgent;
    } else if (field == "host") {
      key += req.Host;
    } else if (field == "request_id") {
      key += req.RequestID;
    } else if (field.size() >= 7 && common::ToLowerASCII(field.substr(0, 7)) == "header:") {
      key += getHeaderValue(req.Headers, common::TrimSpace(field.substr(7)));
    }
  }
  return key;
}

// Two empty elements give a key of one NUL, so testing for an empty string alone would not be
// enough.
bool blockKeyUsable(std::string_view key) { return key.find_first_not_of('\0') != std::string_view::npos; }

std::string extractBodyField(const domain::IncomingRequest& req, std::string_view field, std::string_view source) {
  bool any = source == "any";
  if ((any || source == "body.json") && !req.Body.empty()) {
    if (auto v = jsonField(req.Body, field)) return *v;
  }
  if ((any || source == "form") && !req.Body.empty()) {
    auto parsed = common::ParseQuery(req.Body);
    // A body that does not parse as a form is passed over, while the query below is used for
    // whatever values it yields.
    if (!parsed.error) {
      std::string v = firstValue(parsed.values, field);
      if (!v.empty()) return v;
    }
  }
  if (any || source == "query") {
    if (auto uri = common::ParseRequestURI(req.URI)) {
      std::string v = firstValue(common::ParseQuery(uri->RawQuery).values, field);
      if (!v.empty()) return v;
    }
  }
  if (any || source == "header") {
    std::string v = getHeaderValue(req.Headers, field);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace quarn::application
