// Detection regression tables: for each class of attack, attacks that must be blocked and honest
// texts that must pass, judged by Analyze with the built-in rules document and Debian's Core Rule
// Set. One file per class in tests/fixtures/detection; each row names where the text is placed.
// The side-by-side block rates over whole corpora are the quality harness's (make quality).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "analyzers/sql/sql_parser_pool.h"
#include "application/analyze.h"
#include "common/url.h"
#include "corpus/default_config.h"
#include "support/test_support.h"

namespace quarn::corpus {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string where;  // file:line
  bool block = false;
  std::string placement;
  std::string text;
};

// \n, \r, \t, \xNN and \\ stand for bytes a line cannot hold.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[i + 1];
    if (n == 'n' || n == 'r' || n == 't' || n == '\\') {
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : '\\';
      ++i;
    } else if (n == 'x' && i + 3 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "block|pass <TAB> placement <TAB> text"; lines starting with "#" and empty lines are skipped.
std::vector<Row> readTables(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tsv") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Row> rows;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      std::string where = f.filename().string() + ":" + std::to_string(n);
      size_t a = line.find('\t');
      size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      std::string expect = line.substr(0, a);
      if (b == std::string::npos || (expect != "block" && expect != "pass")) {
        ADD_FAILURE() << where << ": want \"block|pass<TAB>placement<TAB>text\"";
        continue;
      }
      rows.push_back({where, expect == "block", line.substr(a + 1, b - a - 1), unescape(line.substr(b + 1))});
    }
  }
  return rows;
}

// Every byte but the unreserved ones percent-encoded, as a path segment or cookie value.
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The same places as the quality harness's (scripts/quality/placements.py).
std::optional<domain::IncomingRequest> place(const std::string& placement, const std::string& text) {
  const std::string esc = common::QueryEscape(text);
  if (placement == "query") return BrowserRequest("GET", "/search?q=" + esc + "&page=2");
  // The request target as a client sends it, escapes and all.
  if (placement == "target") return BrowserRequest("GET", text);
  if (placement == "path") return BrowserRequest("GET", "/products/" + percentEncode(text) + "/reviews");
  if (placement == "form") {
    return BrowserRequest("POST", "/account/update", "name=Ada+Lovelace&comment=" + esc + "&submit=Save",
                    "application/x-www-form-urlencoded");
  }
  if (placement == "json") {
    return BrowserRequest("POST", "/api/v1/comments", "{\"author\":\"Ada\",\"comment\":" + jsonString(text) + ",\"rating\":5}",
                    "application/json");
  }
  if (placement == "multipart") {
    const std::string boundary = "----QualityFormBoundary7MA4YWxkTrZu0gW";
    return BrowserRequest("POST", "/upload",
                    "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nReport\r\n--" +
                        boundary + "\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\n" + text + "\r\n--" +
                        boundary + "--\r\n",
                    "multipart/form-data; boundary=" + boundary);
  }
  // A SOAP request whose value is a text node, or an attribute value.
  if (placement == "xml" || placement == "xml_attr") {
    std::string v = xmlEscape(text);
    std::string call = placement == "xml" ? "<m:Find><m:name>" + v + "</m:name></m:Find>"
                                          : "<m:Find filter=\"" + v + "\"><m:name>Ada</m:name></m:Find>";
    return BrowserRequest("POST", "/ws/customers",
                          "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                          "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:m=\"urn:shop\"><soap:Body>" +
                              call + "</soap:Body></soap:Envelope>",
                          "text/xml; charset=utf-8");
  }
  // A form whose fields follow control bytes and are followed by filler: past 1 KiB, more than
  // one byte in 64 a control byte.
  if (placement == "form_padded") {
    return BrowserRequest("POST", "/account/update",
                          std::string(40, '\x01') + "name=Ada+Lovelace&comment=" + esc + "&notes=" + std::string(1200, 'a'),
                          "application/x-www-form-urlencoded");
  }
  if (placement == "cookie") {
    auto r = BrowserRequest("GET", "/account");
    r.Headers["Cookie"] = {"session=8f14e45fceea167a5a36dedd4bea2543; pref=" + percentEncode(text)};
    return r;
  }
  if (placement == "header") {
    auto r = BrowserRequest("GET", "/account");
    r.Headers["X-Api-Version"] = {text};
    return r;
  }
  return std::nullopt;
}

TEST(DetectionTables, EachRowJudgedAsListed) {
  analyzers::ProbeSQLParser();
  auto waf = DebianCRS();
  const std::string why = waf ? std::string() : waf.error().message;
  QUARN_REQUIRE_PEER(waf.has_value(), why);
  auto config = DefaultDocumentConfig(*waf);
  ASSERT_TRUE(config) << config.error().message;

  auto rows = readTables(fs::path(QUARN_SOURCE_DIR) / "tests" / "fixtures" / "detection");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    auto req = place(row.placement, row.text);
    if (!req) {
      ADD_FAILURE() << row.where << ": unknown placement \"" << row.placement << "\"";
      continue;
    }
    auto r = application::Analyze({}, *req, *config);
    const bool blocked = r.Action == "block";
    EXPECT_EQ(blocked, row.block) << row.where << " (" << row.placement << ") " << ::testing::PrintToString(row.text)
                                  << ": " << r.Action << " " << r.AnalyzeMethod << " " << r.MatchDetail << " @"
                                  << r.MatchSource;
  }
}

}  // namespace
}  // namespace quarn::corpus
