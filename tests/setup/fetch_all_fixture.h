/*
 * Registers a reply on the loopback server for each source a full run asks, with small bodies in
 * the format of the real ones. ServeEverything is called after the server has been cleared and
 * takes the time the run will see, since the DB-IP paths contain the month. A test that needs a
 * failure or a stall serves the same path again afterwards, which replaces the reply.
 */
#pragma once
// Every source of a whole run served by the loopback server.
#include <ctime>

#include <fmt/format.h>

#include "setup/setup_fixture.h"

namespace quarn::setup::testing {

// Tests compare whole result lists with this one, so its order is the order in which a run must
// report.
inline const std::vector<std::string> kAllComponents = {
    "geoip/country.mmdb", "geoip/city.mmdb", "geoip/asn.mmdb", "crs", "firehol/firehol_level1.netset",
    "firehol/firehol_level2.netset", "ja3", "ua"};

// The tag is repeated without its "v" in the directory names inside CRSArchive; change both
// together.
inline const std::string kCRSPath = "/coreruleset/coreruleset/archive/refs/tags/v4.9.0.tar.gz";

inline std::string CRSArchive() {
  return MakeTarGz({{"coreruleset-4.9.0/crs-setup.conf.example", '0', "SecAction \"id:900990,pass,nolog\"\n"},
                    {"coreruleset-4.9.0/rules/REQUEST-901-INITIALIZATION.conf", '0', "# init\n"}});
}

// A DB-IP file is served for the month of `when` and the one before, so a run on the real clock
// finds it whichever month it is.
inline void ServeDBIP(TimePoint when, const std::string& kind, const std::string& body) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0. In January the earlier month falls in the previous
  // year: 2025-01 is served together with 2024-12.
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1;
  for (const auto& ym : {fmt::format("{:04d}-{:02d}", y, m),
                         fmt::format("{:04d}-{:02d}", m == 1 ? y - 1 : y, m == 1 ? 12 : m - 1)})
    server().serve(fmt::format("/free/dbip-{}-lite-{}.mmdb.gz", kind, ym), {200, {}, body});
}

inline void ServeEverything(TimePoint when) {
  for (const char* kind : {"country", "city", "asn"}) ServeDBIP(when, kind, Gzip(std::string("mmdb ") + kind));
  server().serve(kCRSPath, {200, {}, CRSArchive()});
  server().serve("/firehol/blocklist-ipsets/master/firehol_level1.netset", {200, {}, "# level 1\n192.0.2.0/24\n"});
  server().serve("/firehol/blocklist-ipsets/master/firehol_level2.netset", {200, {}, "# level 2\n198.51.100.7\n"});
  // The two JA3 lists differ in layout, quoted text in one and a comment line with more columns in
  // the other, but both put the hash first.
  server().serve("/salesforce/ja3/master/lists/osx-nix-ja3.csv",
                 {200, {}, "e7d705a3286e19ea42f587b344ee6865,\"Tor Client\"\n"});
  server().serve("/blacklist/ja3_fingerprints.csv",
                 {200, {}, "# ja3_md5,Firstseen,Lastseen,Listingreason\n"
                           "1aa7bf8b97e540ca5edd75f7b8384bfa,2017-07-14,2019-07-27,TrickBot\n"});
  // The /owner prefix is part of the base URL that the command tests set for this source.
  server().serve("/owner/nginx-ultimate-bad-bot-blocker/master/_generator_lists/bad-user-agents.list",
                 {200, {}, "80legs\nMozilla/5.0 (compatible; Evil.Bot+)\n"});
}

}  // namespace quarn::setup::testing
