#pragma once
// The request documents of the firewall API, decoded leniently: member names match exactly or
// without regard to letter case, unknown members are ignored, null leaves a field as it is, and
// a value of the wrong type (or out of its range) fails the whole document. The desired-state
// document of the control stream uses the same shapes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ebpf/documents.h"

namespace quarn::ebpf {

// An element of an address-list body; "ttl_ms" above 0 is a time-to-live, 0 or less none.
struct IPEntry {
  std::string IP{};
  int64_t TTLMs = 0;
};

struct ListBody {
  std::vector<IPEntry> Entries{};
};

struct GeoBody {
  std::vector<CountryEntry> Countries{};
};

struct PortPolicyDeleteBody {
  uint16_t Port = 0;
  std::string Proto{};
  std::string Direction{};
};

struct EgressBody {
  std::string IP{};
  int64_t TTLMs = 0;
};

// Each fails with the decoder's message (a syntax error, or "<member>: cannot use ... as ...").
Result<ListBody> DecodeListBody(std::string_view body);
Result<GeoBody> DecodeGeoBody(std::string_view body);
Result<FullConfigAPI> DecodeFullConfig(std::string_view body);
Result<PortPolicyConfigAPI> DecodePortPolicyConfig(std::string_view body);
Result<PortPolicyDeleteBody> DecodePortPolicyDelete(std::string_view body);
Result<EgressBody> DecodeEgressBody(std::string_view body);

// A port-policy body: a JSON array of policies, an object {"policies": [...]} with at least one
// policy, or one policy object. Surrounding white space is ignored; an empty body gives no
// policies; a body that begins with anything else fails with
// "body is not valid JSON (expected object or array)".
Result<std::vector<PortPolicyAPI>> parsePortPolicyBody(std::string_view body);

// "ttl_ms" as the kernel lists take it: 0 (none) for 0 or less, and for a time-to-live past a
// century, whose expiry in nanoseconds would overflow.
int64_t NormalTTLMs(int64_t ms);
// The duration of "ttl_ms", after NormalTTLMs: empty for none.
Duration TTLFromMs(int64_t ms);

}  // namespace quarn::ebpf
