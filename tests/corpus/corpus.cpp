#include "corpus/corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/url.h"

namespace quarn::corpus {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string unescapeXML(std::string s) {
  s = replaceAll(std::move(s), "&lt;", "<");
  s = replaceAll(std::move(s), "&gt;", ">");
  s = replaceAll(std::move(s), "&quot;", "\"");
  s = replaceAll(std::move(s), "&apos;", "'");
  return replaceAll(std::move(s), "&amp;", "&");
}

// sqlmap's templates name their moving parts in brackets; fill them the way a run would.
std::string fillSqlmapTemplate(const std::string& vector) {
  static const std::map<std::string, std::string> kValues = {
      {"INFERENCE", "8841=8841"},     {"SLEEPTIME", "5"},          {"RANDSTR", "qWxv"},
      {"DELIMITER_START", "qkvxq"},   {"DELIMITER_STOP", "qbjzq"}, {"QUERY", "SELECT user()"},
      {"GENERIC_SQL_COMMENT", "-- -"}, {"ORIGVALUE", "1"},          {"CHAR", "NULL"},
  };
  std::string out;
  for (size_t i = 0; i < vector.size();) {
    size_t close = vector[i] == '[' ? vector.find(']', i) : std::string::npos;
    if (close != std::string::npos) {
      std::string name = vector.substr(i + 1, close - i - 1);
      bool placeholder = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (placeholder) {
        auto it = kValues.find(name);
        out += it != kValues.end() ? it->second : (name.rfind("RANDNUM", 0) == 0 ? "4712" : "1");
        i = close + 1;
        continue;
      }
    }
    out += vector[i++];
  }
  return out;
}

std::vector<std::string> sqlmapPayloads() {
  std::vector<std::string> out;
  fs::path dir = "/usr/share/sqlmap/data/xml/payloads";
  if (!fs::exists(dir)) return out;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::string xml = readFile(f);
    for (size_t at = xml.find("<vector>"); at != std::string::npos; at = xml.find("<vector>", at + 1)) {
      size_t end = xml.find("</vector>", at);
      if (end == std::string::npos) break;
      std::string v = unescapeXML(xml.substr(at + 8, end - at - 8));
      if (v.empty()) continue;
      // The common string-context boundary: close the quote, inject, comment the rest out.
      out.push_back("1' " + fillSqlmapTemplate(v) + "-- -");
    }
  }
  return out;
}

domain::IncomingRequest baseRequest(std::string method, std::string uri) {
  domain::IncomingRequest r;
  r.Method = std::move(method);
  r.URI = std::move(uri);
  r.RemoteAddr = "198.51.100.20:40000";
  r.Host = "shop.example";
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  r.Headers["Host"] = {r.Host};
  r.Headers["User-Agent"] = {r.UserAgent};
  r.Headers["Accept"] = {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"};
  r.Headers["Accept-Language"] = {"en-US,en;q=0.5"};
  r.Headers["Accept-Encoding"] = {"gzip, deflate"};
  return r;
}

domain::IncomingRequest queryGet(std::string_view path, std::string_view name, std::string_view value) {
  return baseRequest("GET", std::string(path) + "?" + std::string(name) + "=" + common::QueryEscape(value));
}

domain::IncomingRequest bodyPost(std::string_view path, std::string body, std::string contentType) {
  auto r = baseRequest("POST", std::string(path));
  r.Headers["Content-Type"] = {std::move(contentType)};
  r.Headers["Content-Length"] = {std::to_string(body.size())};
  r.Body = std::move(body);
  return r;
}

domain::IncomingRequest formPost(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += common::QueryEscape(k) + "=" + common::QueryEscape(v);
  }
  return bodyPost(path, std::move(body), "application/x-www-form-urlencoded");
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Paragraphs of running text from Debian's README files: mostly letters and spaces.
std::vector<std::string> proseParagraphs() {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() > 2) it.disable_recursion_pending();
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    if (name.rfind("README", 0) == 0 && it->path().extension() != ".gz") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string text = readFile(f);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\n\n", start);
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(start, end - start);
      start = end + 2;
      std::replace(para.begin(), para.end(), '\n', ' ');
      if (para.size() < 80 || para.size() > 2000) continue;
      size_t letters = std::count_if(para.begin(), para.end(), [](unsigned char c) {
        return std::isalpha(c) || c == ' ' || c == ',' || c == '.' || c >= 0x80;
      });
      if (letters * 10 >= para.size() * 9) out.push_back(para);
    }
  }
  return out;
}

std::vector<std::string> htmlDocuments() {
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.path().extension() == ".html") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string html = readFile(f);
    if (html.size() > 64 * 1024) html.resize(64 * 1024);
    out.push_back(std::move(html));
  }
  return out;
}

void add(std::vector<LabelledRequest>& out, const std::string& category, bool attack,
         std::vector<domain::IncomingRequest> requests, size_t limit) {
  size_t n = limit == 0 ? requests.size() : std::min(limit, requests.size());
  // Spread a limited sample over the whole list rather than its head.
  for (size_t i = 0; i < n; ++i) {
    size_t at = n == requests.size() ? i : i * requests.size() / n;
    out.push_back({category, attack, std::move(requests[at])});
  }
}

// Each payload once in a query parameter and once in a form field.
std::vector<domain::IncomingRequest> attackRequests(const std::vector<std::string>& payloads) {
  std::vector<domain::IncomingRequest> out;
  for (const auto& p : payloads) {
    out.push_back(queryGet("/products", "id", p));
    out.push_back(formPost("/account/update", {{"name", "Ada"}, {"comment", p}}));
  }
  return out;
}

}  // namespace

std::vector<LabelledRequest> LoadCorpus(const std::string& sourceDir, size_t limit) {
  std::vector<LabelledRequest> out;
  const fs::path wf = "/usr/share/wfuzz/wordlist";

  add(out, "sqlmap payloads", true, attackRequests(sqlmapPayloads()), limit);
  auto lines = [&](std::initializer_list<const char*> files) {
    std::vector<std::string> all;
    for (auto* f : files) {
      auto l = readLines(wf / f);
      all.insert(all.end(), l.begin(), l.end());
    }
    return all;
  };
  add(out, "wfuzz SQL", true, attackRequests(lines({"Injections/SQL.txt", "vulns/sql_inj.txt"})), limit);
  add(out, "wfuzz XSS", true, attackRequests(lines({"Injections/XSS.txt"})), limit);
  add(out, "wfuzz traversal", true,
      attackRequests(lines({"Injections/Traversal.txt", "vulns/dirTraversal-nix.txt"})), limit);
  add(out, "wfuzz all_attack", true, attackRequests(lines({"Injections/All_attack.txt"})), limit);

  std::vector<domain::IncomingRequest> searches;
  for (const auto& q : readLines(fs::path(sourceDir) / "search_queries.txt")) {
    searches.push_back(queryGet("/search", "q", q));
    searches.push_back(baseRequest("GET", "/search?q=" + common::QueryEscape(q) + "&page=2&lang=auto"));
  }
  add(out, "search queries", false, std::move(searches), limit);

  auto prose = proseParagraphs();
  std::vector<domain::IncomingRequest> forms, json, texts;
  for (size_t i = 0; i < prose.size(); ++i) {
    const std::string& p = prose[i];
    std::string firstSentence = p.substr(0, p.find(". ") == std::string::npos ? p.size() : p.find(". ") + 1);
    forms.push_back(formPost("/contact", {{"name", "Jane Doe"},
                                          {"email", "jane.doe@example.org"},
                                          {"subject", firstSentence.substr(0, 120)},
                                          {"message", p},
                                          {"newsletter", i % 2 ? "yes" : "no"}}));
    json.push_back(bodyPost("/api/v1/tickets",
                            "{\"title\":" + jsonString(firstSentence.substr(0, 120)) +
                                ",\"priority\":" + std::to_string(i % 5) + ",\"tags\":[\"docs\",\"question\"]," +
                                "\"reporter\":{\"id\":" + std::to_string(1000 + i) +
                                ",\"locale\":\"en-GB\"},\"body\":" + jsonString(p) + ",\"draft\":false}",
                            "application/json"));
    texts.push_back(bodyPost("/notes", p, "text/plain; charset=utf-8"));
  }
  add(out, "form posts", false, std::move(forms), limit);
  add(out, "JSON API bodies", false, std::move(json), limit);
  add(out, "Debian prose", false, std::move(texts), limit);

  std::vector<domain::IncomingRequest> html;
  for (auto& doc : htmlDocuments()) html.push_back(bodyPost("/cms/pages/42", std::move(doc), "text/html; charset=utf-8"));
  add(out, "Debian HTML", false, std::move(html), limit);
  return out;
}

}  // namespace quarn::corpus
