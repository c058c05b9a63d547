/*
 * Reads the JSON a server pushes and makes the kernel firewall, the country enricher and the
 * tracer match it. applyEBPFBundle takes the outer document: it replaces the trace policies first,
 * then hands "ebpf_state" as text to DecodeDesiredState, which fills one optional per section, and
 * passes the result to applyEBPFState. Decoding ends before the first firewall change, so a
 * malformed section leaves the firewall as it was. An unset optional leaves its part alone, except
 * that a configuration can also clear the blocked countries; a present but empty list clears that
 * list.
 */
#include "agent/hostagent/desired_state.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ip.h"
#include "common/log.h"
#include "common/unicode.h"
#include "ebpf/geoip_enricher.h"
#include "ebpf/manager.h"
#include "ebpf/request_documents.h"
#include "ebpf/trace_json.h"
#include "ebpf/trace_manager.h"

namespace quarn::agent {
namespace {

using nlohmann::json;

// "2006-01-02T15:04:05[.frac](Z|±hh:mm)", letters in either case.
std::optional<TimePoint> parseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  // %n stores how many characters were read. The 19 catches short fields: 2024-1-02T03:04:05 fills
  // all six numbers but ends at 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0: further digits are read past but add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // The branch needs exactly six characters to be left, which also keeps the look at s[i + 3]
    // inside the text.
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC whatever the machine's time zone. The offset is subtracted:
  // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
  int64_t unix = int64_t(::timegm(&tm)) - offset;
  return TimePoint(std::chrono::seconds(unix)) + std::chrono::duration_cast<TimePoint::duration>(
                                                     std::chrono::nanoseconds(nanos));
}

Result<std::vector<desiredAddress>> decodeAddresses(const json& v, const char* key) {
  if (!v.is_array()) return Fail(std::string(key) + ": not a list");
  std::vector<desiredAddress> out;
  for (const auto& e : v) {
    if (e.is_null()) {
      // A null entry is no error: it becomes an entry with an empty IP and no expiry.
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(std::string(key) + ": entry is not an object");
    desiredAddress a;
    // Unknown keys are passed over. Keys come in byte order, so when both "IP" and "ip" are
    // present the lower-case one is read last and wins.
    for (const auto& [k, val] : e.items()) {
      if (val.is_null()) continue;
      if (common::EqualFoldASCII(k, "ip")) {
        if (!val.is_string()) return Fail(std::string(key) + ".ip: not a text");
        a.IP = val.get<std::string>();
      } else if (common::EqualFoldASCII(k, "expires_at")) {
        if (!val.is_string()) return Fail(std::string(key) + ".expires_at: not a text");
        auto t = parseRFC3339(val.get<std::string>());
        if (!t) return Fail(std::string(key) + ".expires_at: not an RFC 3339 time");
        a.ExpiresAt = t;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The member of an object by exact name, else by name without regard to case; null counts as absent.
const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  // An exact match ends the search even when it is null; a differently cased key is not tried
  // then. The pointer returned points into obj, which must outlive it.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (common::EqualFoldASCII(i.key(), name)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

// With the replace handler, invalid UTF-8 is written as the replacement character, where the
// default handler would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Go's fmt for a duration such as 1s, 1m30s is not needed: lines name addresses only.
void logLine(const std::string& s) { log::Line(s); }

Duration ttlUntil(const std::optional<TimePoint>& expires, TimePoint now) {
  // Zero stands for an entry without expiry. replaceList drops entries that expire at or before
  // now before it calls this, so the difference below is positive there.
  if (!expires) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*expires - now);
}

using AddMany = std::vector<ebpf::Manager::AddressFailure> (ebpf::Manager::*)(std::span<const std::string>, Duration);
using RemoveMany = size_t (ebpf::Manager::*)(std::span<const std::string>);

// Removes every current entry, then adds the desired ones (expanded) that have not expired.
template <class Lister>
void replaceList(ebpf::Manager& fw, Lister list, RemoveMany remove, AddMany add,
                 const std::vector<desiredAddress>& desired, TimePoint now, const char* what, applyReport& report) {
  // read to the end: entries beyond a listing limit would stay in force
  auto current = (fw.*list)(INT_MAX);
  std::vector<std::string> gone;
  gone.reserve(current.Items.size());
  for (auto& e : current.Items) gone.push_back(std::move(e.IP));
  (fw.*remove)(gone);
  for (const auto& d : desired) {
    if (d.ExpiresAt && *d.ExpiresAt <= now) continue;
    Duration ttl = ttlUntil(d.ExpiresAt, now);
    auto addrs = expandIPStr(d.IP);
    // A full result alone does not prove a cut, since a block of exactly 65,536 addresses also
    // fills it. The text is parsed again to tell the two apart.
    if (addrs.size() == maxExpandedAddresses) {
      // a block larger than the limit is cut: say so instead of counting it applied
      auto trimmed = common::TrimSpace(d.IP);
      auto net = common::ParseCIDR(trimmed);
      bool larger = net ? (net->address.is4 ? 32 - net->prefix : 128 - net->prefix) > 16 : false;
      if (!net && trimmed.find('-') != std::string_view::npos) {
        auto dash = trimmed.find('-');
        auto a = common::ParseIP(common::TrimSpace(trimmed.substr(0, dash)));
        auto b = common::ParseIP(common::TrimSpace(trimmed.substr(dash + 1)));
        if (a && b && a->V4() && b->V4()) larger = uint64_t(b->V4Value()) - a->V4Value() + 1 > maxExpandedAddresses;
      }
      if (larger) {
        std::string line = fmt::format("{} {}: cut to its first {} addresses", what, std::string(trimmed),
                                       maxExpandedAddresses);
        logLine("[ebpf-grpc] " + line);
        report.Cut.push_back(line);
      }
    }
    // Addresses the manager refuses are logged one by one; they do not enter the report, which
    // holds cut blocks only.
    for (const auto& f : (fw.*add)(addrs, ttl)) {
      logLine(fmt::format("[ebpf-grpc] apply {} add {}: {}", what, f.IP, f.Err.message));
    }
  }
}

}  // namespace

Result<ebpfDesiredState> DecodeDesiredState(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // A document that is just null counts as a state with every section absent, so applying it
  // changes no list.
  if (doc.is_null()) return ebpfDesiredState{};
  if (!doc.is_object()) return Fail("desired state is not an object");
  ebpfDesiredState s;
  if (auto* v = member(doc, "config")) {
    auto c = ebpf::DecodeFullConfig(dump(*v));
    if (!c) return Fail("config: " + c.error().message);
    s.Config = *c;
  }
  // Pointers to members let the three address lists share one decoding loop; the key also serves
  // as the prefix of error messages.
  struct ListKey {
    const char* key;
    std::optional<std::vector<desiredAddress>> ebpfDesiredState::*field;
  } lists[] = {{"blocklist", &ebpfDesiredState::Blocklist},
               {"allowlist", &ebpfDesiredState::Allowlist},
               {"egress_blocklist", &ebpfDesiredState::EgressBlocklist}};
  for (const auto& l : lists) {
    if (auto* v = member(doc, l.key)) {
      auto a = decodeAddresses(*v, l.key);
      if (!a) return Fail(a.error());
      s.*l.field = std::move(*a);
    }
  }
  if (auto* v = member(doc, "geo_blocked")) {
    if (!v->is_array()) return Fail("geo_blocked: not a list");
    // The country decoder expects an object, so the bare list is wrapped as {"countries": [...]}
    // first.
    auto g = ebpf::DecodeGeoBody(dump(json{{"countries", *v}}));
    if (!g) return Fail("geo_blocked: " + g.error().message);
    s.GeoBlocked = std::move(g->Countries);
  }
  if (auto* v = member(doc, "port_policies")) {
    if (!v->is_array()) return Fail("port_policies: not a list");
    std::vector<ebpf::PortPolicyAPI> policies;
    for (const auto& p : *v) {
      auto one = ebpf::parsePortPolicyBody(p.is_null() ? "{}" : dump(p));
      if (!one) return Fail("port_policies: " + one.error().message);
      // The parser returns a list, but each element here must stand for one policy; an element
      // that yields none or several fails the document.
      if (one->size() != 1) return Fail("port_policies: entry is not an object");
      policies.push_back((*one)[0]);
    }
    s.PortPolicies = std::move(policies);
  }
  if (auto* v = member(doc, "port_policy_config")) {
    auto c = ebpf::DecodePortPolicyConfig(dump(*v));
    if (!c) return Fail("port_policy_config: " + c.error().message);
    s.PortPolicyConfig = *c;
  }
  if (auto* v = member(doc, "trace_config")) {
    auto c = ebpf::TraceConfigFromJSON(dump(*v));
    if (!c) return Fail("trace_config: " + c.error().message);
    s.TraceConfig = *c;
  }
  return s;
}

std::vector<std::string> expandIPStr(std::string_view raw) {
  std::string_view text = common::TrimSpace(raw);
  // Kept as one entry: expanded like other blocks, a wildcard would shrink to its first 65,536
  // addresses.
  if (text == "0.0.0.0/0" || text == "::/0") return {std::string(text)};
  std::vector<std::string> out;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto a = common::ParseIP(common::TrimSpace(text.substr(0, dash)));
    auto b = common::ParseIP(common::TrimSpace(text.substr(dash + 1)));
    // An end that does not parse, or is not IPv4, gives an empty list, so the entry adds nothing.
    if (!a || !b || !a->V4() || !b->V4()) return out;
    uint64_t start = a->V4Value(), end = b->V4Value();
    for (uint64_t v = start; v <= end && out.size() < maxExpandedAddresses; ++v) {
      out.push_back(common::IPAddress::FromV4(uint32_t(v)).ToString());
    }
    return out;
  }
  if (text.find('/') != std::string_view::npos) {
    auto net = common::ParseCIDR(text);
    if (!net) return out;
    int hostBits = (net->address.is4 ? 32 : 128) - net->prefix;
    // A /30 leaves 2 host bits and so 4 addresses; a /32 leaves 0 and gives 1. Testing for 16
    // first also keeps the shift small, as an IPv6 block can leave up to 128 bits.
    uint64_t count = hostBits >= 16 ? maxExpandedAddresses : (uint64_t(1) << hostBits);
    common::IPAddress ip = net->address;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      out.push_back(ip.ToString());
      for (int b = 15; b >= 0; --b) {
        if (++ip.bytes[size_t(b)] != 0) break;
      }
    }
    return out;
  }
  // Other text passes through unchecked, an empty one included; the manager's add step reports
  // what it cannot use.
  out.emplace_back(text);
  return out;
}

applyReport applyEBPFState(const reconcileTargets& t, const ebpfDesiredState& s) {
  applyReport report;
  if (!t.Firewall) return report;
  ebpf::Manager& fw = *t.Firewall;
  logLine("[ebpf-grpc] applying desired state from server push");
  // The configuration goes first; a failure is logged and the lists below are still applied.
  if (s.Config) {
    if (auto st = fw.UpdateFullConfig(*s.Config); !st) logLine("[ebpf-grpc] apply config: " + st.error().message);
  }
  if (s.Blocklist) {
    replaceList(fw, &ebpf::Manager::ListBlocklist, &ebpf::Manager::RemoveManyFromBlocklist,
                &ebpf::Manager::AddManyToBlocklist, *s.Blocklist, t.Now(), "blocklist", report);
  }
  if (s.Allowlist) {
    replaceList(fw, &ebpf::Manager::ListAllowlist, &ebpf::Manager::RemoveManyFromAllowlist,
                &ebpf::Manager::AddManyToAllowlist, *s.Allowlist, t.Now(), "allowlist", report);
  }
  // Without a configuration section, country blocking counts as on. A configuration that turns it
  // off leaves the desired list empty, so all current countries are unblocked even when
  // "geo_blocked" is absent.
  bool geoOn = !s.Config || s.Config->Global.EnableGeoblock;
  if (s.GeoBlocked || !geoOn) {
    auto current = fw.ListBlockedCountries().Items;
    std::vector<std::string> desired;
    if (s.GeoBlocked && geoOn) {
      // Drops repeated codes but keeps the order of first appearance; entries not marked as
      // blocked are left out.
      std::set<std::string> seen;
      for (const auto& c : *s.GeoBlocked) {
        if (c.Blocked && seen.insert(c.Code).second) desired.push_back(c.Code);
      }
    }
    // Unlike the address lists, countries are changed by difference: with A and B in force and B
    // and C wanted, A is unblocked, C is blocked and B is not touched. The enricher still receives
    // the full wanted list.
    std::set<std::string> want(desired.begin(), desired.end()), have(current.begin(), current.end());
    for (const auto& c : current) {
      if (!want.count(c)) (void)fw.UnblockCountry(c);
    }
    for (const auto& c : desired) {
      if (!have.count(c)) (void)fw.BlockCountry(c);
    }
    // the enricher loads on a thread of its own and returns at once
    if (t.Geo) t.Geo->BulkLoadForCountries(desired);
  }
  if (s.PortPolicyConfig) {
    if (auto st = fw.UpdatePortPolicyConfig(*s.PortPolicyConfig); !st)
      logLine("[ebpf-grpc] apply port-policy config: " + st.error().message);
  }
  if (s.PortPolicies) {
    auto current = fw.ListPortPolicies(INT_MAX);
    // Existing policies are removed by port, protocol and direction together, so the new list is
    // added to an emptied table.
    for (const auto& p : current.Items) (void)fw.RemovePortPolicy(p.Port, p.Proto, p.Direction);
    for (const auto& p : *s.PortPolicies) {
      if (auto st = fw.AddPortPolicy(p); !st)
        logLine(fmt::format("[ebpf-grpc] apply port-policy {}/{}/{}: {}", p.Port, p.Proto, p.Direction,
                            st.error().message));
    }
  }
  if (s.EgressBlocklist) {
    replaceList(fw, &ebpf::Manager::ListEgressBlocklist, &ebpf::Manager::RemoveManyFromEgressBlocklist,
                &ebpf::Manager::AddManyToEgressBlocklist, *s.EgressBlocklist, t.Now(), "egress-blocklist", report);
  }
  if (s.TraceConfig && t.Tracer) {
    if (auto st = t.Tracer->UpdateConfig(*s.TraceConfig); !st)
      logLine("[ebpf-grpc] apply trace config: " + st.error().message);
  }
  logLine("[ebpf-grpc] desired state applied");
  return report;
}

void applyTracePoliciesFromBundle(ebpf::TraceManager* tracer, const std::vector<ebpf::EnforcementPolicy>& policies) {
  if (!tracer) return;
  logLine(fmt::format("[ebpf-grpc] applying {} trace policies from bundle push", policies.size()));
  for (const auto& p : tracer->ListPolicies()) (void)tracer->DeletePolicy(p.ID);
  for (const auto& p : policies) {
    uint32_t serverID = p.ID;
    auto copy = p;
    // The server's number is cleared before adding. It is kept in serverID so that the log can
    // pair it with the ID the tracer returns.
    copy.ID = 0;
    auto added = tracer->AddPolicy(copy);
    if (!added) {
      logLine(fmt::format("[ebpf-grpc] add policy {} failed: {}", json(p.Name).dump(), added.error().message));
      continue;
    }
    logLine(fmt::format("[ebpf-grpc] policy {} (server_id={}) loaded \xE2\x86\x92 local_id={} action={} kernel={}",
                        json(p.Name).dump(), serverID, added->ID, p.Action, p.KernelEnforce));
  }
}

std::optional<applyReport> applyEBPFBundle(const reconcileTargets& t, std::string_view bundle) {
  json doc;
  try {
    doc = json::parse(bundle);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("trace_policies"); it != doc.end() && it->is_array()) {
    std::vector<ebpf::EnforcementPolicy> policies;
    // All or nothing: one policy that does not decode leaves the policies in force untouched,
    // because replacing starts only after the whole list was read.
    bool ok = true;
    for (const auto& p : *it) {
      auto one = ebpf::EnforcementPolicyFromJSON(p.is_null() ? "{}" : dump(p));
      if (!one) {
        ok = false;
        break;
      }
      policies.push_back(std::move(*one));
    }
    // an explicit empty list clears the policies: it is how the last deletion reaches the agent
    if (ok) applyTracePoliciesFromBundle(t.Tracer, policies);
  }
  if (auto it = doc.find("ebpf_state"); it != doc.end()) {
    // The trace policies above stay applied even when this part fails to decode. A null value
    // decodes to an empty state and still returns a report, as does a run without a firewall.
    auto s = DecodeDesiredState(dump(*it));
    if (s) return applyEBPFState(t, *s);
  }
  return std::nullopt;
}

}  // namespace quarn::agent
