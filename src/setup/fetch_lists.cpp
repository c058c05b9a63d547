// The text lists: FireHOL as published, the two JA3 lists merged, the bad-bot User-Agent list
// turned into anchored patterns.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "common/unicode.h"
#include "setup/fetch_format.h"
#include "setup/fetch_steps.h"

namespace quarn::setup {

namespace {

// Bounds a line's length and, with it, how much LineReader buffers. countLines stops at the same
// length.
constexpr size_t kMaxLine = 64 << 10;

// Lines of a stream, without their "\n" (and a "\r" before it).
class LineReader {
 public:
  // The string passed to next holds a usable line only with Line; error() has a cause only after
  // Failed.
  enum class State { Line, End, TooLong, Failed };

  explicit LineReader(net::ClientStream& s) : s_(s) {}

  // Serves lines from buf_ while a newline is found past pos_, and reads up to 16 KiB more when
  // none is. A last line without a newline is still returned: "a\nb" gives "a", "b", then End.
  State next(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return finish(line);
      }
      // An unfinished line over the limit stops here, before more is read, so buf_ stays within 64
      // KiB plus one chunk.
      if (buf_.size() - pos_ > kMaxLine) return State::TooLong;
      if (ended_) {
        if (pos_ >= buf_.size()) return State::End;
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return finish(line);
      }
      // Consumed bytes are dropped only before a read, which saves moving the buffer for each
      // line. pos_ has to go back to 0 with it.
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16 << 10];
      auto r = s_.Read(chunk, sizeof chunk);
      if (!r) {
        error_ = r.error();
        return State::Failed;
      }
      if (*r == 0) ended_ = true;
      buf_.append(chunk, *r);
    }
  }
  const Error& error() const { return error_; }

 private:
  State finish(std::string& line) {
    // A finished line can get past the test in next and still be too long: with 60000 bytes
    // waiting, a chunk may put the newline at 70000. A "\r" counts toward the limit.
    if (line.size() > kMaxLine) return State::TooLong;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return State::Line;
  }

  net::ClientStream& s_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  Error error_;
};

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Writes a list file through path + ".tmp" and a rename; a failure removes the temporary file
// and leaves the existing list as it was.
class ListWriter {
 public:
  explicit ListWriter(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {}
  ~ListWriter() {
    // f_ is still set only if commit was not reached, so an early return in a caller drops the
    // unfinished file.
    if (f_) {
      std::fclose(f_);
      ::unlink(tmp_.c_str());
    }
  }
  Status open() {
    f_ = std::fopen(tmp_.c_str(), "we");
    if (!f_) return Fail("open " + tmp_ + ": " + std::strerror(errno));
    std::setvbuf(f_, nullptr, _IOFBF, 4096);
    return {};
  }
  // Reports nothing itself: a failure is kept in failed_ and surfaces in commit. open must have
  // succeeded first.
  void line(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fputc('\n', f_) == EOF) failed_ = errno;
  }
  Result<int64_t> commit() {
    int err = failed_;
    // The flush comes before ftell and fclose so that buffered bytes reach the file and a full
    // disk shows up before the rename. An error already recorded is not overwritten by a later
    // step.
    if (std::fflush(f_) != 0 && err == 0) err = errno;
    long size = std::ftell(f_);
    if (std::fclose(f_) != 0 && err == 0) err = errno;
    f_ = nullptr;
    if (err == 0 && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp_.c_str());
      return Fail("write " + path_ + ": " + std::strerror(err));
    }
    return static_cast<int64_t>(size);
  }

 private:
  std::string path_;
  std::string tmp_;
  FILE* f_ = nullptr;
  int failed_ = 0;
};

struct entry {
  std::string hash;
  std::string note;
};

// A fingerprint as both lists give it: 32 characters once lower-cased and trimmed.
std::optional<std::string> fingerprint(std::string_view field) {
  std::string h = common::ToLowerASCII(common::TrimSpace(field));
  // Length is the only test; the characters aren't checked to be hex digits.
  if (h.size() != 32) return std::nullopt;
  return h;
}

}  // namespace

// Escapes the regex characters and anchors the front only: "a.b" becomes "^a\.b.*", which fits
// text that begins with "a.b".
std::string botPattern(std::string_view fragment) {
  std::string out = "^";
  for (char c : fragment) {
    // strchr also finds the string's closing zero, so a zero character has to be excluded or it
    // would get a backslash.
    if (std::strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out + ".*";
}

// Each file gets its own result, so a failure of one leaves the other to be fetched.
std::vector<FetchResult> fetchFirehol(const domain::Context& ctx, const FetchConfig& cfg) {
  std::vector<FetchResult> out;
  (void)mkdirAll(dataPath(cfg, "firehol"));
  std::string base = sourceBase(cfg.Sources.Raw, "https://raw.githubusercontent.com");
  for (const char* file : {"firehol_level1.netset", "firehol_level2.netset"}) {
    FetchResult r;
    r.Component = std::string("firehol/") + file;
    r.Path = dataPath(cfg, r.Component);
    if (keepExisting(cfg, r, file)) {
      out.push_back(std::move(r));
      continue;
    }
    cfg.log(fmt::format("  \u2193 {} ...", file));
    auto n = downloadText(ctx, cfg, base + "/firehol/blocklist-ipsets/master/" + file, r.Path);
    if (!n) {
      cfg.log(fmt::format("  \u2717 {}: {}", file, n.error().message));
      r.Err = n.error();
    } else {
      r.Size = *n;
      cfg.log(fmt::format("  \u2713 {} \u2192 {} ({} entries)", file, r.Path, fmtCount(countLines(r.Path))));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Collects entries from both sources in memory and writes them once. One source may fail without
// failing the whole; only an empty total counts as an error of the sources.
FetchResult fetchJA3(const domain::Context& ctx, const FetchConfig& cfg) {
  FetchResult r;
  r.Component = "ja3";
  r.Path = dataPath(cfg, "ja3/ja3.txt");
  (void)mkdirAll(dataPath(cfg, "ja3"));
  if (keepExisting(cfg, r, "ja3.txt")) return r;
  auto fail = [&](Error e) {
    cfg.log(fmt::format("  \u2717 ja3: {}", e.message));
    r.Err = std::move(e);
    return r;
  };

  std::vector<entry> entries;
  std::unordered_set<std::string> seen;
  // A list counts only when it was read to its end: a download cut short would pass a part of
  // it off as the whole.
  auto readSource = [&](const std::string& url, auto&& parse) {
    auto resp = httpGet(ctx, cfg, url);
    if (!resp || (*resp)->Status() != 200) return;
    LineReader lines(**resp);
    std::vector<entry> found;
    // Kept apart from seen, which grows only after the reading loop is done. A hash from a list
    // that failed midway thus can't block the same hash from the other source.
    std::unordered_set<std::string> foundHashes;
    std::string line;
    for (;;) {
      auto st = lines.next(line);
      if (st == LineReader::State::Failed) return;
      if (st != LineReader::State::Line) break;  // the end, or a line over 64 KiB
      auto t = common::TrimSpace(line);
      if (t.empty()) continue;
      auto e = parse(t);
      // The first holder of a hash wins, so a fingerprint in both lists keeps the Salesforce note.
      if (!e || seen.count(e->hash) || foundHashes.count(e->hash)) continue;
      foundHashes.insert(e->hash);
      found.push_back(std::move(*e));
    }
    for (auto& e : found) {
      seen.insert(e.hash);
      entries.push_back(std::move(e));
    }
  };

  cfg.log("  \u2193 ja3.txt from Salesforce JA3 CSV...");
  readSource(sourceBase(cfg.Sources.Raw, "https://raw.githubusercontent.com") +
                 "/salesforce/ja3/master/lists/osx-nix-ja3.csv",
             [](std::string_view t) -> std::optional<entry> {
               if (t.starts_with("\"Copyright") || t.starts_with("All rights") || t.starts_with("Licensed") ||
                   t.starts_with("For full"))
                 return std::nullopt;
               // Cut at the first comma only, so a note may hold commas of its own: a quoted "x,
               // y" stays whole.
               size_t comma = t.find(',');
               if (comma == std::string_view::npos) return std::nullopt;
               auto hash = fingerprint(t.substr(0, comma));
               if (!hash) return std::nullopt;
               return entry{*hash, std::string(trimQuotes(common::TrimSpace(t.substr(comma + 1))))};
             });
  cfg.log("  \u2193 ja3.txt from SSLBL JA3 fingerprint list...");
  readSource(sourceBase(cfg.Sources.SSLBL, "https://sslbl.abuse.ch") + "/blacklist/ja3_fingerprints.csv",
             [](std::string_view t) -> std::optional<entry> {
               if (t.starts_with("#")) return std::nullopt;
               std::string_view fields[4];
               size_t n = 0;
               std::string_view rest = t;
               // At most three cuts are made, so the fourth field keeps any further commas:
               // "h,a,b,c,d" gives "h", "a", "b" and "c,d". A line with fewer than three commas is
               // dropped.
               while (n < 3) {
                 size_t comma = rest.find(',');
                 if (comma == std::string_view::npos) break;
                 fields[n++] = rest.substr(0, comma);
                 rest.remove_prefix(comma + 1);
               }
               if (n < 3) return std::nullopt;
               fields[3] = rest;
               auto hash = fingerprint(fields[0]);
               if (!hash) return std::nullopt;
               return entry{*hash, std::string(common::TrimSpace(fields[3]))};
             });

  if (entries.empty()) return fail(Error("no JA3 entries fetched from any source"));
  ListWriter w(r.Path);
  if (auto st = w.open(); !st) return fail(st.error());
  w.line("# JA3 malicious TLS fingerprints");
  w.line("# Sources: Salesforce JA3 (lists/osx-nix-ja3.csv), SSLBL (blacklist/ja3_fingerprints.csv)");
  w.line("# Downloaded: " + utcStamp(cfg));
  for (const auto& e : entries) w.line(e.note.empty() ? e.hash : e.hash + " " + e.note);
  auto size = w.commit();
  if (!size) return fail(size.error());
  r.Size = *size;
  cfg.log(fmt::format("  \u2713 ja3.txt \u2192 {} ({} fingerprints)", r.Path, fmtCount(static_cast<int64_t>(entries.size()))));
  return r;
}

// Unlike fetchJA3, this writes while it reads, so a failed read is met after the temporary file
// has been opened. ListWriter then removes that file and the old list stays.
FetchResult fetchBotUA(const domain::Context& ctx, const FetchConfig& cfg) {
  FetchResult r;
  r.Component = "ua";
  r.Path = dataPath(cfg, "user-agents/bot.txt");
  (void)mkdirAll(dataPath(cfg, "user-agents"));
  if (keepExisting(cfg, r, "bot.txt")) return r;
  auto fail = [&](Error e) {
    cfg.log(fmt::format("  \u2717 bot UA: {}", e.message));
    r.Err = std::move(e);
    return r;
  };
  cfg.log("  \u2193 bot.txt from nginx-ultimate-bad-bot-blocker...");
  auto resp = httpGet(ctx, cfg,
                      sourceBase(cfg.Sources.BadBot, "https://raw.githubusercontent.com/mitchellkrogza") +
                          "/nginx-ultimate-bad-bot-blocker/master/_generator_lists/bad-user-agents.list");
  if (!resp) return fail(resp.error());
  if ((*resp)->Status() != 200) return fail(Error(fmt::format("HTTP {}", (*resp)->Status())));

  ListWriter w(r.Path);
  if (auto st = w.open(); !st) return fail(st.error());
  w.line("# Bad bot user-agent patterns \u2014 source: nginx-ultimate-bad-bot-blocker bad-user-agents.list");
  w.line("# Downloaded: " + utcStamp(cfg));
  LineReader lines(**resp);
  int64_t count = 0;
  std::string line;
  for (;;) {
    auto st = lines.next(line);
    // a list cut short must not replace the whole one
    if (st == LineReader::State::Failed) return fail(lines.error());
    if (st == LineReader::State::TooLong) return fail(Error("a line of the list is longer than 64 KiB"));
    if (st == LineReader::State::End) break;
    auto t = common::TrimSpace(line);
    if (t.empty() || t.starts_with("#")) continue;
    std::string unescaped;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == ' ') continue;
      unescaped += t[i];
    }
    auto fragment = trimQuotes(unescaped);
    // An empty fragment would become "^.*", which matches any User-Agent.
    if (fragment.empty()) continue;
    w.line(botPattern(fragment));
    ++count;
  }
  auto size = w.commit();
  if (!size) return fail(size.error());
  r.Size = *size;
  cfg.log(fmt::format("  \u2713 bot.txt \u2192 {} ({} entries)", r.Path, fmtCount(count)));
  return r;
}

}  // namespace quarn::setup
