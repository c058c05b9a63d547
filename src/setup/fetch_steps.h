#pragma once
// The downloader's steps: requests, streamed writes and one fetcher per source. FetchAll is the
// entry point; these are declared for it and for the tests.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_stream.h"
#include "setup/archive_stream.h"
#include "setup/fetcher.h"

namespace quarn::setup {

inline constexpr std::string_view kUserAgent = "Quarn/1.0 (security-data-fetcher)";

// The base directory (Dir or "security-data") joined with the given parts, cleaned.
std::string dataPath(const FetchConfig& cfg, std::string_view rel);

// A GET with the User-Agent, redirects followed and the run's time-out; any status is an answer.
// displayURL names the request in errors (for addresses that hold a secret).
Result<std::unique_ptr<net::ClientStream>> httpGet(const domain::Context& ctx, const FetchConfig& cfg,
                                                   const std::string& url, const std::string& displayURL = "");
// A HEAD under the probe time-out: true only for status 200.
bool probeURL(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url);

// Writes the stream to path + ".tmp" and renames it over path; on any failure the temporary
// file is removed and path is left as it was. The mode is given before the umask.
Result<int64_t> writeFromReader(const std::string& path, const ReadFn& source, unsigned mode = 0666);
Result<int64_t> downloadText(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                             const std::string& path);
Result<int64_t> downloadGunzip(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                               const std::string& path);
Result<int64_t> downloadMaxMindMMDB(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                                    const std::string& displayURL, const std::string& path,
                                    const std::string& memberSuffix);
// The DB-IP address of the current month, else of the month before, that answers a probe; empty
// when neither does.
std::string tryDBIPURL(const domain::Context& ctx, const FetchConfig& cfg, std::string_view kind);

std::vector<FetchResult> fetchGeoIPMaxMind(const domain::Context& ctx, const FetchConfig& cfg, bool country, bool city,
                                           bool asn);
std::vector<FetchResult> fetchGeoIPDBIP(const domain::Context& ctx, const FetchConfig& cfg, bool country, bool city,
                                        bool asn);
FetchResult fetchCRS(const domain::Context& ctx, const FetchConfig& cfg);
std::vector<FetchResult> fetchFirehol(const domain::Context& ctx, const FetchConfig& cfg);
FetchResult fetchJA3(const domain::Context& ctx, const FetchConfig& cfg);
FetchResult fetchBotUA(const domain::Context& ctx, const FetchConfig& cfg);

// Helpers shared by the fetchers.
std::string sourceBase(const std::string& configured, std::string_view fallback);
Status mkdirAll(const std::string& path);  // mode 0755, parents included
// The existing file's size when the keep rule keeps it (no force, file larger than 0 bytes).
std::optional<int64_t> keptSize(const FetchConfig& cfg, const std::string& path);
// The keep rule for one file: when it is kept, logs so under the shown name and marks the result
// skipped with the file's size.
bool keepExisting(const FetchConfig& cfg, FetchResult& r, std::string_view shownName);
std::string keptLine(std::string_view shownName);
std::string utcStamp(const FetchConfig& cfg);  // RFC 3339, seconds, "Z"
TimePoint now(const FetchConfig& cfg);
// "^" + fragment with every RE2 metacharacter escaped + ".*".
std::string botPattern(std::string_view fragment);

}  // namespace quarn::setup
