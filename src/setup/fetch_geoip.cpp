// The three GeoIP databases, from MaxMind with a licence key or from DB-IP without one.
#include <ctime>

#include <fmt/format.h>

#include "common/url.h"
#include "setup/fetch_format.h"
#include "setup/fetch_steps.h"

namespace quarn::setup {

namespace {

struct GeoDB {
  const char* edition;  // MaxMind
  const char* kind;     // DB-IP
  const char* file;
};
// Both fetchers match these rows by index with selected[], so the order country, city, asn has to
// stay the same in all three places.
constexpr GeoDB kGeoDBs[] = {
    {"GeoLite2-Country", "country", "country.mmdb"},
    {"GeoLite2-City", "city", "city.mmdb"},
    {"GeoLite2-ASN", "asn", "asn.mmdb"},
};

std::string monthOf(int year, int month) { return fmt::format("{:04d}-{:02d}", year, month); }

// Runs one database's download with the shared keep, start, done and failure lines.
template <class Download>
FetchResult fetchOneDB(const FetchConfig& cfg, const GeoDB& db, Download&& download) {
  FetchResult r;
  r.Component = std::string("geoip/") + db.file;
  r.Path = dataPath(cfg, r.Component);
  // Tested before download runs, so a kept file costs no request, not even a DB-IP probe.
  if (keepExisting(cfg, r, db.file)) return r;
  cfg.log(fmt::format("  \u2193 {} ...", db.file));
  auto n = download(r.Path);
  if (!n) {
    // the failure line shows the cause without the provider's prefix
    cfg.log(fmt::format("  \u2717 {}: {}", db.file, n.error().first.message));
    // first was logged above and second is stored here, so the log line and the result can word
    // the same failure differently.
    r.Err = std::move(n.error().second);
    return r;
  }
  r.Size = *n;
  cfg.log(fmt::format("  \u2713 {} \u2192 {} ({})", db.file, r.Path, fmtSize(*n)));
  return r;
}

using Outcome = tl::expected<int64_t, std::pair<Error, Error>>;  // failure: (shown cause, result error)

}  // namespace

// A failed database doesn't stop the others: each selected one adds its own result, and unselected
// ones add none.
std::vector<FetchResult> fetchGeoIPMaxMind(const domain::Context& ctx, const FetchConfig& cfg, bool country, bool city,
                                           bool asn) {
  std::vector<FetchResult> out;
  (void)mkdirAll(dataPath(cfg, "geoip"));  // a failure shows as the write failure
  const bool selected[] = {country, city, asn};
  std::string base = sourceBase(cfg.Sources.MaxMind, "https://download.maxmind.com");
  for (size_t i = 0; i < std::size(kGeoDBs); ++i) {
    if (!selected[i]) continue;
    const GeoDB& db = kGeoDBs[i];
    out.push_back(fetchOneDB(cfg, db, [&](const std::string& path) -> Outcome {
      // The key is escaped because a character such as "&" in it would end the parameter early.
      std::string query = fmt::format("/app/geoip_download?edition_id={}&license_key={}&suffix=tar.gz", db.edition,
                                      common::QueryEscape(cfg.MaxMindKey));
      // The same address with the key masked goes along as the display URL, so the request can be
      // named without it.
      std::string shown =
          fmt::format("/app/geoip_download?edition_id={}&license_key=REDACTED&suffix=tar.gz", db.edition);
      auto n = downloadMaxMindMMDB(ctx, cfg, base + query, base + shown, path, std::string(db.edition) + ".mmdb");
      if (!n) return tl::unexpected(std::make_pair(n.error(), n.error().Wrap(std::string("MaxMind ") + db.edition)));
      return *n;
    }));
  }
  return out;
}

// Tries the current month, then the one before, and returns the first address that answers a HEAD
// request with 200, or an empty string. The month is taken in local time, unlike utcStamp.
std::string tryDBIPURL(const domain::Context& ctx, const FetchConfig& cfg, std::string_view kind) {
  std::time_t t = std::chrono::system_clock::to_time_t(now(cfg));
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  int year = tm.tm_year + 1900;
  int month = tm.tm_mon + 1;
  // the calendar month before, counted on the month itself: 31 March falls back to February
  int prevYear = month == 1 ? year - 1 : year;
  // January wraps together with the year: year 2000, month 1 becomes "1999-12".
  int prevMonth = month == 1 ? 12 : month - 1;
  std::string base = sourceBase(cfg.Sources.DBIP, "https://download.db-ip.com");
  for (const auto& ym : {monthOf(year, month), monthOf(prevYear, prevMonth)}) {
    std::string url = fmt::format("{}/free/dbip-{}-lite-{}.mmdb.gz", base, kind, ym);
    if (probeURL(ctx, cfg, url)) return url;
  }
  return "";
}

std::vector<FetchResult> fetchGeoIPDBIP(const domain::Context& ctx, const FetchConfig& cfg, bool country, bool city,
                                        bool asn) {
  std::vector<FetchResult> out;
  (void)mkdirAll(dataPath(cfg, "geoip"));
  const bool selected[] = {country, city, asn};
  for (size_t i = 0; i < std::size(kGeoDBs); ++i) {
    if (!selected[i]) continue;
    const GeoDB& db = kGeoDBs[i];
    out.push_back(fetchOneDB(cfg, db, [&](const std::string& path) -> Outcome {
      // The probe sits inside the callback, so it is repeated for each database, and one may come
      // from this month while another comes from last month.
      std::string url = tryDBIPURL(ctx, cfg, db.kind);
      if (url.empty()) {
        Error e(fmt::format("DB-IP {}: no accessible URL found for current/previous month", db.kind));
        // The text already names DB-IP, so the same error serves for the log and the result.
        return tl::unexpected(std::make_pair(e, e));
      }
      auto n = downloadGunzip(ctx, cfg, url, path);
      if (!n) return tl::unexpected(std::make_pair(n.error(), n.error().Wrap(std::string("DB-IP ") + db.kind)));
      return *n;
    }));
  }
  return out;
}

}  // namespace quarn::setup
