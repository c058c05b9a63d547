/*
 * Answers the editors' reference lists as JSON objects whose keys keep the order they are written
 * in. Country codes come from the geo table and user agents from the engine's default list. The
 * JA3 list is read from its file on each request, so that the remark beside each hash can be sent
 * along.
 */
#include "api/handlers/reference_lists.h"

#include <fstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/reply.h"
#include "common/unicode.h"
#include "engine/bot/default_lists.h"
#include "geo/country_table.h"

namespace quarn::api {
namespace {

using nlohmann::ordered_json;

}  // namespace

Result<std::vector<JA3DefaultBlocklistItem>> readJA3BlocklistWithComments(const std::vector<std::string>& candidates) {
  using engine::ListLine;
  const size_t maxLine = engine::DefaultListMaxLine(engine::DefaultListKind::JA3);
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    // A file that does not open passes the turn to the next candidate. Once one opens it decides
    // the result, even when it holds no entries.
    if (!in.is_open()) continue;
    std::vector<JA3DefaultBlocklistItem> items;
    std::unordered_set<std::string> seen;
    std::string line;
    for (;;) {
      switch (engine::ReadListLine(in, line, maxLine)) {
        case ListLine::End:
          return items;
        case ListLine::TooLong:
          return Fail("read " + path + ": line too long");
        case ListLine::Failed:
          return Fail("read " + path + ": read error");
        // Leaves the switch, not the loop: the line is parsed below.
        case ListLine::Line:
          break;
      }
      std::string_view text = common::TrimSpace(line);
      if (text.empty() || text.front() == '#') continue;
      // The first blank or tab ends the hash: "ABC12 some client" gives "abc12" and "some client".
      // Without a gap substr takes the whole line and the comment stays empty.
      size_t gap = text.find_first_of(" \t");
      std::string hash = common::ToLowerUnicode(common::TrimSpace(text.substr(0, gap)));
      std::string comment = gap == std::string_view::npos ? "" : std::string(common::TrimSpace(text.substr(gap + 1)));
      // Compared in lower case, so "ABC" after "abc" is a duplicate. The first entry keeps its
      // place and its comment.
      if (hash.empty() || !seen.insert(hash).second) continue;
      items.push_back({std::move(hash), std::move(comment)});
    }
  }
  return std::vector<JA3DefaultBlocklistItem>{};
}

Status UADefaultBlocklist(net::Ctx& c) {
  const auto& ua = engine::DefaultBadBotUABlocklist();
  // "items" is null for a list with nothing in it, whether or not a file was found
  ordered_json doc = {{"source", "security-data/user-agents/bot.txt"},
                      {"items", ua.empty() ? ordered_json(nullptr) : ordered_json(ua)}};
  return c.SendJSON(200, doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

Status JA3DefaultBlocklist(net::Ctx& c) {
  auto items = readJA3BlocklistWithComments(engine::DefaultListCandidates(engine::DefaultListKind::JA3));
  if (!items) return ReplyError(c, 500, "Failed to load default JA3 blocklist", "INTERNAL_ERROR");
  auto list = ordered_json::array();
  for (const auto& item : *items) {
    ordered_json entry = {{"hash", item.Hash}};
    if (!item.Comment.empty()) entry["comment"] = item.Comment;
    list.push_back(std::move(entry));
  }
  ordered_json doc = {{"source", "security-data/ja3/ja3.txt"}, {"items", items->empty() ? ordered_json(nullptr) : list}};
  return c.SendJSON(200, doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

Status CountryCodes(net::Ctx& c) {
  auto codes = ordered_json::array();
  auto list = ordered_json::array();
  // the table is a std::map: ascending by byte value already
  for (const auto& [code, name] : geo::CountryCodesWithNames()) {
    // Both arrays are filled in the same pass, so equal positions name the same country.
    codes.push_back(code);
    list.push_back({{"code", code}, {"name", name}});
  }
  ordered_json doc = {{"codes", std::move(codes)}, {"list", std::move(list)}};
  return c.SendJSON(200, doc.dump());
}

}  // namespace quarn::api
