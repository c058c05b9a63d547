#include "api/desired_state.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/time_format.h"
#include "common/unicode.h"
#include "ebpf/documents_json.h"
#include "ebpf/request_documents.h"
#include "ebpf/trace_json.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

struct badDocument {};

std::string formatTime(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 with up to nine fractional digits and "Z" or an offset.
std::optional<TimePoint> parseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || !digitsAt(s, pos + 4, 2, om)) return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset) + nanoseconds(nanos);
  return time_point_cast<TimePoint::duration>(t);
}

ordered_json entryJSON(const ebpf::BlocklistEntry& e) {
  ordered_json j;
  j["ip"] = e.IP;
  j["added_at"] = formatTime(e.AddedAt);
  if (e.ExpiresAt) j["expires_at"] = formatTime(*e.ExpiresAt);
  j["hit_count"] = e.HitCount;
  return j;
}

template <class T, class F>
ordered_json listJSON(const std::optional<std::vector<T>>& list, F&& one) {
  if (!list) return nullptr;
  auto out = ordered_json::array();
  for (const auto& item : *list) out.push_back(one(item));
  return out;
}

ordered_json traceJSON(const TraceConfigState& t) {
  ordered_json j;
  j["enabled"] = t.Config.Enabled;
  j["event_types"] = t.EventTypesSet ? ordered_json(t.Config.EventTypes) : ordered_json(nullptr);
  j["min_severity"] = t.Config.MinSeverity;
  j["filter_self"] = t.Config.FilterSelf;
  j["filtered_pids"] = t.FilteredPIDsSet ? ordered_json(t.Config.FilteredPIDs) : ordered_json(nullptr);
  return j;
}

template <class T>
T orBad(Result<T> r) {
  if (!r) throw badDocument{};
  return std::move(*r);
}

std::optional<std::vector<ebpf::BlocklistEntry>> entriesFrom(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw badDocument{};
  std::vector<ebpf::BlocklistEntry> out;
  for (const auto& e : v) {
    if (!e.is_object()) throw badDocument{};
    ebpf::BlocklistEntry entry;
    if (auto it = e.find("ip"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) throw badDocument{};
      entry.IP = it->get<std::string>();
    }
    if (auto it = e.find("added_at"); it != e.end() && !it->is_null()) {
      auto t = it->is_string() ? parseTime(it->get_ref<const std::string&>()) : std::nullopt;
      if (!t) throw badDocument{};
      entry.AddedAt = *t;
    }
    if (auto it = e.find("expires_at"); it != e.end() && !it->is_null()) {
      auto t = it->is_string() ? parseTime(it->get_ref<const std::string&>()) : std::nullopt;
      if (!t) throw badDocument{};
      entry.ExpiresAt = *t;
    }
    if (auto it = e.find("hit_count"); it != e.end() && !it->is_null()) {
      if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) throw badDocument{};
      entry.HitCount = it->get<uint32_t>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Present and not null, the member name matched as the agent's decoder matches it.
const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (common::EqualFoldASCII(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

}  // namespace

std::string EncodeDesiredState(const ebpfDesiredState& s) {
  ordered_json j = ordered_json::object();
  if (s.Config) j["config"] = ebpf::ToJSON(*s.Config);
  j["blocklist"] = listJSON(s.Blocklist, entryJSON);
  j["allowlist"] = listJSON(s.Allowlist, entryJSON);
  j["geo_blocked"] = listJSON(s.GeoBlocked, [](const ebpf::CountryEntry& c) { return ebpf::ToJSON(c); });
  j["port_policies"] = listJSON(s.PortPolicies, [](const ebpf::PortPolicyAPI& p) { return ebpf::ToJSON(p); });
  if (s.PortPolicyConfig) j["port_policy_config"] = ebpf::ToJSON(*s.PortPolicyConfig);
  j["egress_blocklist"] = listJSON(s.EgressBlocklist, entryJSON);
  if (s.TraceConfig) j["trace_config"] = traceJSON(*s.TraceConfig);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EntriesJSON(const std::vector<ebpf::BlocklistEntry>& entries) {
  return listJSON(std::optional<std::vector<ebpf::BlocklistEntry>>(entries), entryJSON)
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TraceConfigJSON(const TraceConfigState& t) {
  return traceJSON(t).dump(-1, ' ', false, json::error_handler_t::replace);
}

ebpfDesiredState DecodeDesiredState(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  try {
    ebpfDesiredState s;
    if (auto it = j.find("config"); it != j.end() && !it->is_null()) s.Config = orBad(ebpf::DecodeFullConfig(it->dump()));
    if (auto it = j.find("blocklist"); it != j.end()) s.Blocklist = entriesFrom(*it);
    if (auto it = j.find("allowlist"); it != j.end()) s.Allowlist = entriesFrom(*it);
    if (auto it = j.find("geo_blocked"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw badDocument{};
      s.GeoBlocked = orBad(ebpf::DecodeGeoBody(json{{"countries", *it}}.dump())).Countries;
    }
    if (auto it = j.find("port_policies"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw badDocument{};
      s.PortPolicies = orBad(ebpf::parsePortPolicyBody(it->dump()));
    }
    if (auto it = j.find("port_policy_config"); it != j.end() && !it->is_null()) {
      s.PortPolicyConfig = orBad(ebpf::DecodePortPolicyConfig(it->dump()));
    }
    if (auto it = j.find("egress_blocklist"); it != j.end()) s.EgressBlocklist = entriesFrom(*it);
    if (auto it = j.find("trace_config"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw badDocument{};
      TraceConfigState t;
      t.Config = orBad(ebpf::TraceConfigFromJSON(it->dump()));
      t.EventTypesSet = member(*it, "event_types") != nullptr;
      t.FilteredPIDsSet = member(*it, "filtered_pids") != nullptr;
      s.TraceConfig = std::move(t);
    }
    return s;
  } catch (const badDocument&) {
    return {};
  } catch (const json::exception&) {
    return {};
  }
}

StateRead readState(repository::Repository& repo, const domain::Context& ctx, const std::string& agentID) {
  auto stored = repo.EBPF.GetDesiredState(ctx, agentID);
  if (stored.Err) return {{}, std::move(stored.Err)};
  return {DecodeDesiredState(stored.Document), std::nullopt};
}

Result<ebpfDesiredState> changeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                                     const domain::Context& ctx, const std::string& agentID,
                                     const std::string& projectID, const StateChange& change) {
  ebpfDesiredState result;
  auto stored = repo.EBPF.UpdateDesiredState(
      ctx, agentID, [&](const std::string& current) -> Result<std::optional<std::string>> {
        result = DecodeDesiredState(current);
        if (!change(result)) return std::optional<std::string>();
        return std::optional<std::string>(EncodeDesiredState(result));
      });
  if (!stored) return Fail(stored.error());
  if (*stored && pusher) StartEBPFStatePush(pusher, agentID, projectID, std::move(**stored));
  return result;
}

Status writeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                  const domain::Context& ctx, const std::string& agentID, const std::string& projectID,
                  const ebpfDesiredState& doc) {
  auto done = changeState(repo, pusher, ctx, agentID, projectID, [&](ebpfDesiredState& s) {
    s = doc;
    return true;
  });
  if (!done) return Fail(done.error());
  return {};
}

namespace {
std::vector<ebpf::BlocklistEntry> pruned(const std::optional<std::vector<ebpf::BlocklistEntry>>& list,
                                         TimePoint now) {
  std::vector<ebpf::BlocklistEntry> out;
  if (!list) return out;
  for (const auto& e : *list) {
    if (!e.ExpiresAt || *e.ExpiresAt > now) out.push_back(e);
  }
  return out;
}
}  // namespace

std::vector<ebpf::BlocklistEntry> prunedBlocklist(const std::optional<std::vector<ebpf::BlocklistEntry>>& list,
                                                  TimePoint now) {
  return pruned(list, now);
}
std::vector<ebpf::AllowlistEntry> prunedAllowlist(const std::optional<std::vector<ebpf::AllowlistEntry>>& list,
                                                  TimePoint now) {
  return pruned(list, now);
}
std::vector<ebpf::EgressBlocklistEntry> prunedEgressBlocklist(
    const std::optional<std::vector<ebpf::EgressBlocklistEntry>>& list, TimePoint now) {
  return pruned(list, now);
}

namespace {
bool isAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool isCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int prefix = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return false;
    prefix = prefix * 10 + (ch - '0');
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(addr, ec);
  if (ec) return false;
  // host bits may be set
  return prefix <= (a.is_v4() ? 32 : 128);
}
}  // namespace

Status validateIPEntry(std::string_view text) {
  std::string_view t = common::TrimSpace(text);
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    if (!isAddress(common::TrimSpace(t.substr(0, dash))) || !isAddress(common::TrimSpace(t.substr(dash + 1)))) {
      return Fail("invalid IP range: " + std::string(t));
    }
    return {};
  }
  if (t.find('/') != std::string_view::npos) {
    if (!isCIDR(t)) return Fail("invalid CIDR: " + std::string(t));
    return {};
  }
  if (!isAddress(t)) return Fail("invalid IP address: " + std::string(t));
  return {};
}

}  // namespace quarn::api
