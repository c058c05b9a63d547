/*
 * Decodes the firewall API's JSON bodies into structs and brings times-to-live into range. Each
 * Record specialisation lists a struct's members as pairs of JSON name and member pointer, and the
 * typed decoder works from the list of the type it is asked for. A specialisation must stand
 * before the first decode of its type, which is why they come first and why PoliciesBody gets its
 * own ahead of parsePortPolicyBody. No state is shared between calls.
 */
#include "ebpf/request_documents.h"

#include "common/unicode.h"
#include "engine/document/typed_decoder.h"

namespace quarn::engine::json {

using ebpf::IPEntry;
using ebpf::ListBody;
using ebpf::CountryEntry;
using ebpf::GeoBody;
using ebpf::GlobalConfigAPI;
using ebpf::RateConfigAPI;
using ebpf::AnomalyConfigAPI;
using ebpf::PortScanConfigAPI;
using ebpf::FullConfigAPI;
using ebpf::PortPolicyAPI;
using ebpf::PortPolicyConfigAPI;
using ebpf::PortPolicyDeleteBody;
using ebpf::EgressBody;

template <>
struct Record<IPEntry> {
  static auto fields() { return std::make_tuple(F("ip", &IPEntry::IP), F("ttl_ms", &IPEntry::TTLMs)); }
};

template <>
struct Record<ListBody> {
  static auto fields() { return std::make_tuple(F("entries", &ListBody::Entries)); }
};

template <>
struct Record<CountryEntry> {
  static auto fields() { return std::make_tuple(F("code", &CountryEntry::Code), F("blocked", &CountryEntry::Blocked)); }
};

template <>
struct Record<GeoBody> {
  static auto fields() { return std::make_tuple(F("countries", &GeoBody::Countries)); }
};

template <>
struct Record<GlobalConfigAPI> {
  using R = GlobalConfigAPI;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("monitor_only", &R::MonitorOnly),
                           F("log_allowed", &R::LogAllowed), F("log_blocked", &R::LogBlocked),
                           F("enable_conntrack", &R::EnableConntrack), F("enable_synflood", &R::EnableSynflood),
                           F("enable_ratelimit", &R::EnableRatelimit), F("enable_geoblock", &R::EnableGeoblock),
                           F("max_payload_bytes", &R::MaxPayloadBytes));
  }
};

template <>
struct Record<RateConfigAPI> {
  using R = RateConfigAPI;
  static auto fields() {
    return std::make_tuple(F("window_ms", &R::WindowMs), F("max_pps", &R::MaxPPS), F("max_bps", &R::MaxBPS),
                           F("max_syn_pps", &R::MaxSynPPS), F("burst_pps", &R::BurstPPS),
                           F("burst_syn", &R::BurstSyn), F("drop_on_limit", &R::DropOnLimit));
  }
};

template <>
struct Record<AnomalyConfigAPI> {
  using R = AnomalyConfigAPI;
  static auto fields() {
    return std::make_tuple(F("detect_xmas", &R::DetectXmas), F("detect_null", &R::DetectNull),
                           F("detect_fin_only", &R::DetectFinOnly), F("drop_on_detect", &R::DropOnDetect));
  }
};

template <>
struct Record<PortScanConfigAPI> {
  using R = PortScanConfigAPI;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("window_ms", &R::WindowMs),
                           F("max_unique_ports", &R::MaxUniquePorts), F("drop_on_detect", &R::DropOnDetect));
  }
};

template <>
struct Record<FullConfigAPI> {
  using R = FullConfigAPI;
  static auto fields() {
    // Each section is an object with its own Record above, and a value of the wrong type in one
    // section fails all four.
    return std::make_tuple(F("global", &R::Global), F("rate", &R::Rate), F("anomaly", &R::Anomaly),
                           F("port_scan", &R::PortScan));
  }
};

template <>
struct Record<PortPolicyAPI> {
  using R = PortPolicyAPI;
  static auto fields() {
    // hit_count, added_at and expires_at are read from requests as well, so a wrong type in one of
    // them fails the policy just as a wrong port does.
    return std::make_tuple(F("port", &R::Port), F("proto", &R::Proto), F("direction", &R::Direction),
                           F("action", &R::Action), F("ttl_ms", &R::TTLMs), F("hit_count", &R::HitCount),
                           F("added_at", &R::AddedAt), F("expires_at", &R::ExpiresAt));
  }
};

template <>
struct Record<PortPolicyConfigAPI> {
  using R = PortPolicyConfigAPI;
  static auto fields() {
    return std::make_tuple(F("enabled", &R::Enabled), F("default_ingress", &R::DefaultIngress),
                           F("default_egress", &R::DefaultEgress));
  }
};

template <>
struct Record<PortPolicyDeleteBody> {
  using R = PortPolicyDeleteBody;
  static auto fields() {
    // Port is a uint16_t: 70000 fails the document instead of wrapping to 4464. A member left out
    // keeps its default, port 0 or an empty text.
    return std::make_tuple(F("port", &R::Port), F("proto", &R::Proto), F("direction", &R::Direction));
  }
};

template <>
struct Record<EgressBody> {
  static auto fields() { return std::make_tuple(F("ip", &EgressBody::IP), F("ttl_ms", &EgressBody::TTLMs)); }
};

}  // namespace quarn::engine::json

namespace quarn::ebpf {
namespace {

namespace json = engine::json;

template <class T>
Result<T> decode(std::string_view body) {
  return json::DecodeText<T>(body);
}

// Holds the policies of {"policies": [...]} and nothing else.
struct PoliciesBody {
  std::vector<PortPolicyAPI> Policies{};
};

}  // namespace
}  // namespace quarn::ebpf

namespace quarn::engine::json {
template <>
struct Record<ebpf::PoliciesBody> {
  static auto fields() { return std::make_tuple(F("policies", &ebpf::PoliciesBody::Policies)); }
};
}  // namespace quarn::engine::json

namespace quarn::ebpf {

// The Record lists are visible only in this file, so callers get one plain function per body type
// instead of the template.
Result<ListBody> DecodeListBody(std::string_view body) { return decode<ListBody>(body); }
Result<GeoBody> DecodeGeoBody(std::string_view body) { return decode<GeoBody>(body); }
Result<FullConfigAPI> DecodeFullConfig(std::string_view body) { return decode<FullConfigAPI>(body); }
Result<PortPolicyConfigAPI> DecodePortPolicyConfig(std::string_view body) {
  return decode<PortPolicyConfigAPI>(body);
}
Result<PortPolicyDeleteBody> DecodePortPolicyDelete(std::string_view body) {
  return decode<PortPolicyDeleteBody>(body);
}
Result<EgressBody> DecodeEgressBody(std::string_view body) { return decode<EgressBody>(body); }

Result<std::vector<PortPolicyAPI>> parsePortPolicyBody(std::string_view body) {
  // Trimming comes first so that front() sees the first character that counts, and the empty check
  // has to precede front(), which is undefined on an empty view.
  body = common::TrimSpace(body);
  if (body.empty()) return std::vector<PortPolicyAPI>{};
  if (body.front() == '[') return decode<std::vector<PortPolicyAPI>>(body);
  if (body.front() != '{') return Fail("body is not valid JSON (expected object or array)");
  // Unknown members are ignored, so a single policy such as {"port":22} also decodes as a
  // PoliciesBody, only with no policies. The empty list, not an error, is what sends it on to the
  // decode below.
  if (auto wrapped = decode<PoliciesBody>(body); wrapped && !wrapped->Policies.empty()) {
    return std::move(wrapped->Policies);
  }
  auto one = decode<PortPolicyAPI>(body);
  if (!one) return tl::unexpected(one.error());
  return std::vector<PortPolicyAPI>{std::move(*one)};
}

int64_t NormalTTLMs(int64_t ms) {
  // A century is 3,153,600,000,000 ms, or about 3.15e18 ns, against an int64_t limit of about
  // 9.22e18, which leaves room to add a current time. The product starts as int64_t because it
  // would overflow a 32-bit int.
  constexpr int64_t kCenturyMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  return ms > 0 && ms <= kCenturyMs ? ms : 0;
}

// 60000 gives one minute; -5 gives zero, and so does anything past the century.
Duration TTLFromMs(int64_t ms) { return std::chrono::milliseconds(NormalTTLMs(ms)); }

}  // namespace quarn::ebpf
