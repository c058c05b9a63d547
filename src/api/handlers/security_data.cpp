/*
 * Reports the state of the GeoIP, CRS, FireHOL, JA3 and user-agent data and refreshes it on
 * request. The rows of kComponents tie the name a client uses to the downloader's name and to the
 * name in its results; selections and file paths are matched to those rows by index. Status
 * combines the files on this host with what the agents report. Update checks the query, then
 * streams a run that downloads group by group, reloads the GeoIP readers, tells the agents to
 * fetch and sends each step as an event.
 */
#include "api/handlers/security_data.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "agentserver/commands.h"
#include "api/handlers/json_body.h"
#include "api/reply.h"
#include "api/sse_frame.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/time_format.h"
#include "common/unicode.h"
#include "domain/context.h"
#include "geo/enricher.h"
#include "geo/maxmind_lookup.h"
#include "repository/pg_text.h"
#include "setup/fetch_format.h"
#include "setup/fetcher.h"

namespace quarn::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecurityDataDir = "security-data";

// Several rows may share one fetch name: both FireHOL levels are fetched as "firehol" and told
// apart by result. The profile decides whose report Status trusts for the row: this host's, the
// agents' or both.
struct componentName {
  std::string_view api;
  std::string_view label;
  std::string_view profile;
  std::string_view fetch;   // the downloader's name
  std::string_view result;  // the downloader's result component
};

// The table order is the order of every list the routes send.
constexpr std::array<componentName, 8> kComponents = {{
    {"geoip-country", "GeoIP Country", "both", "geoip-country", "geoip/country.mmdb"},
    {"geoip-city", "GeoIP City", "both", "geoip-city", "geoip/city.mmdb"},
    {"geoip-asn", "GeoIP ASN", "both", "geoip-asn", "geoip/asn.mmdb"},
    {"crs", "OWASP CRS", "agent", "crs", "crs"},
    {"firehol-level1", "FireHOL Level 1", "agent", "firehol", "firehol/firehol_level1.netset"},
    {"firehol-level2", "FireHOL Level 2", "agent", "firehol", "firehol/firehol_level2.netset"},
    {"ja3", "JA3", "both", "ja3", "ja3"},
    {"ua", "Bot User Agents", "both", "ua", "ua"},
}};

// Each fetch name of kComponents once, in the order an update runs them. A new component whose
// fetch name is missing here would be accepted in a request but not downloaded.
constexpr std::array<std::string_view, 7> kFetchNames = {"geoip-country", "geoip-city", "geoip-asn", "crs",
                                                         "firehol",       "ja3",        "ua"};

using Selection = std::array<bool, kComponents.size()>;

// Returns nullptr for a result that belongs to no row; the update passes over it.
const componentName* componentByResult(std::string_view result) {
  for (const auto& c : kComponents)
    if (c.result == result) return &c;
  return nullptr;
}

std::string trimmedPath(const std::string& s) { return std::string(common::TrimSpace(s)); }

std::string pathOrDefault(const std::string& configured, std::string_view fallback) {
  // A path of nothing but spaces counts as not configured.
  std::string t = trimmedPath(configured);
  return t.empty() ? std::string(fallback) : t;
}

// Absolute against the working directory and cleaned; the path as given when that fails.
std::string absolutePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  std::string out = abs.lexically_normal().string();
  // Normalising keeps a trailing slash, so "data/crs/" would differ from "data/crs". The root
  // alone keeps its slash.
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// One file under two names ("./security-data/x", a symbolic link, the absolute path)?
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // When both files exist, device and inode decide, which sees through links and different
  // spellings. When either is missing, the paths are compared instead, resolved as far as they
  // exist.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  fs::path ca = fs::weakly_canonical(absolutePath(a), ea);
  fs::path cb = fs::weakly_canonical(absolutePath(b), eb);
  return !ea && !eb && ca == cb;
}

TimePoint mtimeOf(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct treeStats {
  int64_t size = 0;
  std::optional<TimePoint> latest;
};

// Sizes and the latest change of everything in the tree that is not a directory; links are not
// followed. The first error ends the walk.
Result<treeStats> directoryStats(const std::string& dir) {
  treeStats out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  // Stepping with an error code keeps the walk from throwing. An error also makes the iterator
  // equal to end, so ec has to be looked at again after the loop.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat describes a link itself, so a link adds its own small size and time, not its target's.
    if (::lstat(it->path().c_str(), &st) != 0) return Fail("lstat " + it->path().string());
    if (S_ISDIR(st.st_mode)) continue;
    out.size += st.st_size;
    TimePoint t = mtimeOf(st);
    if (!out.latest || t > *out.latest) out.latest = t;
  }
  if (ec) return Fail("walk " + dir + ": " + ec.message());
  return out;
}

bool anyRuleFile(const std::string& dir) {
  // Zeroed so that globfree has a valid empty structure even when glob fails without filling it.
  glob_t g{};
  bool found = ::glob((dir + "/rules/*.conf").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

std::optional<TimePoint> agentTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return repository::ParseTimestamp(text);
}

// Just "control-plane" narrows the choice, to the three GeoIP databases, JA3 and the user agents:
// five of the eight rows. "all" and "agent" both select everything.
Selection profileSet(std::string_view profile) {
  Selection s{};
  for (size_t i = 0; i < kComponents.size(); ++i) {
    std::string_view n = kComponents[i].api;
    s[i] = profile != "control-plane" || n.starts_with("geoip-") || n == "ja3" || n == "ua";
  }
  return s;
}

std::vector<std::string> namesOf(const Selection& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kComponents.size(); ++i)
    if (s[i]) out.emplace_back(kComponents[i].api);
  return out;
}

// One event of the update stream; every key but "type" is left out when empty, zero or false.
struct securityDataEvent {
  std::string type;
  int total = 0;
  std::vector<std::string> components;
  std::string component;
  std::string label;
  std::string message;
  int64_t sizeBytes = 0;
  bool ok = false;
  int failed = 0;
  int64_t elapsedMs = 0;

  std::string JSON() const {
    OrderedJSON j;
    j["type"] = type;
    if (total) j["total"] = total;
    if (!components.empty()) j["components"] = components;
    if (!component.empty()) j["component"] = component;
    if (!label.empty()) j["label"] = label;
    if (!message.empty()) j["message"] = message;
    if (sizeBytes) j["size_bytes"] = sizeBytes;
    // A false ok is left out, so the closing event of a run with failures has "failed" but no
    // "ok". Clients must read a missing key as false.
    if (ok) j["ok"] = ok;
    if (failed) j["failed"] = failed;
    if (elapsedMs) j["elapsed_ms"] = elapsedMs;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

// Holds a reference to the writer, so it may live no longer than the stream callback that creates
// it.
class eventStream {
 public:
  explicit eventStream(net::BufferedStreamWriter& w) : w_(w) {}
  // A client that went away is not noticed: the update runs to its end.
  void send(const securityDataEvent& e) {
    // Flushed after each event so that progress reaches the client while a long download is still
    // running.
    if (writeSSEFrame(w_, e.type, e.JSON())) w_.Flush();
  }
  void about(std::string type, const componentName& c, std::string message, int64_t size = 0) {
    securityDataEvent e;
    e.type = std::move(type);
    e.component = c.api;
    e.label = c.label;
    e.message = std::move(message);
    e.sizeBytes = size;
    send(e);
  }

 private:
  net::BufferedStreamWriter& w_;
};

// Shares ownership of the lookup, so a reload acts on the same object the caller passed in and not
// on a copy.
class countryReloader final : public GeoLookupReloader {
 public:
  explicit countryReloader(std::shared_ptr<geo::MaxMindLookup> l) : lookup_(std::move(l)) {}
  quarn::Status Reload(std::string_view path) override { return lookup_->Reload(path); }

 private:
  std::shared_ptr<geo::MaxMindLookup> lookup_;
};

class enricherReloader final : public GeoEnricherReloader {
 public:
  explicit enricherReloader(std::shared_ptr<geo::MaxMindEnricher> e) : enricher_(std::move(e)) {}
  quarn::Status Reload(std::string_view city, std::string_view asn) override { return enricher_->Reload(city, asn); }

 private:
  std::shared_ptr<geo::MaxMindEnricher> enricher_;
};

}  // namespace

// Returns null for a null lookup and for one that is not MaxMind-backed. reloadComponent takes a
// null reloader as "nothing to reload".
std::shared_ptr<GeoLookupReloader> CountryLookupReloader(std::shared_ptr<domain::GeoLookup> lookup) {
  auto m = std::dynamic_pointer_cast<geo::MaxMindLookup>(std::move(lookup));
  if (!m) return nullptr;
  return std::make_shared<countryReloader>(std::move(m));
}

// The same rule for the enricher, which takes the city and ASN databases together.
std::shared_ptr<GeoEnricherReloader> EnricherReloader(std::shared_ptr<geo::GeoEnricher> enricher) {
  auto m = std::dynamic_pointer_cast<geo::MaxMindEnricher>(std::move(enricher));
  if (!m) return nullptr;
  return std::make_shared<enricherReloader>(std::move(m));
}

// Spaces around the name are dropped but letter case counts: " agent " passes and "Agent" is
// refused. Empty means "all".
Result<std::string> parseSecurityProfile(std::string_view text) {
  std::string_view p = common::TrimSpace(text);
  if (p.empty()) return std::string("all");
  if (p == "all" || p == "agent" || p == "control-plane") return std::string(p);
  return Fail("invalid profile");
}

// Items add up, and the answer comes in table order without repeats: "ja3,geoip,ja3" gives
// geoip-country, geoip-city, geoip-asn, ja3. An empty list means everything in the profile.
Result<std::vector<std::string>> requestedSecurityComponents(std::string_view profile, std::string_view list) {
  if (common::TrimSpace(list).empty()) return namesOf(profileSet(profile));
  Selection s{};
  auto add = [&s](const Selection& more) {
    for (size_t i = 0; i < s.size(); ++i) s[i] = s[i] || more[i];
  };
  size_t from = 0;
  for (;;) {
    size_t comma = list.find(',', from);
    // On the last item comma is npos, and the oversized length makes substr take the rest of the
    // text.
    std::string item = common::ToLowerUnicode(common::TrimSpace(list.substr(from, comma - from)));
    // An empty item counts as "all", so the trailing comma in "ja3," selects the whole profile.
    if (item.empty() || item == "all") {
      add(profileSet(profile));
    } else {
      bool known = false;
      for (size_t i = 0; i < kComponents.size(); ++i) {
        std::string_view n = kComponents[i].api;
        // A component named outright is selected even when the profile leaves it out: "crs" under
        // control-plane selects crs. "geoip" and "firehol" stand for all rows with that prefix.
        if (n == item || (item == "geoip" && n.starts_with("geoip-")) || (item == "firehol" && n.starts_with("firehol-"))) {
          s[i] = true;
          known = true;
        }
      }
      // One unknown name refuses the whole request, so nothing is downloaded for a mistyped list.
      if (!known) return Fail("invalid component " + common::QuoteGo(item));
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return namesOf(s);
}

// Anything else is false, including an empty or missing value; letter case does not matter, so
// "YES" is true.
bool parseBoolQuery(std::string_view text) {
  std::string v = common::ToLowerASCII(common::TrimSpace(text));
  return v == "1" || v == "true" || v == "yes";
}

std::string formatTimestamp(std::optional<TimePoint> t) {
  if (!t) return "";
  return common::FormatRFC3339(*t, common::TimeZone::UTC);
}

// Files that cannot be examined are reported as absent instead of failing the whole status answer.
// The rule set is a directory and counts once it holds a .conf file under rules; the other
// components must be something other than a directory.
ComponentFileState componentFileState(std::string_view name, const std::string& path) {
  ComponentFileState out;
  if (name == "crs") {
    if (!anyRuleFile(path)) return out;
    auto stats = directoryStats(path);
    // exists is set after the walk has succeeded, so an error half way does not yield a partial
    // size.
    if (!stats) return out;
    out.exists = true;
    out.size = stats->size;
    out.modified = stats->latest;
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return out;
  out.exists = true;
  out.size = st.st_size;
  out.modified = mtimeOf(st);
  return out;
}

// Works without a configuration as well. The default is relative, so it depends on the working
// directory, as does the download directory.
std::string SecurityDataHandler::countryDBPath() const {
  return pathOrDefault(Cfg ? Cfg->Geo.CountryDBPath : "", "security-data/geoip/country.mmdb");
}
std::string SecurityDataHandler::cityDBPath() const {
  return pathOrDefault(Cfg ? Cfg->Geo.CityDBPath : "", "security-data/geoip/city.mmdb");
}
std::string SecurityDataHandler::asnDBPath() const {
  return pathOrDefault(Cfg ? Cfg->Geo.ASNDBPath : "", "security-data/geoip/asn.mmdb");
}
// The configured directory is the parent of the rule set: "/data/crs" gives
// "/data/crs/coreruleset". The default follows the same layout.
std::string SecurityDataHandler::crsRulesDir() const {
  std::string dir = trimmedPath(Cfg ? Cfg->CRS.DefaultDir : "");
  if (dir.empty()) return "security-data/crs/coreruleset";
  return (fs::path(dir) / "coreruleset").string();
}
std::string SecurityDataHandler::maxMindLicenseKey() const { return trimmedPath(Cfg ? Cfg->Geo.MaxMindLicenseKey : ""); }

std::vector<securityComponentFile> SecurityDataHandler::componentFiles() const {
  // Matched to kComponents by index in the loop below. A new component needs its path at the same
  // position, or each later row would show the wrong file.
  const std::string paths[] = {countryDBPath(),
                               cityDBPath(),
                               asnDBPath(),
                               crsRulesDir(),
                               "security-data/firehol/firehol_level1.netset",
                               "security-data/firehol/firehol_level2.netset",
                               "security-data/ja3/ja3.txt",
                               "security-data/user-agents/bot.txt"};
  std::vector<securityComponentFile> out;
  for (size_t i = 0; i < kComponents.size(); ++i) {
    const auto& c = kComponents[i];
    out.push_back({std::string(c.api), std::string(c.label), std::string(c.profile), absolutePath(paths[i])});
  }
  return out;
}

// Called after a download has written writtenPath. An empty outcome means there is nothing to tell
// the client, a note becomes a log event, and err counts as a failure of the run.
SecurityDataHandler::ReloadOutcome SecurityDataHandler::reloadComponent(std::string_view name,
                                                                        const std::string& writtenPath) const {
  // Reloading a file other than the one just written would report fresh data the server does
  // not have: a configured path outside the download directory stays as it is.
  auto readsWritten = [&](const std::string& served, std::string_view what) -> std::optional<ReloadOutcome> {
    // nullopt means the server reads the file just written and the reload may go ahead. Otherwise
    // the outcome explains why it was left alone.
    if (sameFile(served, writtenPath)) return std::nullopt;
    return ReloadOutcome{fmt::format("Not hot-reloaded: the server keeps its {} database {} (this update wrote {})",
                                     what, absolutePath(served), absolutePath(writtenPath)),
                         std::nullopt};
  };
  if (name == "geoip-country") {
    if (!GeoLookupReloader) return {};
    std::string served = countryDBPath();
    if (auto kept = readsWritten(served, "country GeoIP")) return *kept;
    if (auto st = GeoLookupReloader->Reload(served); !st) return {"", st.error()};
    return {"Hot-reloaded country GeoIP database", std::nullopt};
  }
  if (name == "geoip-city" || name == "geoip-asn") {
    if (!GeoEnricherReloader) return {};
    std::string city = cityDBPath(), asn = asnDBPath();
    // Compares just the database that was downloaded, though the reload below opens both. With
    // city and ASN in one update the enricher is therefore reloaded after each.
    if (auto kept = readsWritten(name == "geoip-city" ? city : asn, name == "geoip-city" ? "GeoIP city" : "GeoIP ASN"))
      return *kept;
    if (auto st = GeoEnricherReloader->Reload(city, asn); !st) return {"", st.error()};
    return {"Hot-reloaded GeoIP city/ASN databases", std::nullopt};
  }
  // Nothing is reloaded here for the rule set or for the lists below; the refresh is written to
  // the log.
  if (name == "crs") {
    log::Printf("security data update: refreshed CRS files in {}", crsRulesDir());
    return {};
  }
  if (name.starts_with("firehol-") || name == "ja3" || name == "ua") {
    for (const auto& file : componentFiles())
      if (file.Component == name) log::Printf("security data update: {} updated at {}", name, file.Path);
  }
  return {};
}

// Inside the class this method's name hides the Status type, which is why the members spell out
// quarn::Status.
quarn::Status SecurityDataHandler::Status(net::Ctx& c) {
  auto files = componentFiles();
  agentserver::ComponentReport merged;
  std::vector<agentserver::AgentComponentReport> perAgent;
  if (AgentSrv) {
    merged = AgentSrv->GetAgentComponentStatus();
    perAgent = AgentSrv->GetAgentComponentStatusPerAgent();
  }

  OrderedJSON rows = OrderedJSON::array();
  std::optional<TimePoint> latest;
  for (const auto& file : files) {
    ComponentFileState st;
    // Once any agent has reported, agent-side files are judged by the merged report alone, and a
    // component missing from it is shown as absent. Without reports the local disk answers.
    if (file.Profile == "agent" && !merged.empty()) {
      if (auto it = merged.find(file.Component); it != merged.end()) {
        st.exists = it->second.exists;
        st.size = it->second.size_bytes;
        st.modified = agentTime(it->second.modified_at);
      }
    } else {
      st = componentFileState(file.Component, file.Path);
      // Present if either side has it, while size and time stay those of this host. A file found
      // just on an agent shows exists true, size_bytes 0 and an empty modified_at.
      if (file.Profile == "both" && !merged.empty()) {
        auto it = merged.find(file.Component);
        st.exists = st.exists || (it != merged.end() && it->second.exists);
      }
    }
    // Covers the times shown in the rows; those of the separate agent reports below do not enter
    // last_updated on their own.
    if (st.modified && (!latest || *st.modified > *latest)) latest = st.modified;
    rows.push_back({{"component", file.Component},
                    {"label", file.Label},
                    {"profile", file.Profile},
                    {"path", file.Path},
                    {"exists", st.exists},
                    {"size_bytes", st.size},
                    {"modified_at", formatTimestamp(st.modified)}});
  }

  OrderedJSON reports = OrderedJSON::array();
  for (const auto& r : perAgent) {
    OrderedJSON comps = OrderedJSON::array();
    // Walking our own file list keeps each report in table order and drops names the table does
    // not have. A component the agent did not mention is left out, not shown as absent.
    for (const auto& file : files) {
      auto it = r.components.find(file.Component);
      if (it == r.components.end()) continue;
      const auto& info = it->second;
      comps.push_back({{"component", file.Component},
                       {"label", file.Label},
                       {"path", info.path.empty() ? file.Path : info.path},
                       {"exists", info.exists},
                       {"size_bytes", info.size_bytes},
                       {"modified_at", formatTimestamp(agentTime(info.modified_at))}});
    }
    reports.push_back({{"agent_name", r.agent_name},
                       {"credential_id", r.credential_id},
                       {"agent_kind", r.agent_kind},
                       {"components", std::move(comps)}});
  }

  OrderedJSON doc;
  doc["components"] = std::move(rows);
  doc["last_updated"] = formatTimestamp(latest);
  doc["agent_reports"] = std::move(reports);
  return SendDocument(c, 200, doc);
}

namespace {

// Everything one update needs, copied from the handler when the stream opens.
struct updateRun {
  SecurityDataHandler handler;
  std::vector<std::string> requested;
  bool force = false;

  void operator()(net::BufferedStreamWriter& w) const;
};

// Runs the whole update inside the stream callback. By then the answer has begun, so a failure can
// be told in an event but no longer through the status code.
void updateRun::operator()(net::BufferedStreamWriter& w) const {
  eventStream out(w);
  auto started = std::chrono::steady_clock::now();
  securityDataEvent start;
  start.type = "start";
  start.total = static_cast<int>(requested.size());
  start.components = requested;
  out.send(start);

  auto isRequested = [this](std::string_view name) {
    return std::find(requested.begin(), requested.end(), name) != requested.end();
  };
  setup::FetchSources sources;
  if (handler.Cfg) sources = setup::SourcesFromConfig(handler.Cfg->SecurityData);
  // Ties the downloads to the server's stop token and not to the client's connection.
  domain::Context ctx{handler.ServerStop};

  int failed = 0;
  std::vector<std::string> ran;
  // One fetch serves all requested rows that share its name: asking for both FireHOL levels starts
  // one download, while each level gets its own events.
  for (std::string_view fetchName : kFetchNames) {
    std::vector<const componentName*> group;
    for (const auto& c : kComponents)
      if (c.fetch == fetchName && isRequested(c.api)) group.push_back(&c);
    if (group.empty()) continue;
    ran.emplace_back(fetchName);
    for (const auto* c : group) out.about("downloading", *c, fmt::format("Updating {}...", c->label));

    setup::FetchConfig cfg;
    cfg.Dir = std::string(kSecurityDataDir);
    cfg.MaxMindKey = handler.maxMindLicenseKey();
    cfg.Force = force;
    // Limiting each call to one name lets the events of one group finish before the next group
    // starts.
    cfg.Only = {std::string(fetchName)};
    cfg.Sources = sources;
    // Captures this round's locals by reference, so the callback must not be kept beyond the
    // FetchAll call. The downloader's lines do not say which row they concern, so each row of the
    // group gets a copy.
    cfg.Log = [&out, &group](std::string_view line) {
      std::string_view text = common::TrimSpace(line);
      if (text.empty()) return;
      for (const auto* c : group) out.about("log", *c, std::string(text));
    };
    for (const auto& r : setup::FetchAll(ctx, cfg)) {
      const componentName* c = componentByResult(r.Component);
      // Passes over results nobody asked for, such as level 2 of FireHOL when just level 1 was
      // requested.
      if (!c || !isRequested(c->api)) continue;
      // A skipped file has not changed, so no reload follows.
      if (r.Skipped) {
        out.about("skipped", *c, "File already up-to-date", r.Size);
      } else if (r.Err) {
        ++failed;
        out.about("error", *c, "Download failed: " + r.Err->message);
      } else {
        out.about("done", *c, "Downloaded " + setup::humanSize(r.Size), r.Size);
        // r.Path is the file the download wrote; reloadComponent compares it with the path the
        // server reads.
        auto reloaded = handler.reloadComponent(c->api, r.Path);
        if (reloaded.err) {
          // The download itself succeeded, so the client sees "done" and then "error" for one
          // component, and the run counts as failed.
          ++failed;
          out.about("error", *c, "Hot-reload failed: " + reloaded.err->message);
        } else if (!reloaded.note.empty()) {
          // Filled in by hand because about would add the label, which this event does not carry.
          securityDataEvent note;
          note.type = "log";
          note.component = c->api;
          note.message = reloaded.note;
          out.send(note);
        }
      }
    }
  }

  if (handler.AgentSrv) {
    // Agents are sent the downloader's names, so "firehol" and not "firehol-level1". ran holds
    // every group attempted here, so the agents fetch a group even when this host's own download
    // failed.
    int reached = handler.AgentSrv->BroadcastFetchSecurityData(ran, force);
    std::string names;
    for (const auto& n : ran) names += (names.empty() ? "" : ",") + n;
    log::Printf("security data update: broadcast fetch command to {} agent(s) for {}", reached, names);
    securityDataEvent agents;
    agents.type = "agents";
    agents.message = fmt::format("Broadcast update to {} connected agent(s)", reached);
    out.send(agents);
  }

  securityDataEvent done;
  done.type = "complete";
  // A failed download or a failed reload clears ok. After a clean run the event has "ok" but no
  // "failed" key, since zero is left out.
  done.ok = failed == 0;
  done.failed = failed;
  done.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  done.message = fmt::format("Update complete \u2014 {} failed", failed);
  out.send(done);
}

}  // namespace

quarn::Status SecurityDataHandler::Update(net::Ctx& c) {
  auto profile = parseSecurityProfile(c.Query("profile"));
  if (!profile) return ReplyError(c, 400, profile.error().message);
  // Both query checks come before the headers and the stream, while a plain 400 can still be sent.
  auto requested = requestedSecurityComponents(*profile, c.Query("components"));
  if (!requested) return ReplyError(c, 400, requested.error().message);
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  // Asks a reverse proxy such as nginx not to buffer the answer, which would hold the events back.
  c.SetHeader("X-Accel-Buffering", "no");
  // The run takes its own copy of the handler and of the selection, so it does not depend on this
  // call's locals.
  c.Stream("text/event-stream", updateRun{*this, std::move(*requested), parseBoolQuery(c.Query("force"))});
  return {};
}

}  // namespace quarn::api
