/*
 * Runs one download of the security data from start to end. FetchAll works out which components
 * are wanted, takes the base directory's lock, calls the chosen fetchers one after another and
 * gathers their results. Progress goes through FetchConfig::log to the caller's sink or to
 * standard output; when a MaxMind key is set, FetchAll first wraps that sink so that the key is
 * cut from each line.
 */
#include "setup/fetcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/unicode.h"
#include "common/url.h"
#include "setup/fetch_steps.h"

namespace quarn::setup {

namespace {

// Holds the base directory's lock file for one run, so two runs (the command and the
// management API, say) do not write the same temporary files at once.
class DirLock {
 public:
  DirLock(const domain::Context& ctx, const FetchConfig& cfg) {
    std::string dir = dataPath(cfg, ".");
    if (!mkdirAll(dir)) return;
    fd_ = ::open((dir + "/.fetch.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // an unwritable directory shows as the fetchers' write failures
    bool told = false;
    // The lock is polled, not waited on, so that a cancelled context ends the wait within about
    // 200 ms; the constructor then returns without the lock.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (ctx.Done()) return;
      if (!told) {
        cfg.log(fmt::format("  \u2026 waiting for another download into {}", dir));
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~DirLock() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next run.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The licence key travels in a query; no line or error may show it, whatever quoted the address.
std::string redact(std::string text, const std::string& key) {
  // An empty key would match at every position.
  if (key.empty()) return text;
  // The key is looked for both plain and query-escaped: "a+b" stands in an address as "a%2Bb". The
  // search resumes 8 bytes on, the length of "REDACTED", so a key that occurs within that word
  // cannot loop for ever.
  for (const std::string& secret : {key, common::QueryEscape(key)}) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
      text.replace(at, secret.size(), "REDACTED");
  }
  return text;
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

FetchSources SourcesFromConfig(const config::SecurityDataConfig& c) {
  FetchSources s;
  s.MaxMind = c.MaxMindURL;
  s.DBIP = c.DBIPURL;
  s.CRS = c.CRSURL;
  s.Raw = c.RawURL;
  s.SSLBL = c.SSLBLURL;
  s.BadBot = c.BadBotURL;
  s.CABundle = c.CABundle;
  return s;
}

void FetchConfig::log(std::string_view line) const {
  if (Log) {
    Log(line);
  } else {
    printLine(line);
  }
}

bool FetchConfig::shouldFetch(std::string_view component) const {
  if (Only.empty()) return true;
  for (const auto& o : Only) {
    auto name = common::TrimSpace(o);
    if (common::EqualFoldASCII(name, component)) return true;
    // "geoip" stands for the whole group: it selects geoip-country, geoip-city and geoip-asn,
    // while "geoip-city" selects just that one.
    if (common::EqualFoldASCII(name, "geoip") && component.starts_with("geoip")) return true;
  }
  return false;
}

std::vector<FetchResult> FetchAll(const domain::Context& ctx, FetchConfig cfg) {
  if (!cfg.MaxMindKey.empty()) {
    // cfg is this function's own copy, so the caller's Log stays as it was. The sink is copied out
    // before Log is replaced, or the wrapper would call itself.
    auto sink = cfg.Log;
    std::string key = cfg.MaxMindKey;
    cfg.Log = [sink, key](std::string_view line) {
      std::string clean = redact(std::string(line), key);
      if (sink) {
        sink(clean);
      } else {
        printLine(clean);
      }
    };
  }
  std::vector<FetchResult> results;
  auto add = [&](std::vector<FetchResult> rs) {
    for (auto& r : rs) results.push_back(std::move(r));
  };
  bool country = cfg.shouldFetch("geoip-country");
  bool city = cfg.shouldFetch("geoip-city");
  bool asn = cfg.shouldFetch("geoip-asn");
  bool crs = cfg.shouldFetch("crs");
  bool firehol = cfg.shouldFetch("firehol");
  bool ja3 = cfg.shouldFetch("ja3");
  bool ua = cfg.shouldFetch("ua");
  // Leaving before the lock means that a selection matching nothing creates neither the directory
  // nor the lock file.
  if (!(country || city || asn || crs || firehol || ja3 || ua)) return results;

  DirLock lock(ctx, cfg);
  if (country || city || asn) {
    if (!cfg.MaxMindKey.empty()) {
      cfg.log("\n[GeoIP] Provider: MaxMind GeoLite2 (license key configured)");
      add(fetchGeoIPMaxMind(ctx, cfg, country, city, asn));
    } else {
      cfg.log("\n[GeoIP] Provider: DB-IP (free, no registration required)");
      add(fetchGeoIPDBIP(ctx, cfg, country, city, asn));
    }
  }
  if (crs) {
    cfg.log(fmt::format("\n[CRS] OWASP Core Rule Set {}",
                        cfg.CRSVersion.empty() ? std::string(kDefaultCRSVersion) : cfg.CRSVersion));
    results.push_back(fetchCRS(ctx, cfg));
  }
  if (firehol) {
    cfg.log("\n[Firehol] IP Reputation Blocklists");
    add(fetchFirehol(ctx, cfg));
  }
  if (ja3) {
    cfg.log("\n[JA3] Malicious TLS Fingerprints");
    results.push_back(fetchJA3(ctx, cfg));
  }
  if (ua) {
    cfg.log("\n[Bot UA] Bad Bot User Agents");
    results.push_back(fetchBotUA(ctx, cfg));
  }
  // Error messages reach the caller without passing through the log sink, so they are redacted
  // separately.
  for (auto& r : results) {
    if (r.Err) r.Err->message = redact(r.Err->message, cfg.MaxMindKey);
  }
  return results;
}

}  // namespace quarn::setup
