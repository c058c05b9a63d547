/*
 * Answers whether an IPv4 address lies in a set of address ranges: reputation lists that lead to a
 * block or challenge level, and published crawler ranges. Netset text, JSON or CIDR strings are
 * parsed into ranges, merged into sorted, disjoint vectors and searched by bisection. Each checker
 * can start a PeriodicTask whose thread fetches the sources, builds a new set and stores it whole
 * in db_, while a lookup works on the snapshot it loaded. A source that fails keeps its earlier
 * data. Any new path that fills db_ must go through mergeRanges, because the search relies on that
 * order.
 */
#include "agent/reputation/ip_reputation.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/ip.h"
#include "common/log.h"
#include "common/unicode.h"
#include "net/http_client.h"

namespace quarn::agent {

std::optional<uint32_t> parseIPv4Fast(std::string_view s) {
  uint32_t out = 0;
  int groups = 0;
  size_t i = 0;
  while (groups < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    uint32_t v = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      // Checked after every digit, so v is at most 255 * 10 + 9 = 2559 here and cannot overflow.
      // The digit limit bounds a run of leading zeros, which the value check would let through.
      if (v > 255 || ++digits > 16) return std::nullopt;
      ++i;
    }
    out = (out << 8) | v;
    ++groups;
    if (groups < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// A bare address counts as a /32. The result is inclusive at both ends, so a single host has start
// equal to end.
std::optional<ipRange> parseCIDRRange(std::string_view entry) {
  std::string text(entry);
  if (text.find('/') == std::string::npos) text += "/32";
  auto net = common::ParseCIDR(text);
  if (!net) return std::nullopt;
  int prefix = net->prefix;
  if (!net->address.is4) {
    if (!net->address.IsV4Mapped() || prefix < 96) return std::nullopt;
    prefix -= 96;
  }
  uint32_t start = net->address.V4Value();
  uint32_t hostMask = prefix >= 32 ? 0 : (prefix == 0 ? 0xffffffffu : (0xffffffffu >> prefix));
  return ipRange{start, start | hostMask};
}

std::vector<ipRange> mergeRanges(std::vector<ipRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ipRange& a, const ipRange& b) { return a.start < b.start; });
  std::vector<ipRange> out;
  for (const auto& r : ranges) {
    if (out.empty() || (out.back().end != 0xffffffffu && r.start > out.back().end + 1)) {
      out.push_back(r);
    } else if (r.end > out.back().end) {
      // Reached only when r reaches further; a range nested in the previous one must not shorten
      // it.
      out.back().end = r.end;
    }
  }
  return out;
}

Result<std::vector<ipRange>> parseNetset(std::string_view text) {
  std::vector<ipRange> ranges;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    // One overlong line fails the whole list, whereas an entry that does not parse is merely
    // skipped below.
    if (line.size() + 1 > 65536) return Fail("netset: line too long");
    line = common::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto r = parseCIDRRange(line)) ranges.push_back(*r);
  }
  return mergeRanges(std::move(ranges));
}

// Finds the first range starting after ip and steps back one. With disjoint ranges that
// predecessor is the sole candidate; in an unmerged list a short range could hide a longer one
// that began earlier.
bool rangesContain(const std::vector<ipRange>& sorted, uint32_t ip) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), ip, [](uint32_t v, const ipRange& r) { return v < r.start; });
  if (it == sorted.begin()) return false;
  --it;
  return ip >= it->start && ip <= it->end;
}

// The first run happens at once on the new thread, and the period is counted from the end of one
// run to the start of the next. A stop ends the wait early but does not interrupt a run in
// progress.
PeriodicTask::PeriodicTask(std::stop_token stop, std::chrono::seconds period, std::function<void()> fn) {
  thread_ = std::thread([this, stop = std::move(stop), period, fn = std::move(fn)] {
    std::stop_callback onStop(stop, [this] {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    });
    for (;;) {
      // Runs without mu_, so a stop request can set the flag meanwhile; the predicate then sees it
      // before any waiting.
      fn();
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, period, [this] { return stopping_; })) return;
    }
  });
}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Blocks until a running fn returns, which for the checkers can mean waiting out a fetch.
  thread_.join();
}

// --- reputation ---

ipRepChecker::ipRepChecker(std::stop_token stop, std::string level1File, std::string level2File,
                           ReputationSources sources, bool startRefresh)
    : level1File_(std::move(level1File)), level2File_(std::move(level2File)), sources_(std::move(sources)) {
  if (startRefresh) StartRefresh(std::move(stop));
}

void ipRepChecker::StartRefresh(std::stop_token stop) {
  std::lock_guard lock(taskMu_);
  // Later calls do nothing, and their stop token is ignored.
  if (!task_) task_ = std::make_unique<PeriodicTask>(std::move(stop), sources_.refreshEvery, [this] { load(); });
}

// A file name takes precedence over the URL. A list without a usable entry counts as a failure, so
// load() keeps the cached one instead of storing an empty list.
Result<std::vector<ipRange>> ipRepChecker::fetchList(const std::string& file, const std::string& url) {
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("open " + file + ": no such file or unreadable");
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    net::ClientRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "quarn-iprep/1.0"}};
    req.timeout = sources_.repTimeout;
    auto resp = net::Do(req);
    if (!resp) return Fail(resp.error());
    // An error page must not replace a good list.
    if (resp->status != 200) return Fail("GET " + url + ": status " + std::to_string(resp->status));
    text = std::move(resp->body);
  }
  auto ranges = parseNetset(text);
  if (!ranges) return ranges;
  if (ranges->empty()) return Fail("no usable entries");
  return ranges;
}

void ipRepChecker::load() {
  auto l1 = fetchList(level1File_, sources_.level1URL);
  auto l2 = fetchList(level2File_, sources_.level2URL);
  auto current = db_.load();
  if (!l1 && !l2) {
    log::Printf("[iprep] load failed (level1: {}, level2: {}) — using cached data", l1.error().message,
                l2.error().message);
    return;
  }
  auto next = std::make_shared<DB>();
  if (l1) {
    next->block = std::move(*l1);
  } else {
    log::Printf("[iprep] level1 load failed: {} — using cached data for that list", l1.error().message);
    // Before the first successful load there is no current set, and the failed list stays empty.
    if (current) next->block = current->block;
  }
  if (l2) {
    next->challenge = std::move(*l2);
  } else {
    log::Printf("[iprep] level2 load failed: {} — using cached data for that list", l2.error().message);
    if (current) next->challenge = current->challenge;
  }
  // Counted now because next is moved away by the store.
  size_t nb = next->block.size(), nc = next->challenge.size();
  db_.store(std::move(next));
  log::Printf("[iprep] loaded ({}): {} block ranges (level1), {} challenge ranges (level2)",
              (!level1File_.empty() || !level2File_.empty()) ? "local files" : "downloaded", nb, nc);
}

// Returns 2 for the block list, 1 for the challenge list and 0 for no match, unparsable text or no
// data yet. An address on both lists gets 2.
int ipRepChecker::Check(std::string_view clientAddr) const {
  std::string_view a = clientAddr;
  if (std::count(a.begin(), a.end(), ':') == 1) a = a.substr(0, a.find(':'));
  auto ip = parseIPv4Fast(a);
  auto db = db_.load();
  if (!ip || !db) return 0;
  if (rangesContain(db->block, *ip)) return 2;
  if (rangesContain(db->challenge, *ip)) return 1;
  return 0;
}

// --- good bots ---

goodBotIPChecker::goodBotIPChecker(std::stop_token stop, ReputationSources sources, bool startRefresh)
    : db_(std::make_shared<const std::vector<ipRange>>()), sources_(std::move(sources)) {
  if (startRefresh) StartRefresh(std::move(stop));
}

void goodBotIPChecker::StartRefresh(std::stop_token stop) {
  std::lock_guard lock(taskMu_);
  if (!task_) task_ = std::make_unique<PeriodicTask>(std::move(stop), sources_.refreshEvery, [this] { refresh(); });
}

Result<std::vector<ipRange>> goodBotIPChecker::fetchSource(const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = sources_.botTimeout;
  req.maxResponseBytes = std::numeric_limits<size_t>::max();
  auto resp = net::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail("status " + std::to_string(resp->status));
  std::string body = resp->body.substr(0, 2'097'152);
  // With exceptions turned off, malformed JSON yields a discarded value, tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid crawler range document");
  std::vector<ipRange> out;
  if (j.contains("prefixes") && j["prefixes"].is_array()) {
    for (const auto& p : j["prefixes"]) {
      // The contains test must precede the lookup: operator[] on a const JSON object is undefined
      // for a missing key.
      if (!p.is_object() || !p.contains("ipv4Prefix") || !p["ipv4Prefix"].is_string()) continue;
      std::string cidr = p["ipv4Prefix"].get<std::string>();
      if (cidr.empty() || cidr.find('/') == std::string::npos) continue;
      if (auto r = parseCIDRRange(cidr)) out.push_back(*r);
    }
  }
  if (out.empty()) return Fail("no IPv4 ranges");
  return out;
}

void goodBotIPChecker::refresh() {
  struct Source {
    const char* name;
    const std::string& url;
    std::vector<ipRange>& last;
  };
  // Held through both fetches, since the per-source lists are written through the references in
  // Source.
  std::lock_guard lock(lastMu_);
  Source sources[] = {{"Googlebot", sources_.googlebotURL, lastGoogle_}, {"Bingbot", sources_.bingbotURL, lastBing_}};
  std::vector<ipRange> all;
  for (auto& s : sources) {
    auto got = fetchSource(s.url);
    if (got) {
      log::Printf("[goodbot] loaded {}: {} IPv4 ranges", s.name, got->size());
      s.last = std::move(*got);
    } else {
      log::Printf("[goodbot] fetch {}: {} (keeping previous data)", s.name, got.error().message);
    }
    // Runs after a failure too, adding that source's previous ranges so the other's success does
    // not drop them.
    all.insert(all.end(), s.last.begin(), s.last.end());
  }
  // Leaves db_ alone, including a set stored by LoadFromCIDRs.
  if (all.empty()) return;
  // merged, so that overlapping published ranges cannot hide an address from the search
  db_.store(std::make_shared<const std::vector<ipRange>>(mergeRanges(std::move(all))));
}

// Replaces the whole set without touching the per-source lists, so a later refresh() that has
// ranges replaces it in turn. Entries without a slash are skipped, and if nothing usable remains
// the current set stays.
void goodBotIPChecker::LoadFromCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<ipRange> ranges;
  for (const auto& c : cidrs) {
    if (c.find('/') == std::string::npos) continue;
    if (auto r = parseCIDRRange(c)) ranges.push_back(*r);
  }
  if (ranges.empty()) return;
  size_t n = ranges.size();
  db_.store(std::make_shared<const std::vector<ipRange>>(mergeRanges(std::move(ranges))));
  log::Printf("[goodbot] loaded {} IPv4 ranges from control plane bundle", n);
}

bool goodBotIPChecker::IsGoodBotIP(std::string_view addr) const {
  auto ip = parseIPv4Fast(addr);
  if (!ip) return false;
  // The temporary pointer from load() lives until the full expression ends, which keeps the vector
  // alive if a refresh replaces it during the search.
  return rangesContain(*db_.load(), *ip);
}

}  // namespace quarn::agent
