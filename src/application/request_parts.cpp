#include "application/request_parts.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "application/analyze.h"
#include "application/body_formats.h"
#include "application/clean_text_cache.h"
#include "application/request_fields.h"
#include "common/byte_set.h"
#include "common/encoding.h"
#include "common/multipart.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::application {
namespace {

constexpr size_t npos = std::string_view::npos;

// Judged first and named as listed; every other header follows in the map's order.
constexpr std::array<std::string_view, 5> kFirstHeaders = {"Referer", "User-Agent", "Cookie", "Origin",
                                                           "X-Forwarded-For"};
constexpr size_t kCookieRank = 2;

constexpr common::ByteSet kNotPlainSegmentBytes =
    common::ByteSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~").Complement();
constexpr common::ByteSet kEscapeOrBackslash("%\\");
constexpr common::ByteSet kTellingBytes("'\"`;#<>|&$(=");

std::string decodeOrRaw(std::string_view text) {
  // Nothing to decode: most names and values read as they stand.
  if (text.find('%') == npos && text.find('+') == npos) return std::string(text);
  auto decoded = common::QueryUnescape(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

// One malformed escape must not hide the rest of the URI (and every query parameter) from the
// scan: the valid escapes are still decoded and the broken ones kept as they stand.
std::string decodeURI(std::string_view uri) {
  auto decoded = common::QueryUnescape(uri);
  return decoded ? std::move(*decoded) : common::LenientUnescape(uri, true);
}

std::string sourceFor(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  out += prefix.find(':') == npos ? ':' : '.';
  out += path;
  return out;
}

struct collector {
  std::vector<scanPart>& parts;
  const PartFilter& filter;

  bool wanted(std::string_view value) const {
    return !value.empty() && !(filter.dropTooShort && TooShortToJudge(value));
  }
  // A header value that reads as it stands (no escape to decode) and is known clean needs no part.
  bool knownCleanAsSent(std::string_view value) const {
    if (!filter.knownClean || value.find('%') != npos) return false;
    return filter.knownClean->Contains(value);
  }
  void add(std::string value, std::string source, bool fileContent = false) {
    if (!wanted(value)) return;
    if (filter.knownClean && HeaderSourced(source) && filter.knownClean->Contains(value)) return;
    // A browser's request has a dozen parts or so: growing the list step by step moves them all.
    if (parts.capacity() == 0) parts.reserve(16);
    parts.push_back({std::move(value), std::move(source), fileContent});
  }
  void addName(std::string_view name, const std::string& source) {
    if (!PlainName(name)) add(std::string(name), source);
  }
  void addJSON(std::string_view text, std::string_view prefix) {
    for (auto& s : JSONStrings(text)) {
      if (s.isKey) {
        if (!PlainName(s.value)) add(std::move(s.value), sourceFor(prefix, s.path));
      } else {
        add(std::move(s.value), sourceFor(prefix, s.path));
      }
    }
  }
  // A form-encoded value that still holds escapes once decoded is read decoded once more too:
  // some applications decode twice, and a second layer of escapes is how a payload hides.
  void addValueAndSecondLayer(std::string value, std::string source) {
    bool escaped = false;
    for (size_t at = value.find('%'); !escaped && at != npos && at + 2 < value.size(); at = value.find('%', at + 1))
      escaped = common::HexDigitValue(value[at + 1]) >= 0 && common::HexDigitValue(value[at + 2]) >= 0;
    std::string layer = escaped ? common::LenientUnescape(value, false) : std::string();
    if (!escaped) return add(std::move(value), std::move(source));
    add(std::move(value), source);
    add(std::move(layer), std::move(source));
  }
  // A value that carries JSON with escapes is read by the application's JSON decoder too.
  void addEmbeddedJSON(std::string_view value, std::string_view prefix) {
    if (value.find('\\') != npos && LooksLikeJSON(value)) addJSON(value, prefix);
  }
};

std::string quotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      i += s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n' ? 2 : 1;  // soft line break
      continue;
    }
    if (s[i] == '=' && i + 2 < s.size()) {
      int hi = common::HexDigitValue(s[i + 1]), lo = common::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Some readers honour a part's Content-Transfer-Encoding; the decoded form is what they hand on.
std::string transferDecoded(std::string_view content, std::string_view encoding) {
  if (encoding == "quoted-printable") return quotedPrintable(content);
  if (encoding == "base64") {
    std::string compact;
    for (char c : content)
      if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    if (auto d = common::Base64Decode(compact)) return *d;
    if (auto d = common::Base64Decode(compact, common::Base64Alphabet::Standard, false)) return *d;
  }
  return std::string(content);
}

std::string mediaOf(std::string_view contentType) {
  return common::ToLowerASCII(common::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

void addMultipartPart(collector& c, const common::LenientPart& p) {
  std::string source = "body:" + p.name;
  c.addName(p.name, source);
  for (const auto& f : p.fileNames) c.add(f, "filename:" + p.name);
  std::string text = BodyAsUTF8(transferDecoded(p.content, p.transferEncoding), CharsetOf(p.contentType));
  // Uploaded images and archives are not text; an upload that is text (a script) is judged, and
  // a field's value always is.
  if (!p.fileNames.empty()) {
    if (BinaryContent(mediaOf(p.contentType), text)) return;
    if (!JudgedAsText(text)) text = WithoutControlBytes(text);
  }
  c.addEmbeddedJSON(text, source);
  c.add(std::move(text), std::move(source), !p.fileNames.empty());
}

void addFormFields(collector& c, std::string_view text) {
  for (auto& f : FormFields(text)) {
    std::string source = "body:" + f.name;
    c.addName(f.name, source);
    c.addEmbeddedJSON(f.value, source);
    c.addValueAndSecondLayer(std::move(f.value), std::move(source));
  }
}

void addXMLFields(collector& c, std::string_view text) {
  for (auto& f : XMLFields(text)) {
    std::string source = sourceFor("body", f.name);
    c.addEmbeddedJSON(f.value, source);
    c.add(std::move(f.value), std::move(source));
  }
}

// The body's parts; bodyText and textLike tell the whole input what the body reads as.
void addBodyParts(collector& c, const domain::IncomingRequest& req, std::string& bodyText, bool& textLike) {
  std::string contentType = getHeaderValue(req.Headers, "Content-Type");
  std::string media = mediaOf(contentType);
  bodyText = BodyAsUTF8(req.Body, CharsetOf(contentType));

  if (media.starts_with("multipart/")) {
    bool read = false;
    for (const auto& b : common::MultipartBoundaries(contentType)) {
      if (req.Body.find("--" + b) == npos) continue;
      for (const auto& p : common::ReadMultipartLeniently(req.Body, b)) addMultipartPart(c, p);
      read = true;
    }
    // Its parts are what the application reads; the raw text would judge uploaded documents
    // as if they were values.
    if (read) {
      textLike = false;
      return;
    }
  }
  // Only content binary by its type and its bytes is left alone; stray control bytes in a text
  // (padding put there to make it look binary) are set aside, and a declared form, JSON or XML
  // body is read field by field whatever it holds.
  if (BinaryContent(media, bodyText)) {
    textLike = false;
    return;
  }
  textLike = true;
  const bool formDeclared = media == "application/x-www-form-urlencoded";
  const bool jsonDeclared = media == "application/json" || media == "text/json" || media.ends_with("+json");
  const bool xmlDeclared = media.ends_with("/xml") || media.ends_with("+xml");
  // A declared kind is read from the bytes as sent, as its parser reads them; the text itself
  // (and what it looks like) with the padding set aside.
  const bool padded = !JudgedAsText(bodyText);
  std::string cleaned = padded ? WithoutControlBytes(bodyText) : std::string();
  const std::string& text = padded ? cleaned : bodyText;
  const std::string& fieldsText = formDeclared || jsonDeclared || xmlDeclared ? bodyText : text;
  const bool jsonLike = jsonDeclared || (!xmlDeclared && LooksLikeJSON(text));
  const bool xmlLike = xmlDeclared || (!formDeclared && !jsonLike && LooksLikeXML(text));
  // Raw-body readers take whatever comes, so a body is also read as what it looks like.
  if (formDeclared || (!jsonLike && !xmlLike && LooksLikeForm(text))) addFormFields(c, fieldsText);
  if (jsonLike) c.addJSON(fieldsText, "body");
  if (xmlLike) addXMLFields(c, fieldsText);
  if (padded) bodyText = std::move(cleaned);
  if (!formDeclared && !jsonDeclared && !xmlDeclared) c.add(decodeOrRaw(bodyText), "body");
}

// Path segments that are not plain names: a route such as /products/{id} hands them to the
// application as values. Split before decoding, so an encoded "/" stays inside its segment.
void addPathParts(collector& c, std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find('?'));
  for (size_t from = 0; from < path.size();) {
    size_t slash = path.find('/', from);
    std::string_view segment = path.substr(from, slash == npos ? npos : slash - from);
    from = slash == npos ? path.size() : slash + 1;
    if (kNotPlainSegmentBytes.AnyIn(segment)) {
      c.add(decodeURI(segment), "path");
    }
  }
}

// Split at "&" in the query as sent, then each name and value decoded once, as the application's
// form decoder reads them: an encoded "&" or "+" stays inside its value.
void addQueryParts(collector& c, std::string_view uri) {
  size_t q = uri.find('?');
  if (q == npos || q + 1 >= uri.size()) return;
  for (auto& f : FormFields(uri.substr(q + 1))) {
    if (f.value.empty()) continue;
    // Embedded JSON needs a backslash; a plain name and an unwanted value add nothing.
    if (c.wanted(f.value) || f.value.find('\\') != npos || (!PlainName(f.name) && c.wanted(f.name))) {
      std::string source = f.name.empty() ? "query" : "query:" + f.name;
      c.addName(f.name, source);
      c.addEmbeddedJSON(f.value, source);
      c.addValueAndSecondLayer(std::move(f.value), std::move(source));
    }
  }
}

// Cookies are fields: each value decoded on its own, under its own name.
void addCookies(collector& c, std::string_view header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t semi = header.find(';', start);
    std::string_view piece = common::TrimSpace(header.substr(start, semi == npos ? npos : semi - start));
    size_t eq = piece.find('=');
    if (eq == npos) {
      if (!c.knownCleanAsSent(piece)) c.add(common::LenientUnescape(piece, false), "header:Cookie");
    } else {
      std::string_view nameView = common::TrimSpace(piece.substr(0, eq));
      // Cookie readers decode escapes but keep "+"; some strip the quotes around a value.
      std::string_view raw = common::TrimSpace(piece.substr(eq + 1));
      const bool quoted = raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
      // A plain name with a value that reads as it stands, holds no JSON and is not wanted (or
      // known clean) adds nothing.
      const bool nothingToAdd = PlainName(nameView) && !quoted && !kEscapeOrBackslash.AnyIn(raw) &&
                                (!c.wanted(raw) || c.knownCleanAsSent(raw));
      if (nothingToAdd) {
        if (semi == npos) break;
        start = semi + 1;
        continue;
      }
      std::string name(nameView);
      std::string value = common::LenientUnescape(raw, false);
      std::string source = "cookie:" + name;
      c.addName(name, source);
      c.addEmbeddedJSON(value, source);
      if (quoted)
        c.add(common::LenientUnescape(raw.substr(1, raw.size() - 2), false), source);
      c.add(std::move(value), std::move(source));
    }
    if (semi == npos) break;
    start = semi + 1;
  }
}

size_t headerRank(std::string_view name) {
  for (size_t i = 0; i < kFirstHeaders.size(); ++i)
    if (name.size() == kFirstHeaders[i].size() && common::EqualFoldASCII(name, kFirstHeaders[i])) return i;
  return kFirstHeaders.size();
}

void addHeader(collector& c, size_t rank, const std::string& name, const std::vector<std::string>& values) {
  std::string source;
  for (const auto& value : values) {
    if (rank == kCookieRank) {
      addCookies(c, value);
      continue;
    }
    if (c.knownCleanAsSent(value)) continue;
    if (source.empty()) source = "header:" + (rank < kFirstHeaders.size() ? std::string(kFirstHeaders[rank]) : name);
    // Escapes are decoded (a Referer carries a URL); "+" is a space only in form encoding.
    c.add(common::LenientUnescape(value, false), source);
  }
}

// The first headers by rank, then the rest; within a rank (names differing in case) the map's order.
void addHeaderParts(collector& c, const domain::HeaderMap& headers) {
  constexpr size_t kRest = kFirstHeaders.size();
  struct ranked {
    uint8_t rank;
    domain::HeaderMap::const_iterator it;
  };
  std::array<ranked, 64> inlineRanked;
  std::vector<ranked> moreRanked;
  ranked* list = inlineRanked.data();
  if (headers.size() > inlineRanked.size()) {
    moreRanked.resize(headers.size());
    list = moreRanked.data();
  }
  unsigned present = 0;
  size_t n = 0;
  for (auto it = headers.begin(); it != headers.end(); ++it, ++n) {
    list[n] = {static_cast<uint8_t>(headerRank(it->first)), it};
    present |= 1u << list[n].rank;
  }
  for (size_t rank = 0; rank <= kRest; ++rank) {
    if (!(present & (1u << rank))) continue;
    for (size_t k = 0; k < n; ++k)
      if (list[k].rank == rank) addHeader(c, rank, list[k].it->first, list[k].it->second);
  }
}

}  // namespace

bool TooShortToJudge(std::string_view value) {
  constexpr size_t kMinPartBytes = 8;
  return value.size() < kMinPartBytes && !kTellingBytes.AnyIn(value) && !value.starts_with('.') &&
         value.find("/.") == std::string_view::npos;
}

bool HeaderSourced(std::string_view source) { return source.starts_with("header:") || source.starts_with("cookie:"); }

RequestTexts ReadRequestTexts(const domain::IncomingRequest& req, const PartFilter& filter) {
  RequestTexts out;
  collector c{out.parts, filter};
  std::string bodyText;
  bool textLike = false;
  if (!req.Body.empty()) addBodyParts(c, req, bodyText, textLike);
  out.whole = decodeURI(req.URI);
  out.uriBytes = out.whole.size();
  addPathParts(c, req.URI);
  addQueryParts(c, req.URI);
  addHeaderParts(c, req.Headers);
  if (textLike && !bodyText.empty()) {
    out.whole += '\n';
    out.whole += decodeOrRaw(bodyText);
  }
  return out;
}

std::string normalizedRequestInput(const domain::IncomingRequest& req) { return ReadRequestTexts(req).whole; }

std::vector<scanPart> semanticInputParts(const domain::IncomingRequest& req) { return ReadRequestTexts(req).parts; }

}  // namespace quarn::application
