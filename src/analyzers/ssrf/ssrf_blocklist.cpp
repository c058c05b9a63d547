/*
 * Collects host names and domain suffixes from lines of text or a file and answers whether a host
 * falls under them. Both loaders hand their lines to one classifier, which picks the host set or
 * the suffix list by the first character. Entries are normalized on the way in, but the lookup
 * takes its host as it comes, so callers must lower-case it first. Additions hold the mutex
 * exclusively; lookups and snapshots share it.
 */
#include "analyzers/ssrf/ssrf_blocklist.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

constexpr size_t kMaxLine = 65536;

std::string normalizeEntry(std::string_view entry) { return common::ToLowerUnicode(common::TrimSpace(entry)); }

void applyLine(SSRFBlocklist& list, std::string_view line) {
  // Trimming comes first, so an indented "#" or "." is still recognised.
  std::string_view t = common::TrimSpace(line);
  if (t.empty() || t.front() == '#') return;
  if (t.front() == '.') {
    list.AddSuffix(t);
  } else {
    list.AddHost(t);
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ssrfSuffixMatches(std::string_view host, std::string_view suffix) {
  if (host.ends_with(suffix)) return true;
  // With ".corp.test", "a.corp.test" passes the test above, while "corp.test" equals the suffix
  // without its dot.
  return suffix.starts_with('.') && host == suffix.substr(1);
}

void SSRFBlocklist::AddHost(std::string_view host) {
  std::string h = normalizeEntry(host);
  if (h.empty()) return;
  std::unique_lock lock(mu);
  Hosts.insert(std::move(h));
}

void SSRFBlocklist::AddSuffix(std::string_view suffix) {
  std::string s = normalizeEntry(suffix);
  if (s.empty()) return;
  std::unique_lock lock(mu);
  if (std::find(Suffixes.begin(), Suffixes.end(), s) == Suffixes.end()) Suffixes.push_back(std::move(s));
}

bool SSRFBlocklist::Matches(std::string_view lowerHost) const {
  std::shared_lock lock(mu);
  // The set is searched by a std::string key, so testing for an empty set first spares that copy.
  if (!Hosts.empty() && Hosts.contains(std::string(lowerHost))) return true;
  for (const auto& s : Suffixes)
    if (ssrfSuffixMatches(lowerHost, s)) return true;
  return false;
}

std::vector<std::string> SSRFBlocklist::HostsSnapshot() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out(Hosts.begin(), Hosts.end());
  // A hash set has no dependable order; sorting gives equal sets equal snapshots.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SSRFBlocklist::SuffixesSnapshot() const {
  std::shared_lock lock(mu);
  return Suffixes;
}

std::shared_ptr<SSRFBlocklist> NewSSRFBlocklist() { return std::make_shared<SSRFBlocklist>(); }

std::shared_ptr<SSRFBlocklist> BuildSSRFBlocklistFromLines(const std::vector<std::string>& lines) {
  auto list = NewSSRFBlocklist();
  for (const auto& l : lines) applyLine(*list, l);
  return list;
}

SSRFBlocklistLoad LoadSSRFBlocklistFromFile(const std::string& path) {
  SSRFBlocklistLoad out;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    out.Err = Error("open ssrf blocklist " + path + ": " + std::strerror(errno));
    return out;
  }
  out.Blocklist = NewSSRFBlocklist();
  std::string line;
  char buf[8192];
  auto finish = [&](bool hadNewline) -> bool {
    // The newline counts towards the limit: 65,535 bytes plus "\n" pass, and 65,536 bytes pass
    // only as an unterminated last line. A "\r" is removed later, so it counts too.
    if (line.size() + (hadNewline ? 1 : 0) > kMaxLine) {
      out.Err = Error("read ssrf blocklist " + path + ": line longer than 65536 bytes");
      return false;
    }
    std::string_view l = line;
    if (hadNewline && l.ends_with('\r')) l.remove_suffix(1);
    applyLine(*out.Blocklist, l);
    line.clear();
    return true;
  };
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!finish(true)) return out;
      } else {
        line.push_back(buf[i]);
        // Checked at each byte, so a file without newlines cannot grow the buffer without bound.
        if (line.size() > kMaxLine) {
          out.Err = Error("read ssrf blocklist " + path + ": line longer than 65536 bytes");
          return out;
        }
      }
    }
    if (n < sizeof buf) {
      // A short read means the end or a failure. On failure the unfinished line is dropped and
      // entries from earlier lines stay.
      if (std::ferror(f.get())) {
        out.Err = Error("read ssrf blocklist " + path + ": " + std::strerror(errno));
        return out;
      }
      break;
    }
  }
  // The last line may lack a newline. The result can be ignored, because the loop has already kept
  // the line within the limit.
  if (!line.empty()) finish(false);
  return out;
}

}  // namespace quarn::analyzers
