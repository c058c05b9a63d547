// The `fetch-data` command: downloads the security data files once after installation and then
// periodically.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/quarn/commands.h"
#include "common/unicode.h"
#include "config/config.h"
#include "setup/fetch_format.h"
#include "setup/fetcher.h"

namespace quarn::cmd {
namespace {

// Filled by the options during parsing; the initial values are also the defaults the help shows
// for options that capture them.
struct FetchDataFlags {
  std::string dir = "security-data";
  std::string maxmindKey;
  std::string crsVersion = "v4.9.0";
  bool force = false;
  std::string only;
  std::string profile = "all";
};

const char* kLongHelp =
    "The security data files are not part of the installation: download them once after\n"
    "installing and then periodically (for example from a daily timer).\n"
    "\n"
    "Components:\n"
    "  geoip    GeoIP country, city and ASN databases (MaxMind GeoLite2 or DB-IP lite)\n"
    "  crs      OWASP Core Rule Set release archive\n"
    "  firehol  FireHOL level 1 (to block) and level 2 (to challenge) IP lists\n"
    "  ja3      malicious TLS fingerprints (Salesforce JA3 and SSLBL lists, merged)\n"
    "  ua       bad-bot User-Agent list (nginx-ultimate-bad-bot-blocker)\n"
    "\n"
    "GeoIP provider: MaxMind GeoLite2 when geo.maxmind_license_key is set in config.yaml (or\n"
    "--maxmind-key is given), otherwise DB-IP, which needs no account.\n"
    "\n"
    "Files that already exist are kept; use --force to download them again and --only to pick\n"
    "components.";

// Turns a preset into the same component names --only accepts. An empty result means no
// restriction.
std::vector<std::string> profileComponents(const std::string& profile) {
  if (profile == "control-plane") return {"geoip-country", "geoip-city", "geoip-asn", "ja3", "ua"};
  if (profile == "agent") return {"geoip-country", "geoip-city", "geoip-asn", "crs", "firehol", "ja3", "ua"};
  if (profile == "host-agent") return {"geoip-country"};
  return {};  // "all" and any other name: everything
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// Flushes after every line, so progress shows at once when stdout is a pipe or file and keeps its
// order relative to the unbuffered stderr.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int runFetchData(const FetchDataFlags& flags, const CLI::App& cmd) {
  // Appends a string 52 times because the line character takes several bytes in UTF-8 and does not
  // fit the fill constructor of std::string, which repeats a single char.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 52; ++i) r += "\u2500";
    return r;
  }();
  say("Quarn Security Data Fetcher");
  say(rule);

  setup::FetchConfig cfg;
  cfg.Dir = flags.dir;
  cfg.CRSVersion = flags.crsVersion;
  cfg.Force = flags.force;
  // A configuration that does not load is no error: DB-IP and the public services then serve.
  auto loaded = config::Load();
  if (loaded) cfg.Sources = setup::SourcesFromConfig(loaded->SecurityData);
  cfg.MaxMindKey = flags.maxmindKey;
  // The flag wins; the configured key is read only when the flag is empty and the configuration
  // did load.
  if (cfg.MaxMindKey.empty() && loaded) cfg.MaxMindKey = loaded->Geo.MaxMindLicenseKey;

  // A non-empty --only replaces the profile altogether: the preset is then neither applied nor
  // printed.
  if (!flags.only.empty()) {
    // Splits at commas, trims and drops empty items. For "crs, ja3" (8 characters) the first pass
    // takes "crs" and sets start to 4; the second finds no comma, takes " ja3", trims it and sets
    // start to 9, which ends the loop. For "crs," the last pass starts at 4, equal to the size,
    // and yields an empty item that is skipped.
    for (size_t start = 0; start <= flags.only.size();) {
      size_t comma = flags.only.find(',', start);
      if (comma == std::string::npos) comma = flags.only.size();
      auto item = common::TrimSpace(std::string_view(flags.only).substr(start, comma - start));
      if (!item.empty()) cfg.Only.emplace_back(item);
      start = comma + 1;
    }
  } else {
    cfg.Only = profileComponents(flags.profile);
    if (!flags.profile.empty() && flags.profile != "all") {
      say(fmt::format("  Profile: {} \u2192 {}", flags.profile, join(cfg.Only, ", ")));
      say("");
    }
  }
  cfg.Log = [](std::string_view line) { say(std::string(line)); };

  // The steady clock keeps the elapsed time right even if the system time is changed during a long
  // download.
  auto start = std::chrono::steady_clock::now();
  auto results = setup::FetchAll(domain::Context{}, cfg);
  auto elapsed = setup::shortDuration(std::chrono::steady_clock::now() - start);

  say("");
  say(rule);
  int failed = 0;
  // Counted before anything is printed, since both the headline and the exit status depend on it.
  // Each result carries its own error, so one failed component does not hide the others.
  for (const auto& r : results) failed += r.Err ? 1 : 0;
  if (failed == 0) {
    say(fmt::format("\u2705  All security data fetched successfully ({})", elapsed));
    say("\nNext step: quarn serve");
    return 0;
  }
  say(fmt::format("\u26A0\uFE0F   Completed with {} error(s) ({})", failed, elapsed));
  for (const auto& r : results) {
    // Details go to stderr and the summary above to stdout, so a timer job can keep the two apart.
    if (r.Err) std::fputs(fmt::format("  ERROR [{}]: {}\n", r.Component, r.Err->message).c_str(), stderr);
  }
  std::fputs(fmt::format("Error: {} component(s) failed to download\n", failed).c_str(), stderr);
  std::fputs(cmd.help().c_str(), stderr);
  return 1;
}

}  // namespace

void AddFetchData(CLI::App& root) {
  // Options hold references into this object and the callback holds a shared pointer to it, which
  // keeps it alive until parsing runs, after this function has returned.
  auto flags = std::make_shared<FetchDataFlags>();
  auto* cmd = root.add_subcommand("fetch-data", "Download external security data (GeoIP, CRS, Firehol, JA3, Bot UA)");
  cmd->footer(kLongHelp);
  cmd->add_option("--dir", flags->dir, "Base directory for security data")->capture_default_str();
  cmd->add_option("--maxmind-key", flags->maxmindKey, "MaxMind GeoLite2 license key (overrides config)");
  cmd->add_option("--crs-version", flags->crsVersion, "OWASP CRS version tag to download")->capture_default_str();
  cmd->add_flag("--force", flags->force, "Re-download even if files already exist");
  cmd->add_option("--only", flags->only,
                  "Comma-separated components: geoip,geoip-country,geoip-city,geoip-asn,crs,firehol,ja3,ua");
  cmd->add_option("--profile", flags->profile, "Preset component set: \"all\", \"control-plane\", \"agent\"")
      ->capture_default_str();
  // cmd is a plain pointer: the root application owns the sub-command and outlives its callback.
  cmd->callback([flags, cmd] { SetExitCode(runFetchData(*flags, *cmd)); });
}

}  // namespace quarn::cmd
