// The manager's operations on its kernel maps, one entry at a time. Each holds the read lock
// for its whole run, so they run side by side and never see a half-loaded manager.
#include <arpa/inet.h>

#include "common/time_format.h"
#include "ebpf/manager.h"

namespace quarn::ebpf {
namespace {

Result<IPKey> addressKey(std::string_view text) {
  if (text == "0.0.0.0/0" || text == "::/0") return WildcardIPKey();
  auto ip = common::ParseIP(text);
  if (!ip) return Fail("invalid IP: " + std::string(text));
  return IPKeyFromIP(*ip);
}

// Builds a listing with no items and only an error, for views whose map is not loaded. Callers can
// thus tell a missing map from an empty one, which has no error.
template <class T>
Listing<T> failed(std::string message) {
  return {{}, Error(std::move(message))};
}

}  // namespace

// ---- single-entry configuration ----

Result<GlobalConfigAPI> Manager::readGlobal() const {
  // Takes no lock, so the caller must already hold mu_. Locking here as well would make one thread
  // lock the same std::shared_mutex twice, which is undefined behaviour. The same holds for the
  // three readers below.
  if (!configMap_) return Fail("config map not loaded");
  GlobalConfig c{};
  if (auto ok = configMap_.Lookup(kOnlySlot, c); !ok) return Fail(ok.error().Wrap("config lookup"));
  return ToAPI(c);
}

Result<RateConfigAPI> Manager::readRate() const {
  if (!rateConfigMap_) return Fail("rate config map not loaded");
  RateConfig c{};
  if (auto ok = rateConfigMap_.Lookup(kOnlySlot, c); !ok) return Fail(ok.error().Wrap("rate config lookup"));
  return ToAPI(c);
}

Result<AnomalyConfigAPI> Manager::readAnomaly() const {
  if (!anomalyConfigMap_) return Fail("anomaly config map not loaded");
  AnomalyConfig c{};
  if (auto ok = anomalyConfigMap_.Lookup(kOnlySlot, c); !ok) return Fail(ok.error().Wrap("anomaly config lookup"));
  return ToAPI(c);
}

Result<PortScanConfigAPI> Manager::readPortScan() const {
  if (!portscanCfgMap_) return Fail("portscan config map not loaded");
  PortScanConfig c{};
  if (auto ok = portscanCfgMap_.Lookup(kOnlySlot, c); !ok) return Fail(ok.error().Wrap("portscan config lookup"));
  return ToAPI(c);
}

Result<GlobalConfigAPI> Manager::GetGlobalConfig() const {
  std::shared_lock lock(mu_);
  return readGlobal();
}

// Replaces the whole record in the single slot, so a caller who wants to change one field must
// first read the current values and send them all back. The shared lock guards the map handle, not
// the contents: two updates may run side by side, and the later write stays.
VoidResult Manager::UpdateGlobalConfig(const GlobalConfigAPI& c) {
  std::shared_lock lock(mu_);
  if (!configMap_) return Fail("config map not loaded");
  return configMap_.Update(kOnlySlot, FromAPI(c));
}

Result<RateConfigAPI> Manager::GetRateConfig() const {
  std::shared_lock lock(mu_);
  return readRate();
}

VoidResult Manager::UpdateRateConfig(const RateConfigAPI& c) {
  std::shared_lock lock(mu_);
  if (!rateConfigMap_) return Fail("rate config map not loaded");
  return rateConfigMap_.Update(kOnlySlot, FromAPI(c));
}

Result<PortScanConfigAPI> Manager::GetPortScanConfig() const {
  std::shared_lock lock(mu_);
  return readPortScan();
}

VoidResult Manager::UpdatePortScanConfig(const PortScanConfigAPI& c) {
  std::shared_lock lock(mu_);
  if (!portscanCfgMap_) return Fail("portscan config map not loaded");
  return portscanCfgMap_.Update(kOnlySlot, FromAPI(c));
}

Result<AnomalyConfigAPI> Manager::GetAnomalyConfig() const {
  std::shared_lock lock(mu_);
  return readAnomaly();
}

VoidResult Manager::UpdateAnomalyConfig(const AnomalyConfigAPI& c) {
  std::shared_lock lock(mu_);
  if (!anomalyConfigMap_) return Fail("anomaly config map not loaded");
  return anomalyConfigMap_.Update(kOnlySlot, FromAPI(c));
}

// Holds no lock itself, because each getter takes mu_ on its own. The parts are therefore four
// separate reads, and an update running meanwhile can fall between them. Only a failure of the
// global part fails the call.
Result<FullConfigAPI> Manager::GetFullConfig() const {
  FullConfigAPI full;
  auto global = GetGlobalConfig();
  if (!global) return tl::unexpected(global.error());
  full.Global = *global;
  // the other parts read as zero when they cannot be read
  if (auto rate = GetRateConfig()) full.Rate = *rate;
  if (auto anomaly = GetAnomalyConfig()) full.Anomaly = *anomaly;
  if (auto scan = GetPortScanConfig()) full.PortScan = *scan;
  return full;
}

// Stops at the first part that fails and puts its name on the error. If the anomaly write fails,
// for example, the global and rate parts are already new while the port scan part is still the old
// one. Like GetFullConfig it must not hold mu_, since each update locks it.
VoidResult Manager::UpdateFullConfig(const FullConfigAPI& c) {
  if (auto ok = UpdateGlobalConfig(c.Global); !ok) return Fail(ok.error().Wrap("global"));
  if (auto ok = UpdateRateConfig(c.Rate); !ok) return Fail(ok.error().Wrap("rate"));
  if (auto ok = UpdateAnomalyConfig(c.Anomaly); !ok) return Fail(ok.error().Wrap("anomaly"));
  if (auto ok = UpdatePortScanConfig(c.PortScan); !ok) return Fail(ok.error().Wrap("port_scan"));
  return {};
}

Result<PortPolicyConfigAPI> Manager::GetPortPolicyConfig() const {
  std::shared_lock lock(mu_);
  if (!portPolicyCfgMap_) return Fail("port policy config map not loaded");
  PortPolicyConfig c{};
  // A failed lookup, whatever its cause, is answered with these defaults instead of an error. Only
  // a map that is not loaded makes this getter fail.
  if (!portPolicyCfgMap_.Lookup(kOnlySlot, c)) return PortPolicyConfigAPI{false, "allow", "allow"};
  return ToAPI(c);
}

VoidResult Manager::UpdatePortPolicyConfig(const PortPolicyConfigAPI& c) {
  std::shared_lock lock(mu_);
  if (!portPolicyCfgMap_) return Fail("port policy config map not loaded");
  return portPolicyCfgMap_.Update(kOnlySlot, FromAPI(c));
}

// ---- address lists ----

VoidResult Manager::addToList(const MapHandle& map, const char* notLoaded, uint32_t ruleType, std::string_view ip,
                              Duration ttl) {
  // The map comes in by reference, so its handle is first read here, under the lock. The public
  // wrappers rely on this: they name the member without locking anything.
  std::shared_lock lock(mu_);
  if (!map) return Fail(notLoaded);
  auto key = addressKey(ip);
  if (!key) return tl::unexpected(key.error());
  IPListVal value{};
  value.AddedNs = ktimeNow();
  // Times are kernel nanoseconds and ttl is added unscaled, so Duration has to count nanoseconds
  // too. Added at 5,000,000,000 with a ttl of two seconds, the entry expires at 7,000,000,000.
  // Zero stands for no expiry, and listAddresses reads it that way.
  value.ExpiresNs = ttl.count() > 0 ? value.AddedNs + static_cast<uint64_t>(ttl.count()) : 0;
  value.RuleType = ruleType;
  // the kernel's hits survive a re-add (hits counted between this read and the write are lost)
  IPListVal old{};
  if (map.Lookup(*key, old)) value.HitCount = old.HitCount;
  // Adding an address again replaces its whole entry apart from the hit count: the time to live
  // starts afresh, and a ttl of zero or less makes a temporary entry permanent.
  return map.Update(*key, value);
}

// Parses every address first, then writes the good ones in one batch with a shared value.
// Unreadable texts are reported and do not hold up the rest. Unlike addToList it does not look up
// old entries, so an address already present loses its hit count.
std::vector<Manager::AddressFailure> Manager::addManyToList(const MapHandle& map, const char* notLoaded,
                                                           uint32_t ruleType, std::span<const std::string> ips,
                                                           Duration ttl) {
  std::vector<AddressFailure> failed;
  std::shared_lock lock(mu_);
  if (!map) {
    // Without a map each address is reported, including texts that would not have parsed, so the
    // caller gets one failure per input.
    for (const auto& ip : ips) failed.push_back({ip, Error(notLoaded)});
    return failed;
  }
  std::vector<IPKey> keys;
  std::vector<const std::string*> texts;
  keys.reserve(ips.size());
  texts.reserve(ips.size());
  for (const auto& ip : ips) {
    auto key = addressKey(ip);
    if (!key) {
      failed.push_back({ip, key.error()});
      continue;
    }
    keys.push_back(*key);
    texts.push_back(&ip);
  }
  IPListVal value{};
  // Taken once for the whole call, so all entries carry the same added and expiry times.
  value.AddedNs = ktimeNow();
  value.ExpiresNs = ttl.count() > 0 ? value.AddedNs + static_cast<uint64_t>(ttl.count()) : 0;
  value.RuleType = ruleType;
  std::vector<IPListVal> values(keys.size(), value);
  auto done = map.UpdateBatch(std::span<const IPKey>(keys), std::span<const IPListVal>(values));
  if (done.Failed > 0) {
    // the batch only counts refusals: write one at a time to name them
    for (size_t i = 0; i < keys.size(); ++i) {
      // Goes through all keys, including those the batch did write; these simply get the same
      // value again, with the hit count back at zero. An address refused in the batch but accepted
      // here is not reported as failed.
      if (auto st = map.Update(keys[i], value); !st) failed.push_back({*texts[i], st.error()});
    }
  }
  return failed;
}

std::vector<Manager::AddressFailure> Manager::AddManyToBlocklist(std::span<const std::string> ips, Duration ttl) {
  return addManyToList(blocklistMap_, "blocklist map not loaded", QUARN_RULE_BLOCK, ips, ttl);
}
std::vector<Manager::AddressFailure> Manager::AddManyToAllowlist(std::span<const std::string> ips, Duration ttl) {
  return addManyToList(allowlistMap_, "allowlist map not loaded", QUARN_RULE_ALLOW, ips, ttl);
}
std::vector<Manager::AddressFailure> Manager::AddManyToEgressBlocklist(std::span<const std::string> ips,
                                                                       Duration ttl) {
  return addManyToList(egressBlocklistMap_, "egress blocklist map not loaded", QUARN_RULE_BLOCK, ips, ttl);
}

// Parsing needs no manager state, so it is done before the lock is taken. A missing map and a list
// without a readable address are not errors here, unlike in removeFromList.
size_t Manager::removeManyFromList(const MapHandle& map, std::span<const std::string> ips) {
  std::vector<IPKey> keys;
  keys.reserve(ips.size());
  for (const auto& ip : ips) {
    if (auto key = addressKey(ip)) keys.push_back(*key);
  }
  std::shared_lock lock(mu_);
  if (!map) return 0;
  return map.DeleteBatch(std::span<const IPKey>(keys));
}

size_t Manager::RemoveManyFromBlocklist(std::span<const std::string> ips) {
  return removeManyFromList(blocklistMap_, ips);
}
size_t Manager::RemoveManyFromAllowlist(std::span<const std::string> ips) {
  return removeManyFromList(allowlistMap_, ips);
}
size_t Manager::RemoveManyFromEgressBlocklist(std::span<const std::string> ips) {
  return removeManyFromList(egressBlocklistMap_, ips);
}

// Fails on text that is no address, and otherwise passes on the result of the kernel delete.
VoidResult Manager::removeFromList(const MapHandle& map, const char* notLoaded, std::string_view ip) {
  std::shared_lock lock(mu_);
  if (!map) return Fail(notLoaded);
  auto key = addressKey(ip);
  if (!key) return tl::unexpected(key.error());
  return map.Delete(*key);
}

// Serves all three lists. The allowlist and egress wrappers return its result unchanged, which
// compiles only while AllowlistEntry and EgressBlocklistEntry are the same type as BlocklistEntry.
// Entries whose expiry has passed are listed too, as nothing here compares it with the current
// time.
Listing<BlocklistEntry> Manager::listAddresses(const MapHandle& map, const char* notLoaded, int limit) const {
  std::shared_lock lock(mu_);
  if (!map) return failed<BlocklistEntry>(notLoaded);
  size_t max = limit > 0 ? static_cast<size_t>(limit) : 1000;
  Listing<BlocklistEntry> out;
  // Returning false ends the walk, so it stops as soon as max entries are taken. If the walk fails
  // midway, the entries gathered so far are returned together with the error.
  auto walked = map.ForEach<IPKey, IPListVal>([&](const IPKey& k, const IPListVal& v) {
    if (out.Items.size() >= max) return false;
    BlocklistEntry e;
    // The wildcard has one key for both families, so it is shown in the IPv4 spelling even when it
    // was added as "::/0".
    e.IP = IsWildcard(k) ? "0.0.0.0/0" : ToIP(k).ToString();
    e.AddedAt = kernelToWall(v.AddedNs);
    // Left unset for a permanent entry; converting the zero would give a wall-clock time that
    // looks like a real expiry.
    if (v.ExpiresNs != 0) e.ExpiresAt = kernelToWall(v.ExpiresNs);
    e.HitCount = v.HitCount;
    out.Items.push_back(std::move(e));
    return out.Items.size() < max;
  });
  if (!walked) out.Err = walked.error();
  return out;
}

VoidResult Manager::AddToBlocklist(std::string_view ip, Duration ttl) {
  return addToList(blocklistMap_, "blocklist map not loaded", QUARN_RULE_BLOCK, ip, ttl);
}
VoidResult Manager::AddToAllowlist(std::string_view ip, Duration ttl) {
  return addToList(allowlistMap_, "allowlist map not loaded", QUARN_RULE_ALLOW, ip, ttl);
}
VoidResult Manager::AddToEgressBlocklist(std::string_view ip, Duration ttl) {
  return addToList(egressBlocklistMap_, "egress blocklist map not loaded", QUARN_RULE_BLOCK, ip, ttl);
}
VoidResult Manager::RemoveFromBlocklist(std::string_view ip) {
  return removeFromList(blocklistMap_, "blocklist map not loaded", ip);
}
VoidResult Manager::RemoveFromAllowlist(std::string_view ip) {
  return removeFromList(allowlistMap_, "allowlist map not loaded", ip);
}
VoidResult Manager::RemoveFromEgressBlocklist(std::string_view ip) {
  return removeFromList(egressBlocklistMap_, "egress blocklist map not loaded", ip);
}
Listing<BlocklistEntry> Manager::ListBlocklist(int limit) const {
  return listAddresses(blocklistMap_, "blocklist map not loaded", limit);
}
Listing<AllowlistEntry> Manager::ListAllowlist(int limit) const {
  auto out = listAddresses(allowlistMap_, "allowlist map not loaded", limit);
  if (out.Err) out.Items.clear();  // a failed walk of the allowlist returns the error alone
  return out;
}
Listing<EgressBlocklistEntry> Manager::ListEgressBlocklist(int limit) const {
  return listAddresses(egressBlocklistMap_, "egress blocklist map not loaded", limit);
}

// ---- countries ----

VoidResult Manager::BlockCountry(std::string_view code) {
  std::shared_lock lock(mu_);
  if (!geoBlockedMap_) return Fail("geo_blocked map not loaded");
  // The code is checked for length only. Case is kept, so "de" and "DE" are different keys, and a
  // country must be unblocked with the same bytes it was blocked with.
  if (code.size() != 2) return Fail("invalid country code: " + std::string(code) + " (must be 2 chars)");
  GeoCountryVal value{};
  value.Blocked = 1;
  return geoBlockedMap_.Update(CountryNumber(code), value);
}

VoidResult Manager::UnblockCountry(std::string_view code) {
  std::shared_lock lock(mu_);
  if (!geoBlockedMap_) return Fail("geo_blocked map not loaded");
  if (code.size() != 2) return Fail("invalid country code: " + std::string(code));
  return geoBlockedMap_.Delete(CountryNumber(code));
}

Listing<std::string> Manager::ListBlockedCountries() const {
  std::shared_lock lock(mu_);
  if (!geoBlockedMap_) return failed<std::string>("geo_blocked map not loaded");
  Listing<std::string> out;
  auto walked = geoBlockedMap_.ForEach<uint16_t, GeoCountryVal>([&](uint16_t code, const GeoCountryVal& v) {
    // An entry can be present without blocking; only those whose flag is 1 count as blocked.
    if (v.Blocked == 1) out.Items.push_back(CountryLetters(code));
    return true;
  });
  if (!walked) out.Err = walked.error();
  return out;
}

// ---- read-only views ----

Listing<Connection> Manager::ListConnections(int limit) const {
  std::shared_lock lock(mu_);
  if (!conntrackMap_) return failed<Connection>("conntrack map not loaded");
  size_t max = limit > 0 ? static_cast<size_t>(limit) : 100;
  Listing<Connection> out;
  auto walked = conntrackMap_.ForEach<ConnKey, ConnVal>([&](const ConnKey& k, const ConnVal& v) {
    if (out.Items.size() >= max) return false;
    Connection c;
    c.SrcIP = ToIP(k.Src).ToString();
    c.DstIP = ToIP(k.Dst).ToString();
    // The ports are in network byte order in the key. Port 443 is the bytes 01 BB, which a
    // little-endian machine reads as 47873; ntohs gives back 443.
    c.SrcPort = ntohs(k.Sport);
    c.DstPort = ntohs(k.Dport);
    c.Proto = ProtoText(k.Proto);
    c.State = TCPStateText(v.TCPState);
    c.FirstSeen = kernelToWall(v.FirstSeenNs);
    c.LastSeen = kernelToWall(v.LastSeenNs);
    c.Packets = v.Packets;
    c.Bytes = v.Bytes;
    out.Items.push_back(std::move(c));
    return out.Items.size() < max;
  });
  if (!walked) out.Err = walked.error();
  return out;
}

Listing<BandwidthEntry> Manager::ListBandwidth(int limit) const {
  std::shared_lock lock(mu_);
  if (!bandwidthMap_) return failed<BandwidthEntry>("bandwidth map not loaded");
  size_t max = limit > 0 ? static_cast<size_t>(limit) : 100;
  Listing<BandwidthEntry> out;
  auto walked = bandwidthMap_.ForEach<IPKey, BwState>([&](const IPKey& k, const BwState& v) {
    if (out.Items.size() >= max) return false;
    BandwidthEntry b;
    b.IP = ToIP(k).ToString();
    b.IngressBytes = v.IngressBytes;
    b.EgressBytes = v.EgressBytes;
    b.IngressPackets = v.IngressPackets;
    b.EgressPackets = v.EgressPackets;
    out.Items.push_back(std::move(b));
    return out.Items.size() < max;
  });
  if (!walked) out.Err = walked.error();
  return out;
}

// Copies from the in-memory ring and touches no kernel map, so it takes recentEventsMu_ and not
// mu_. Nothing is removed, and a second call can return the same events.
std::vector<Event> Manager::DrainRecentEvents(int count) const {
  size_t n = count > 0 ? static_cast<size_t>(count) : 100;
  std::lock_guard lock(recentEventsMu_);
  std::vector<Event> out;
  // Bounded by what the ring holds, so a huge count does not reserve a huge buffer.
  out.reserve(std::min(n, recentEvents_.size()));
  for (auto it = recentEvents_.rbegin(); it != recentEvents_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

// ---- port policies ----

VoidResult Manager::AddPortPolicy(const PortPolicyAPI& p) {
  std::shared_lock lock(mu_);
  if (!portPolicyMap_) return Fail("port policy map not loaded");
  // Port, protocol and direction together identify a policy; the action is part of the value.
  // Adding the same three with another action therefore replaces the policy. RemovePortPolicy must
  // build its key in exactly the same way, with the port in the order given and no byte swap, or
  // it will not find the entry.
  PortPolicyKey key{};
  key.Port = p.Port;
  key.Proto = PortProtoCode(p.Proto);
  key.Direction = PortDirectionCode(p.Direction);
  PortPolicyVal value{};
  value.Action = PortActionCode(p.Action);
  value.AddedNs = ktimeNow();
  // TTLMs is in milliseconds and is scaled to the kernel's nanoseconds: 1,500 becomes
  // 1,500,000,000 after the added time. Zero or less means the policy does not expire.
  value.ExpiresNs = p.TTLMs > 0 ? value.AddedNs + static_cast<uint64_t>(p.TTLMs) * kNsPerMs : 0;
  PortPolicyVal old{};
  // Keeps the hits of a policy that is being replaced. For a new one the lookup fails and the
  // count stays at zero.
  if (portPolicyMap_.Lookup(key, old)) value.HitCount = old.HitCount;
  return portPolicyMap_.Update(key, value);
}

VoidResult Manager::RemovePortPolicy(uint16_t port, std::string_view proto, std::string_view direction) {
  std::shared_lock lock(mu_);
  if (!portPolicyMap_) return Fail("port policy map not loaded");
  PortPolicyKey key{};
  key.Port = port;
  key.Proto = PortProtoCode(proto);
  key.Direction = PortDirectionCode(direction);
  return portPolicyMap_.Delete(key);
}

// Takes no lock: the caller must hold mu_. A missing map gives an empty list without setting err,
// so a caller that needs to tell the two apart checks the map first, as ListPortPolicies does. The
// limit must not be negative, because the cast to size_t would turn it into a huge number.
std::vector<PortPolicyAPI> Manager::readPortPolicies(int limit, bool withTimes, std::optional<Error>& err) const {
  std::vector<PortPolicyAPI> out;
  if (!portPolicyMap_) return out;
  size_t max = static_cast<size_t>(limit);
  auto walked = portPolicyMap_.ForEach<PortPolicyKey, PortPolicyVal>([&](const PortPolicyKey& k,
                                                                           const PortPolicyVal& v) {
    // Needed for a limit of zero, where the walk has to end before the first entry is taken. For
    // larger limits the check after the push already stops it.
    if (out.size() >= max) return false;
    PortPolicyAPI p;
    p.Port = k.Port;
    p.Proto = PortProtoText(k.Proto);
    p.Direction = PortDirectionText(k.Direction);
    p.Action = PortActionText(v.Action);
    p.HitCount = v.HitCount;
    // The time texts stay empty when withTimes is off or the stored time is zero, so a policy
    // without expiry shows none.
    if (withTimes && v.AddedNs != 0) p.AddedAt = common::FormatRFC3339(kernelToWall(v.AddedNs), common::TimeZone::Local);
    if (withTimes && v.ExpiresNs != 0) {
      p.ExpiresAt = common::FormatRFC3339(kernelToWall(v.ExpiresNs), common::TimeZone::Local);
    }
    out.push_back(std::move(p));
    return out.size() < max;
  });
  if (!walked) err = walked.error();
  return out;
}

Listing<PortPolicyAPI> Manager::ListPortPolicies(int limit) const {
  std::shared_lock lock(mu_);
  if (!portPolicyMap_) return failed<PortPolicyAPI>("port policy map not loaded");
  Listing<PortPolicyAPI> out;
  out.Items = readPortPolicies(limit > 0 ? limit : 500, true, out.Err);
  return out;
}

// ---- GeoIP ----

VoidResult Manager::LoadGeoIPEntry(const common::IPAddress& ip, std::string_view code) {
  // Writes one exact address into geoipMap_, which is separate from the two network tries filled
  // by LoadGeoCIDR.
  std::shared_lock lock(mu_);
  if (!geoipMap_) return Fail("geoip map not loaded");
  if (code.size() != 2) return Fail("invalid country code: " + std::string(code));
  GeoVal value{};
  value.CountryCode = CountryNumber(code);
  value.Action = 1;
  return geoipMap_.Update(IPKeyFromIP(ip), value);
}

namespace {

// An IPv4 network, also when written IPv4-mapped with a prefix inside the IPv4 part.
std::optional<geoCIDRv4Key> geoKeyV4(const common::IPNetwork& network) {
  const auto& a = network.address;
  // A mapped network counts as IPv4 only if its prefix covers the 96 fixed bits in front of the
  // IPv4 part. A shorter prefix also spans addresses outside the mapped range, so it stays an IPv6
  // key.
  bool mapped = a.IsV4Mapped() && network.prefix >= 96;
  if (!a.is4 && !mapped) return std::nullopt;
  geoCIDRv4Key key{};
  key.Prefixlen = static_cast<uint32_t>(a.is4 ? network.prefix : network.prefix - 96);
  std::memcpy(key.Addr, a.bytes.data() + 12, 4);
  return key;
}

geoCIDRv6Key geoKeyV6(const common::IPNetwork& network) {
  geoCIDRv6Key key{};
  key.Prefixlen = static_cast<uint32_t>(network.prefix);
  std::memcpy(key.Addr, network.address.bytes.data(), 16);
  return key;
}

}  // namespace

VoidResult Manager::LoadGeoCIDR(const common::IPNetwork& network) {
  std::shared_lock lock(mu_);
  const uint8_t one = 1;
  // The family is settled by the key, not by how the network was written, so a mapped IPv4 network
  // goes to the IPv4 trie.
  if (auto key = geoKeyV4(network)) {
    if (!geoCIDR4Map_) return {};
    return geoCIDR4Map_.Update(*key, one);
  }
  if (!geoCIDR6Map_) return {};
  return geoCIDR6Map_.Update(geoKeyV6(network), one);
}

// Sorts the networks by family before taking the lock, because each trie has its own key type and
// gets its own batch. The result adds up both batches.
BatchWrite Manager::LoadGeoCIDRs(std::span<const common::IPNetwork> networks) {
  std::vector<geoCIDRv4Key> keys4;
  std::vector<geoCIDRv6Key> keys6;
  for (const auto& n : networks) {
    if (auto key = geoKeyV4(n)) {
      keys4.push_back(*key);
    } else {
      keys6.push_back(geoKeyV6(n));
    }
  }
  std::shared_lock lock(mu_);
  BatchWrite out;
  auto write = [&](const MapHandle& map, const auto& keys) {
    // as LoadGeoCIDR: a family without its trie is written as nothing, successfully
    if (!map || keys.empty()) {
      if (!map) out.Written += keys.size();
      return;
    }
    std::vector<uint8_t> ones(keys.size(), 1);
    using Key = typename std::decay_t<decltype(keys)>::value_type;
    auto done = map.UpdateBatch(std::span<const Key>(keys), std::span<const uint8_t>(ones));
    out.Written += done.Written;
    out.Failed += done.Failed;
    // The IPv4 batch runs first, so its error is the one kept when both families have refusals.
    if (!out.FirstError) out.FirstError = std::move(done.FirstError);
  };
  write(geoCIDR4Map_, keys4);
  write(geoCIDR6Map_, keys6);
  return out;
}

// Holds only the shared lock, so a load can run at the same time, and networks it adds after the
// keys were taken stay. To replace the set, let this call finish before loading the new one.
void Manager::ClearGeoCIDRs() {
  std::shared_lock lock(mu_);
  // keys first, so the deletes do not disturb the walk
  for (const MapHandle* map : {&geoCIDR4Map_, &geoCIDR6Map_}) {
    if (!*map) continue;
    auto keys = map->Keys();
    if (!keys) continue;
    // The keys are handled as raw bytes because the two tries have keys of different sizes, and
    // one loop can then serve both. A delete that fails is ignored and the rest go on.
    for (const auto& key : *keys) (void)map->deleteRaw(key.data());
  }
}

}  // namespace quarn::ebpf
