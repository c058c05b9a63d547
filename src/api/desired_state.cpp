/*
 * Converts an agent's desired state between JSON text and ebpfDesiredState, and carries out
 * changes to the stored text. A change takes the agent's lock, then decodes, alters and encodes
 * the document inside the store's update callback, and queues the stored text for the agent before
 * the lock is let go. Plain reads do not take that lock. Decoding is all or nothing: its helpers
 * throw badDocument, and DecodeDesiredState turns that into an empty document. The pruning and
 * address checks near the end work on their arguments alone.
 */
#include "api/desired_state.h"

#include <array>
#include <functional>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/time_format.h"
#include "common/unicode.h"
#include "ebpf/documents_json.h"
#include "ebpf/request_documents.h"
#include "ebpf/trace_json.h"
#include "repository/pg_text.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

using nlohmann::ordered_json;
using nlohmann::json;

// Thrown by the decoding helpers to leave nested parsing at once. DecodeDesiredState catches it,
// so it must not be thrown on a path outside that function.
struct badDocument {};

std::string formatTime(TimePoint t) { return common::FormatRFC3339Nano(t, common::TimeZone::UTC); }

// Serves the blocklist, allowlist and egress list alike. An entry without an expiry has no
// "expires_at" member, which entriesFrom reads back as no expiry.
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
  // Null for a list never set and [] for an empty one must stay distinct, because the first leaves
  // the agent's list alone and the second clears it.
  if (!list) return nullptr;
  auto out = ordered_json::array();
  for (const auto& item : *list) out.push_back(one(item));
  return out;
}

ordered_json traceJSON(const TraceConfigState& t) {
  ordered_json j;
  j["enabled"] = t.Config.Enabled;
  // The Set flag, not the list's size, decides between null and a list, so an empty list the
  // client did send is kept as [].
  j["event_types"] = t.EventTypesSet ? ordered_json(t.Config.EventTypes) : ordered_json(nullptr);
  j["min_severity"] = t.Config.MinSeverity;
  j["filter_self"] = t.Config.FilterSelf;
  j["filtered_pids"] = t.FilteredPIDsSet ? ordered_json(t.Config.FilteredPIDs) : ordered_json(nullptr);
  return j;
}

// Turns a failed Result into badDocument, so that the decoders' errors take the same way out as
// the shape checks here.
template <class T>
T orBad(Result<T> r) {
  if (!r) throw badDocument{};
  return std::move(*r);
}

// Null gives no list, an array gives a list, and anything else is a bad document. Missing or null
// members keep the entry's default, but one member of the wrong type rejects the whole document,
// not just its entry.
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
      // A value that is not a string and a string that does not parse both end as nullopt, so the
      // one check below covers them.
      auto t = it->is_string() ? repository::ParseTimestamp(it->get_ref<const std::string&>()) : std::nullopt;
      if (!t) throw badDocument{};
      entry.AddedAt = *t;
    }
    if (auto it = e.find("expires_at"); it != e.end() && !it->is_null()) {
      auto t = it->is_string() ? repository::ParseTimestamp(it->get_ref<const std::string&>()) : std::nullopt;
      if (!t) throw badDocument{};
      entry.ExpiresAt = *t;
    }
    if (auto it = e.find("hit_count"); it != e.end() && !it->is_null()) {
      // The parser marks non-negative integers as unsigned, so -1 and 1.0 are refused here. The
      // range check must come before the narrowing: 4294967296 would otherwise become 0.
      if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) throw badDocument{};
      entry.HitCount = it->get<uint32_t>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Present and not null, the member name matched as the agent's decoder matches it.
const json* member(const json& obj, std::string_view name) {
  // An exact match settles the answer even when it is null; the search that ignores ASCII case
  // runs only if no key matches exactly.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (common::EqualFoldASCII(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

}  // namespace

// Starts from an empty object and adds the keys in the order they are written. Objects are added
// only when set, lists in every case. Invalid UTF-8 is replaced, so one bad string does not make
// the encoding throw.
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
  // Wrapping the entries in an optional means an empty vector prints as [], never as null.
  return listJSON(std::optional<std::vector<ebpf::BlocklistEntry>>(entries), entryJSON)
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TraceConfigJSON(const TraceConfigState& t) {
  return traceJSON(t).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The state is filled in a local and returned only when every part has decoded, so a failure
// halfway gives an empty document and not a partly filled one.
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
      // The decoder expects a request body, so the bare array is wrapped first: ["DE"] is passed
      // as {"countries":["DE"]}.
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
      // Read from the JSON itself because the flags must tell a missing or null list from an empty
      // one.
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

// Err is set only when the store fails. A stored text that cannot be decoded gives an empty State
// with no error.
StateRead readState(repository::Repository& repo, const domain::Context& ctx, const std::string& agentID) {
  auto stored = repo.EBPF.GetDesiredState(ctx, agentID);
  if (stored.Err) return {{}, std::move(stored.Err)};
  return {DecodeDesiredState(stored.Document), std::nullopt};
}

namespace {
// Two changes of one agent commit in the row lock's order, but each queues its push after its own
// commit: without holding one lock across both, the older document could be queued last and the
// agent would keep it. Striped, so agents seldom wait on each other.
std::mutex& agentStateLock(const std::string& agentID) {
  // One agent id always picks the same mutex. Two ids may share one, which costs waiting but mixes
  // no data.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(agentID) % locks.size()];
}
}  // namespace

Result<ebpfDesiredState> changeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                                     const domain::Context& ctx, const std::string& agentID,
                                     const std::string& projectID, const StateChange& change) {
  // Held until the function returns, so it covers both the commit and the queueing of the push.
  std::lock_guard order(agentStateLock(agentID));
  ebpfDesiredState result;
  auto stored = repo.EBPF.UpdateDesiredState(
      ctx, agentID, [&](const std::string& current) -> Result<std::optional<std::string>> {
        // The callback fills the outer result, so the caller gets the decoded form without a
        // second read. Returning an empty optional tells the store to write nothing.
        result = DecodeDesiredState(current);
        if (!change(result)) return std::optional<std::string>();
        return std::optional<std::string>(EncodeDesiredState(result));
      });
  if (!stored) return Fail(stored.error());
  // Three outcomes are told apart: an error has returned above, an empty optional means nothing
  // was stored and nothing is pushed, and a text is what was stored. Moving that text away does
  // not touch result.
  if (*stored && pusher) StartEBPFStatePush(pusher, agentID, projectID, std::move(**stored));
  return result;
}

Status writeState(repository::Repository& repo, const std::shared_ptr<GRPCPolicyPusher>& pusher,
                  const domain::Context& ctx, const std::string& agentID, const std::string& projectID,
                  const ebpfDesiredState& doc) {
  // Replaces whatever is stored without looking at it. The lambda returns true in every case, so
  // an equal document is stored and pushed again.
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
    // An entry without an expiry stays for good. One that expires exactly at now is dropped.
    if (!e.ExpiresAt || *e.ExpiresAt > now) out.push_back(e);
  }
  return out;
}
}  // namespace

// The three list types share the one filter; the separate names let callers say which list they
// mean.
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
  // The overload with an error code reports bad text through ec instead of throwing.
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
