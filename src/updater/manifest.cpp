// The release feed's manifest: what the newest release is and where its executables lie.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "updater/fetch.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

using nlohmann::json;

// A manifest larger than this is no manifest; the limit keeps a broken feed from filling memory.
constexpr size_t kMaxManifestBytes = 4 << 20;

// Absent and null read as empty, as the feed may leave keys out.
Status readText(const json& obj, const char* key, std::string& out) {
  // For an absent or null key out is left untouched, so callers pass a string that is still empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("\"{}\" is {}, not a text", key, it->type_name()));
  out = it->get<std::string>();
  return {};
}

Result<BinaryInfo> readBinary(const std::string& name, const json& entry) {
  BinaryInfo b;
  // A null entry is kept under its name with empty fields; it is not an error.
  if (entry.is_null()) return b;
  if (!entry.is_object()) return Fail(fmt::format("binary \"{}\" is {}, not an object", name, entry.type_name()));
  if (auto st = readText(entry, "url", b.URL); !st) return Fail(st.error().Wrap("binary \"" + name + "\""));
  if (auto st = readText(entry, "sha256", b.SHA256); !st) return Fail(st.error().Wrap("binary \"" + name + "\""));
  return b;
}

}  // namespace

Result<VersionManifest> ParseManifest(std::string_view body) {
  json doc;
  try {
    // The parser throws on malformed text; catching it here turns that into a Result like the
    // other failures.
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  VersionManifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Fail(fmt::format("the document is {}, not an object", doc.type_name()));
  // Each key is paired with a pointer to its field in m, so readText fills the manifest directly.
  // The first key of a wrong type ends the parse, and no partly filled manifest is returned.
  for (auto [key, out] : {std::pair{"version", &m.Version}, std::pair{"released_at", &m.ReleasedAt},
                          std::pair{"changelog", &m.Changelog}}) {
    if (auto st = readText(doc, key, *out); !st) return Fail(st.error());
  }
  auto bins = doc.find("binaries");
  if (bins == doc.end() || bins->is_null()) return m;
  if (!bins->is_object()) return Fail(fmt::format("\"binaries\" is {}, not an object", bins->type_name()));
  // Set before the loop so that an empty "binaries" object gives an empty map, which callers can
  // tell from the missing or null key that gives none.
  m.Binaries.emplace();
  for (const auto& [name, entry] : bins->items()) {
    auto b = readBinary(name, entry);
    if (!b) return Fail(b.error());
    (*m.Binaries)[name] = std::move(*b);
  }
  return m;
}

Result<VersionManifest> CheckLatest(const std::string& feedURL, const FetchOptions& options) {
  // Trailing slashes are cut so the path joins with exactly one: "base//" gives
  // "base/latest.json".
  std::string base = feedURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = OpenGet(base + "/latest.json", options);
  if (!body) return Fail(body.error().Wrap("fetch latest.json"));
  if ((*body)->Status() != 200) return Fail(fmt::format("releases server returned {}", (*body)->Status()));
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error().Wrap("decode latest.json"));
    if (*n == 0) break;
    // Tested before appending, so text never grows past 4,194,304 bytes: with 4,190,000 held, a
    // read of 8,000 fails, while a manifest of exactly the limit passes.
    if (text.size() + *n > kMaxManifestBytes)
      return Fail(fmt::format("decode latest.json: larger than {} bytes", kMaxManifestBytes));
    text.append(buf, *n);
  }
  auto m = ParseManifest(text);
  if (!m) return Fail(m.error().Wrap("decode latest.json"));
  return m;
}

}  // namespace quarn::updater
