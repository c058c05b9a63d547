/*
 * Rewrites selected fields of request and response bodies by encrypting, decrypting or masking
 * them according to path rules. On the request side, rules are picked by target and method, and
 * applyBodyFieldRules then hands the body to a form, JSON or multipart rewriter, which passes
 * field values through applyFieldRuleValue. Masking is kept apart and touches only the preview
 * text. On the response side, either the whole body is decrypted or dotted field paths are walked
 * through the parsed JSON. The functions share no mutable state, and encrypted values have one
 * layout throughout: a 12-byte nonce, the ciphertext and a 16-byte tag, all in base64.
 */
#include "agent/fieldrules/field_rules.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/fieldrules/multipart.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"
#include "common/url.h"
#include "engine/rules/path_exceptions.h"

namespace quarn::agent {
namespace {

using json = nlohmann::json;

// Invalid UTF-8 is replaced instead of making dump throw, which matters because decrypted
// plaintext can hold arbitrary bytes.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// One member of a top-level JSON object: its key and the byte range of its value.
struct Member {
  std::string key;
  // Half-open range into the scanned text. The offsets go stale as soon as that text is edited.
  size_t begin = 0, end = 0;
};

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the closing quote. The character after a backslash is stepped over,
// so an escaped quote does not end the string.
size_t skipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Returns the index just past the value starting at i. It only finds the extent and checks no
// syntax, so it relies on the document having been validated first.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON nests them
    // properly. Strings are skipped whole, so in [1,"]"] the quoted bracket is not counted.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark, so they run up to the next separator or
  // whitespace.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r')
    ++i;
  return i;
}

// Members of a document already known to be one valid JSON object.
std::vector<Member> topLevelMembers(std::string_view s) {
  // In {"a": 12} the key ends at 4, the colon is passed to 5, whitespace moves on to 6, and the
  // member gets begin 6 and end 8.
  std::vector<Member> out;
  size_t i = skipWS(s, 0) + 1;  // past '{'
  for (;;) {
    i = skipWS(s, i);
    if (i >= s.size() || s[i] == '}') break;
    size_t keyEnd = skipString(s, i);
    Member m;
    m.key = json::parse(s.substr(i, keyEnd - i)).get<std::string>();
    i = skipWS(s, keyEnd) + 1;  // past ':'
    i = skipWS(s, i);
    m.begin = i;
    m.end = skipValue(s, i);
    out.push_back(std::move(m));
    i = skipWS(s, m.end);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

// The text a rule works on: a string's content, a number in plain decimal, anything else as JSON.
std::string valueText(std::string_view raw) {
  json v = json::parse(raw);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    // integers keep their digits exactly; other numbers in the shortest plain decimal form
    bool integer = !raw.empty() && raw.find_first_not_of("-0123456789") == std::string_view::npos;
    // Returning the raw digits avoids going through a double, which would round integers above
    // 2^53.
    if (integer) return std::string(raw);
    double d = v.get<double>();
    // Fixed notation of a double can need over 300 characters, such as 309 digits near the top of
    // the range, so the buffer is sized for that. An input of 1e3 comes out as 1000.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return dumpJSON(v);
}

// The field name is written as a JSON string, so control characters in it are escaped and cannot
// break the log line. The value itself is not passed in.
void logRuleFailure(const std::string& action, const char* where, const std::string& field, const Error& err) {
  log::Printf("[field-rule] {} on {} field {}: {}", action, where, json(field).dump(), err.message);
}

}  // namespace

// --- rule selection ---

std::vector<PathFieldRule> fieldRulesForRequest(const std::vector<PathExceptionConfig>& exceptions,
                                                std::string_view target, std::string_view method) {
  // Rules come from a single matching entry and are then filtered by method, keeping their
  // configured order. No match gives an empty list.
  std::vector<PathFieldRule> out;
  if (exceptions.empty()) return out;
  const PathExceptionConfig* ex = engine::MatchPathExceptionWithFieldRules(target, exceptions);
  if (!ex) return out;
  for (const auto& r : ex->FieldRules)
    if (engine::MethodAllowed(r.Methods, method)) out.push_back(r);
  return out;
}

// Keeps the configured order. Mask rules appear in neither this result nor that of
// onlyEncryptRules.
std::vector<PathFieldRule> onlyDecryptRules(const std::vector<PathFieldRule>& rules) {
  std::vector<PathFieldRule> out;
  for (const auto& r : rules)
    if (r.Action == "decrypt_aes") out.push_back(r);
  return out;
}

std::vector<PathFieldRule> onlyEncryptRules(const std::vector<PathFieldRule>& rules) {
  std::vector<PathFieldRule> out;
  for (const auto& r : rules)
    if (r.Action == "encrypt_aes") out.push_back(r);
  return out;
}

// An empty source or "any" fits every kind. A "form" rule also covers multipart bodies, but a
// "multipart" rule does not cover URL-encoded ones. An unknown source matches nothing, so such a
// rule has no effect.
bool fieldRuleMatchesSource(std::string_view kind, const PathFieldRule& rule) {
  std::string src = common::ToLowerASCII(rule.Source);
  if (src.empty() || src == "any") return true;
  if (src == "form") return kind == "form" || kind == "multipart";
  if (src == "json" || src == "body.json") return kind == "json";
  if (src == "multipart") return kind == "multipart";
  return false;
}

// --- cipher ---

Result<std::string> aesKeyFromHex(std::string_view hex) {
  auto key = common::HexDecode(hex);
  // The key must be exactly 64 hex digits, giving 32 bytes; the shorter AES key sizes are refused.
  if (!key) return Fail("invalid AES key hex: encoding/hex: invalid byte or odd length");
  if (key->size() != 32) return Fail("AES-256 key must be 32 bytes, got " + std::to_string(key->size()));
  return *key;
}

// The key is raw bytes, not hex. Five bytes of plaintext give 12 + 5 + 16 = 33 bytes, and empty
// plaintext gives 28.
Result<std::string> aesGCMEncrypt(std::string_view key, std::string_view plain) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  std::string out(12 + plain.size() + 16, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a new nonce, because repeating one under the same key breaks GCM. Encrypting
  // the same value twice therefore gives different output.
  if (RAND_bytes(nonce, 12) != 1) return Fail("random source failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, total = 0;
  auto* ct = nonce + 12;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return Fail("cipher: encryption failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1) return Fail("cipher: encryption failed");
  total += len;
  // The tag exists only after the final call, and GCM adds no padding, so it lands directly behind
  // the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, ct + total) != 1) return Fail("cipher: tag failed");
  return out;
}

// Expects the layout written by aesGCMEncrypt. Input of 12 to 27 bytes has room for a nonce but no
// full tag, and is reported as an authentication failure.
Result<std::string> aesGCMDecrypt(std::string_view key, std::string_view data) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (data.size() < 12) return Fail("ciphertext too short");
  std::string_view sealed = data.substr(12);
  if (sealed.size() < 16) return Fail("cipher: message authentication failed");
  std::string_view ct = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(ct.size() + 16, '\0');
  int len = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(data.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1)
    return Fail("cipher: message authentication failed");
  total = len;
  // The expected tag has to be set before the final call, which compares it. Until that call
  // succeeds the bytes in out are unauthenticated, so they are not returned on failure.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
    return Fail("cipher: message authentication failed");
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// Takes the raw key, not hex. On failure it returns the text exactly as given, surrounding
// whitespace included, with false, so callers can leave values that are not encrypted as they are.
std::pair<std::string, bool> aesDecryptBase64String(std::string_view text, std::string_view key) {
  std::string_view t = common::TrimSpace(text);
  auto raw = common::Base64Decode(t);
  if (!raw) raw = common::Base64Decode(t, common::Base64Alphabet::URL, true);
  if (!raw) return {std::string(text), false};
  auto plain = aesGCMDecrypt(key, *raw);
  if (!plain) return {std::string(text), false};
  return {std::move(*plain), true};
}

// Decryption here neither trims the value nor tries the URL alphabet, unlike
// aesDecryptBase64String, and it reports failures as errors. An action not listed returns the
// value unchanged, which the body rewriters still count as a change.
Result<std::string> applyFieldRuleValue(std::string_view value, const PathFieldRule& rule) {
  if (rule.Action == "mask") return std::string("[MASKED]");
  if (rule.Action == "decrypt_aes") {
    auto key = aesKeyFromHex(rule.AESKey);
    if (!key) return Fail(key.error());
    auto raw = common::Base64Decode(value);
    if (!raw) return Fail("illegal base64 data");
    return aesGCMDecrypt(*key, *raw);
  }
  if (rule.Action == "encrypt_aes") {
    auto key = aesKeyFromHex(rule.AESKey);
    if (!key) return Fail(key.error());
    auto sealed = aesGCMEncrypt(*key, value);
    if (!sealed) return Fail(sealed.error());
    return common::Base64Encode(*sealed);
  }
  return std::string(value);
}

// --- request bodies ---

BodyAndType applyFieldRulesURLEncoded(std::string_view body, std::string_view contentType,
                                      const std::vector<PathFieldRule>& rules) {
  // This copy is returned whenever parsing fails or no rule applies, so an untouched body keeps
  // its exact bytes.
  BodyAndType unchanged{std::string(body), std::string(contentType)};
  auto parsed = common::ParseQuery(body);
  if (parsed.error) return unchanged;
  auto form = std::move(parsed.values);
  bool changed = false;
  for (const auto& r : rules) {
    if (!fieldRuleMatchesSource("form", r)) continue;
    auto it = form.find(r.Field);
    if (it == form.end()) continue;
    // A field with no values is treated as an empty string. Only the first value is processed.
    auto v = applyFieldRuleValue(it->second.empty() ? "" : it->second.front(), r);
    if (!v) {
      logRuleFailure(r.Action, "form", r.Field, v.error());
      continue;
    }
    // The result replaces the whole value list, so a=1&a=2 leaves with a single a. A later rule
    // for the same field works on this new value.
    it->second = {std::move(*v)};
    changed = true;
  }
  if (!changed) return unchanged;
  // Once something has changed, the whole form is encoded anew, so the original field order and
  // escaping are not kept.
  std::string out;
  for (const auto& [k, vs] : form) {  // sorted by name
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += common::QueryEscape(k) + "=" + common::QueryEscape(v);
    }
  }
  return {out, std::string(contentType)};
}

BodyAndType applyFieldRulesJSON(std::string_view body, std::string_view contentType,
                                const std::vector<PathFieldRule>& rules) {
  BodyAndType unchanged{std::string(body), std::string(contentType)};
  // Validation comes first because the scanner and valueText rely on well-formed input. Arrays and
  // scalars at the top level are left alone.
  if (!json::accept(body)) return unchanged;
  std::string doc(body);
  size_t first = skipWS(doc, 0);
  if (first >= doc.size() || doc[first] != '{') return unchanged;
  bool changed = false;
  // Only the touched members are rewritten; everything else keeps its bytes, so large integers
  // and number formatting elsewhere in the document survive.
  for (const auto& r : rules) {
    if (!fieldRuleMatchesSource("json", r)) continue;
    // Scanned again for each rule, since an earlier replacement may have shifted the offsets.
    auto members = topLevelMembers(doc);
    const Member* m = nullptr;
    for (const auto& cand : members)
      if (cand.key == r.Field) m = &cand;  // the last of duplicate keys counts, as in a decoder
    if (!m) continue;
    auto v = applyFieldRuleValue(valueText(std::string_view(doc).substr(m->begin, m->end - m->begin)), r);
    if (!v) {
      logRuleFailure(r.Action, "json", r.Field, v.error());
      continue;
    }
    // The result is written as a JSON string whatever the old type was. A number 42 that is
    // encrypted and later decrypted comes back as "42".
    doc.replace(m->begin, m->end - m->begin, dumpJSON(json(*v)));
    changed = true;
  }
  if (!changed) return unchanged;
  return {doc, std::string(contentType)};
}

BodyAndType applyFieldRulesMultipart(std::string_view body, std::string_view contentType,
                                     const std::vector<PathFieldRule>& rules) {
  BodyAndType unchanged{std::string(body), std::string(contentType)};
  auto media = ParseMediaType(contentType);
  if (!media) return unchanged;
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) return unchanged;
  // Of several rules for one name the last wins, whereas the form and JSON rewriters apply them in
  // turn. The pointers refer to the caller's vector, which outlives this map.
  std::map<std::string, const PathFieldRule*> byName;
  for (const auto& r : rules)
    if (fieldRuleMatchesSource("multipart", r)) byName[r.Field] = &r;
  if (byName.empty()) return unchanged;
  auto parts = ReadMultipart(body, boundary->second);
  if (!parts) return unchanged;
  bool changed = false;
  // Parts sharing a name are all processed, each with its own content.
  for (auto& p : *parts) {
    auto it = byName.find(p.name);
    if (it == byName.end()) continue;
    auto v = applyFieldRuleValue(p.content, *it->second);
    if (!v) {
      logRuleFailure(it->second->Action, "multipart", p.name, v.error());
      continue;
    }
    p.content = std::move(*v);
    changed = true;
  }
  if (!changed) return unchanged;
  // The body is written with a new boundary that is announced in the returned content type, so the
  // two must be sent on together.
  std::string newBoundary = RandomBoundary();
  return {WriteMultipart(*parts, newBoundary), "multipart/form-data; boundary=" + newBoundary};
}

// Kind selects the rewriter; an unknown kind leaves the body as it is.
BodyAndType applyBodyFieldRules(std::string_view body, std::string_view contentType, std::string_view kind,
                                const std::vector<PathFieldRule>& rules) {
  BodyAndType unchanged{std::string(body), std::string(contentType)};
  if (body.empty() || rules.empty()) return unchanged;
  std::vector<PathFieldRule> active;
  // Mask rules are dropped here, so masking never alters the body itself, only the preview.
  for (const auto& r : rules)
    if (r.Action != "mask") active.push_back(r);
  if (active.empty()) return unchanged;
  if (kind == "form") return applyFieldRulesURLEncoded(body, contentType, active);
  if (kind == "json") return applyFieldRulesJSON(body, contentType, active);
  if (kind == "multipart") return applyFieldRulesMultipart(body, contentType, active);
  return unchanged;
}

std::string applyMaskToBodyPreview(std::string_view preview, std::string_view kind,
                                   const std::vector<PathFieldRule>& rules) {
  std::string out(preview);
  if (out.empty()) return out;
  for (const auto& r : rules) {
    if (r.Action != "mask" || !fieldRuleMatchesSource(kind, r)) continue;
    size_t at = out.find(r.Field + "=");
    if (at == std::string::npos) continue;
    size_t start = at + r.Field.size() + 1;
    // For field pin in a=1&pin=1234&b=2, at is 4, start is 8 and end is 12, giving
    // a=1&pin=[MASKED]&b=2. With no ampersand after it, the mask runs to the end of the preview.
    size_t end = out.find('&', start);
    out.replace(start, (end == std::string::npos ? out.size() : end) - start, "[MASKED]");
  }
  return out;
}

// --- responses ---

namespace {

const PathExceptionConfig* firstMatch(const std::vector<PathExceptionConfig>& exceptions, std::string_view target) {
  return exceptions.empty() ? nullptr : engine::MatchPathException(target, exceptions);
}

// A response rule with its path split at the dots and its key already decoded to raw bytes, so
// neither is repeated for each array element.
struct CompiledResponseRule {
  std::vector<std::string> parts;
  std::string key;
};

void applyFieldPath(json& obj, const std::vector<std::string>& parts, size_t at, const std::string& key);

// Paths start at an object. Arrays at the top are searched through any depth of nesting, and
// scalars are left alone. Rules run in order on the same node, so a later one sees what an earlier
// one decrypted.
void applyToNode(json& node, const std::vector<CompiledResponseRule>& rules) {
  if (node.is_object()) {
    for (const auto& r : rules) applyFieldPath(node, r.parts, 0, r.key);
  } else if (node.is_array()) {
    for (auto& el : node) applyToNode(el, rules);
  }
}

// The caller must pass a string node, or get throws. A value that fails to decrypt stays as it
// was, and plaintext that is itself JSON is still stored as a string.
void decryptInPlace(json& v, const std::string& key) {
  auto [plain, ok] = aesDecryptBase64String(v.get<std::string>(), key);
  if (ok) v = plain;
}

// Needs an object and an index within parts. A missing name ends the walk without an error.
void applyFieldPath(json& obj, const std::vector<std::string>& parts, size_t at, const std::string& key) {
  auto it = obj.find(parts[at]);
  if (it == obj.end()) return;
  json& v = *it;
  // At the last name a string is decrypted, and so is each string directly inside an array. Other
  // types are left alone.
  if (at + 1 == parts.size()) {
    if (v.is_string()) {
      decryptInPlace(v, key);
    } else if (v.is_array()) {
      for (auto& el : v)
        if (el.is_string()) decryptInPlace(el, key);
    }
    return;
  }
  if (v.is_object()) {
    applyFieldPath(v, parts, at + 1, key);
  } else if (v.is_array()) {
    // Arrays take up no path segment: items.secret reaches secret in each object of items. One
    // further array level is entered, but nothing nested deeper.
    for (auto& el : v) {
      if (el.is_object()) {
        applyFieldPath(el, parts, at + 1, key);
      } else if (el.is_array()) {
        for (auto& inner : el)
          if (inner.is_object()) applyFieldPath(inner, parts, at + 1, key);
      }
    }
  }
}

}  // namespace

// An empty result means no entry matched or the matching entry has no key set.
std::string responseDecryptKeyForURI(const std::vector<PathExceptionConfig>& exceptions, std::string_view target) {
  const auto* ex = firstMatch(exceptions, target);
  return ex ? ex->ResponseDecryptAES : std::string();
}

std::vector<ResponseFieldRule> responseFieldRulesForURI(const std::vector<PathExceptionConfig>& exceptions,
                                                        std::string_view target) {
  const auto* ex = firstMatch(exceptions, target);
  return ex ? ex->ResponseFieldRules : std::vector<ResponseFieldRule>{};
}

// Handles a body that is one base64 text. Unlike the field variant, any failure is returned as an
// error.
Result<std::string> decryptResponseBody(std::string_view body, std::string_view keyHex) {
  auto key = aesKeyFromHex(keyHex);
  if (!key) return Fail(key.error());
  auto raw = common::Base64Decode(common::TrimSpace(body));
  if (!raw) return Fail("base64 decode: illegal base64 data");
  return aesGCMDecrypt(*key, *raw);
}

// A bad key in any rule fails the call before a field is touched, while a field that does not
// decrypt is left as it is. The whole document is serialised again, so spacing and key order are
// not kept.
Result<std::string> decryptResponseJSONFields(std::string_view body, const std::vector<ResponseFieldRule>& rules) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("json parse: invalid JSON");
  std::vector<CompiledResponseRule> compiled;
  for (const auto& r : rules) {
    auto key = aesKeyFromHex(r.AESKey);
    if (!key) return Fail("field " + json(r.Field).dump() + ": " + key.error().message);
    CompiledResponseRule c;
    c.key = std::move(*key);
    size_t i = 0;
    for (;;) {
      // For a.b, the first pass finds the dot at 1 and stores a, then i becomes 2 and the rest, b,
      // is stored. At least one part is always stored, even for an empty field, so applyFieldPath
      // can index part 0.
      size_t dot = r.Field.find('.', i);
      c.parts.push_back(r.Field.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
      if (dot == std::string::npos) break;
      i = dot + 1;
    }
    compiled.push_back(std::move(c));
  }
  applyToNode(doc, compiled);
  return dumpJSON(doc);
}

}  // namespace quarn::agent
