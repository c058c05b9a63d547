#pragma once
// The security data downloader: GeoIP databases, the Core Rule Set, the FireHOL lists, the JA3
// and bad-bot lists, written under one base directory that the agents and the server read.
// One run is sequential on the caller's thread and keeps no state between runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"
#include "domain/context.h"

namespace quarn::setup {

// Receives every progress line, without its line end.
using LogFunc = std::function<void(std::string_view line)>;

// Where the outside services live. An empty address means the public service.
struct FetchSources {
  std::string MaxMind;
  std::string DBIP;
  std::string CRS;
  std::string Raw;
  std::string SSLBL;
  std::string BadBot;    // the bad-bot list project's owner account on the raw-file service
  std::string CABundle;  // PEM file of trusted CAs; empty: the system's store
  std::chrono::milliseconds GetTimeout{600'000};
  std::chrono::milliseconds ProbeTimeout{10'000};
  Clock Now;  // empty: the system clock (picks the DB-IP month and the "Downloaded" stamps)
};

FetchSources SourcesFromConfig(const config::SecurityDataConfig& cfg);

struct FetchConfig {
  std::string Dir;  // empty: "security-data"
  std::string MaxMindKey;
  std::string CRSVersion;  // empty: "v4.9.0"
  bool Force = false;
  std::vector<std::string> Only;  // empty: every component
  LogFunc Log;                    // empty: standard output
  FetchSources Sources;

  void log(std::string_view line) const;
  bool shouldFetch(std::string_view component) const;
};

struct FetchResult {
  std::string Component;
  std::string Path;  // the file written or kept; for "crs" the rule set tree
  bool Skipped = false;
  int64_t Size = 0;
  std::optional<Error> Err;
};

// Runs the selected fetchers in the fixed order GeoIP, rule set, FireHOL, JA3, bad-bot list and
// returns their results in that order. Never fails as a whole: failures are results with Err.
// The context bounds every request. Runs over one base directory take turns.
std::vector<FetchResult> FetchAll(const domain::Context& ctx, FetchConfig cfg);

inline constexpr std::string_view kDefaultDir = "security-data";
inline constexpr std::string_view kDefaultCRSVersion = "v4.9.0";

}  // namespace quarn::setup
