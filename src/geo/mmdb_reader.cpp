/*
 * Reads a MaxMind DB file through libmaxminddb and turns its records into plain strings, numbers
 * and a CityRecord. A reader owns its mapped file and closes it when destroyed. The lookups share
 * one tree search, then either fetch a single value by its key path or, for city records, decode
 * the whole entry into a Value tree and check its shape. WalkNetworks instead goes through the
 * search tree and passes data records to a visitor with their networks. Missing data gives an
 * empty or zero result, while a wrong type or a library failure gives an error.
 */
#include "geo/mmdb_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quarn::geo {

namespace {

Error mmdbError(int status) {
  // For an I/O error the system's reason is in errno, so this must run before another call can
  // change it.
  if (status == MMDB_IO_ERROR && errno != 0) return Error(std::string(MMDB_strerror(status)) + ": " + std::strerror(errno));
  return Error(MMDB_strerror(status));
}

// A decoded data value; enough structure for the record shapes read here. Members rather than a
// variant, because the type is recursive.
struct Value {
  enum class Kind { None, Text, Number, Bool, Map, Array };
  Kind kind = Kind::None;
  std::string text;
  double number = 0;
  bool boolean = false;
  std::vector<std::string> keys;  // a map: keys[i] names items[i]
  std::vector<Value> items;       // a map's values or an array's elements

  const Value* get(std::string_view key) const {
    // Linear search; the first of duplicate keys wins. A Value that is not a map has no keys, so
    // get on it returns nullptr. The pointer is good only while this Value lives unchanged.
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &items[i];
    return nullptr;
  }
};

// Decodes one value starting at *node and advances *node past it.
Result<Value> decode(MMDB_entry_data_list_s*& node, int depth = 0) {
  if (node == nullptr) return Fail("mmdb: unexpected end of data");
  // The root is depth 0 and each map or array adds one, which bounds the recursion on a damaged
  // file.
  if (depth > 64) return Fail("mmdb: data nested too deeply");
  const MMDB_entry_data_s& d = node->entry_data;
  // The library hands over nested data as one flat list, a container followed by its contents.
  // Stepping on now leaves node at the first child; d stays valid because decodeEntry owns the
  // list until decoding ends.
  node = node->next;
  Value out;
  switch (d.type) {
    case MMDB_DATA_TYPE_UTF8_STRING:
      out.kind = Value::Kind::Text;
      // The stored text has no terminating zero, so its length must come from data_size.
      out.text.assign(d.utf8_string, d.data_size);
      break;
    case MMDB_DATA_TYPE_DOUBLE:
      out.kind = Value::Kind::Number;
      out.number = d.double_value;
      break;
    case MMDB_DATA_TYPE_FLOAT:
      out.kind = Value::Kind::Number;
      out.number = double(d.float_value);
      break;
    case MMDB_DATA_TYPE_UINT16:
      out.kind = Value::Kind::Number;
      out.number = double(d.uint16);
      break;
    case MMDB_DATA_TYPE_UINT32:
      out.kind = Value::Kind::Number;
      out.number = double(d.uint32);
      break;
    case MMDB_DATA_TYPE_UINT64:
      out.kind = Value::Kind::Number;
      out.number = double(d.uint64);
      break;
    case MMDB_DATA_TYPE_INT32:
      out.kind = Value::Kind::Number;
      out.number = double(d.int32);
      break;
    case MMDB_DATA_TYPE_BOOLEAN:
      out.kind = Value::Kind::Bool;
      out.boolean = d.boolean;
      break;
    case MMDB_DATA_TYPE_MAP: {
      out.kind = Value::Kind::Map;
      out.keys.reserve(d.data_size);
      out.items.reserve(d.data_size);
      // For a map, data_size counts pairs: {"en": "Rome"} has size 1 and takes two further list
      // nodes, the key and then the value. The recursive call moves node past the whole value,
      // however deep, so the next turn starts at the next key.
      for (uint32_t i = 0; i < d.data_size; ++i) {
        if (node == nullptr || node->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING) return Fail("mmdb: map key is not a string");
        std::string key(node->entry_data.utf8_string, node->entry_data.data_size);
        node = node->next;
        auto val = decode(node, depth + 1);
        if (!val) return Fail(val.error());
        out.keys.push_back(std::move(key));
        out.items.push_back(std::move(*val));
      }
      break;
    }
    case MMDB_DATA_TYPE_ARRAY: {
      out.kind = Value::Kind::Array;
      out.items.reserve(d.data_size);
      for (uint32_t i = 0; i < d.data_size; ++i) {
        auto val = decode(node, depth + 1);
        if (!val) return Fail(val.error());
        out.items.push_back(std::move(*val));
      }
      break;
    }
    // The kind stays None, which the shape checks below treat like a missing key.
    default:
      // Bytes and 128-bit numbers are not read by any shape here.
      break;
  }
  return out;
}

Result<Value> decodeEntry(MMDB_entry_s& entry) {
  MMDB_entry_data_list_s* list = nullptr;
  int status = MMDB_get_entry_data_list(&entry, &list);
  // Takes ownership before the status check, so the list is freed on each return path. The decoded
  // Value holds copies of the texts and may outlive it.
  std::unique_ptr<MMDB_entry_data_list_s, void (*)(MMDB_entry_data_list_s*)> owner(list, MMDB_free_entry_data_list);
  if (status != MMDB_SUCCESS) return Fail(mmdbError(status));
  MMDB_entry_data_list_s* node = list;
  return decode(node);
}

// Shape checks: a key that is present with the wrong type fails the decode, as a typed decode
// would; a missing key leaves the field empty.
Result<std::string> stringAt(const Value* v) {
  if (v == nullptr || v->kind == Value::Kind::None) return std::string();
  if (v->kind == Value::Kind::Text) return v->text;
  return Fail("mmdb: expected a text value");
}

Result<double> numberAt(const Value* v) {
  // A missing number becomes 0, which the caller can't tell from a stored 0.
  if (v == nullptr || v->kind == Value::Kind::None) return 0.0;
  if (v->kind == Value::Kind::Number) return v->number;
  return Fail("mmdb: expected a number");
}

Result<LocalizedNames> namesAt(const Value* v) {
  LocalizedNames out;
  if (v == nullptr || v->kind == Value::Kind::None) return out;
  if (v->kind != Value::Kind::Map) return Fail("mmdb: expected a map of names");
  for (size_t i = 0; i < v->keys.size(); ++i) {
    auto s = stringAt(&v->items[i]);
    if (!s) return Fail(s.error());
    // Pairs keep their stored order, which the enricher's pickName relies on when it falls back to
    // the first non-empty name.
    out.emplace_back(v->keys[i], std::move(*s));
  }
  return out;
}

// Also true for a missing or undecoded value, so callers must still test for nullptr before using
// get.
bool isMap(const Value* v) { return v == nullptr || v->kind == Value::Kind::None || v->kind == Value::Kind::Map; }

}  // namespace

Result<std::unique_ptr<MMDBReader>> MMDBReader::Open(const std::string& path) {
  std::unique_ptr<MMDBReader> r(new MMDBReader());
  // Cleared so that mmdbError can't report a reason left over from an earlier call.
  errno = 0;
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->mmdb_);
  if (status != MMDB_SUCCESS) {
    // The destructor closes whenever file_content is set; blanking the struct stops it from
    // closing what MMDB_open has already released on failure.
    r->mmdb_ = MMDB_s{};  // nothing to close
    return Fail(mmdbError(status).Wrap("open " + path));
  }
  return r;
}

MMDBReader::~MMDBReader() {
  if (mmdb_.file_content != nullptr) MMDB_close(&mmdb_);
}

Result<MMDB_lookup_result_s> MMDBReader::lookup(const common::IPAddress& ip) const {
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res;
  // An IPv4-mapped IPv6 address is looked up as the IPv4 address it carries.
  if (auto v4 = ip.V4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The socket structures hold addresses in network byte order, so the bytes are copied with no
    // swapping.
    std::memcpy(&sa.sin_addr, v4->data(), 4);
    res = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &mmdbErr);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, ip.bytes.data(), 16);
    res = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &mmdbErr);
  }
  // An IPv6 address looked up in an IPv4-only database fails here. An address that merely has no
  // entry is a success with found_entry false, which each caller has to test before using the
  // entry.
  if (mmdbErr != MMDB_SUCCESS) return Fail(Error(MMDB_strerror(mmdbErr)).Wrap("look up " + ip.ToString()));
  return res;
}

Result<std::string> MMDBReader::LookupCountryCode(const common::IPAddress& ip) const {
  auto res = lookup(ip);
  if (!res) return Fail(res.error());
  if (!res->found_entry) return std::string();
  return CountryCodeOfEntry(res->entry);
}

Result<std::string> MMDBReader::CountryCodeOfEntry(MMDB_entry_s& entry) {
  MMDB_entry_data_s data{};
  // The key path is a variadic list, and the closing nullptr is what tells the library where it
  // ends.
  int status = MMDB_get_value(&entry, &data, "country", "iso_code", nullptr);
  // A record may lack a country altogether; that is an empty code and not an error, so
  // MaxMindLookup::Country reports no country.
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return Fail(mmdbError(status));
  if (!data.has_data) return std::string();
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return Fail("mmdb: country iso_code is not a text");
  // Copied out, because the data points into the mapped file and would dangle once the reader
  // closes.
  return std::string(data.utf8_string, data.data_size);
}

Result<CityRecord> MMDBReader::LookupCity(const common::IPAddress& ip) const {
  auto res = lookup(ip);
  if (!res) return Fail(res.error());
  CityRecord out;
  if (!res->found_entry) return out;
  auto root = decodeEntry(res->entry);
  if (!root) return Fail(root.error());
  const Value* city = root->get("city");
  const Value* country = root->get("country");
  const Value* location = root->get("location");
  // Absent parts pass this check and leave their fields blank; a part of another type rejects the
  // whole record.
  if (!isMap(city) || !isMap(country) || !isMap(location)) return Fail("mmdb: city record has the wrong shape");
  auto names = namesAt(city ? city->get("names") : nullptr);
  if (!names) return Fail(names.error());
  out.CityNames = std::move(*names);
  auto iso = stringAt(country ? country->get("iso_code") : nullptr);
  if (!iso) return Fail(iso.error());
  out.CountryISOCode = std::move(*iso);
  auto lat = numberAt(location ? location->get("latitude") : nullptr);
  auto lon = numberAt(location ? location->get("longitude") : nullptr);
  // One bad coordinate fails the lookup, so a latitude is never returned beside a longitude that
  // could not be read.
  if (!lat || !lon) return Fail("mmdb: location is not a number");
  out.Latitude = *lat;
  out.Longitude = *lon;
  if (const Value* subs = root->get("subdivisions"); subs && subs->kind != Value::Kind::None) {
    if (subs->kind != Value::Kind::Array) return Fail("mmdb: subdivisions is not a list");
    for (const auto& sub : subs->items) {
      if (!isMap(&sub)) return Fail("mmdb: subdivision is not a map");
      auto subNames = namesAt(sub.get("names"));
      if (!subNames) return Fail(subNames.error());
      out.Subdivisions.push_back(std::move(*subNames));
    }
  }
  return out;
}

Result<std::string> MMDBReader::LookupASNOrganization(const common::IPAddress& ip) const {
  auto res = lookup(ip);
  if (!res) return Fail(res.error());
  if (!res->found_entry) return std::string();
  MMDB_entry_data_s data{};
  // Same outcomes as in CountryCodeOfEntry: the text, an empty string when the key is missing, or
  // an error for another type.
  int status = MMDB_get_value(&res->entry, &data, "autonomous_system_organization", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return Fail(mmdbError(status));
  if (!data.has_data) return std::string();
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return Fail("mmdb: autonomous_system_organization is not a text");
  return std::string(data.utf8_string, data.data_size);
}

Status MMDBReader::WalkNetworks(const NetworkVisitor& visit) const {
  const uint32_t nodeCount = mmdb_.metadata.node_count;
  const bool v6 = mmdb_.metadata.ip_version == 6;
  const int bitCount = v6 ? 128 : 32;

  // The node at ::/96 roots the IPv4 subtree; the writer links it again under other prefixes
  // (::ffff:0:0/96, 2002::/16), and those links are the aliases to skip.
  bool haveV4Start = false;
  uint32_t v4Start = 0;
  if (v6) {
    uint32_t node = 0;
    int depth = 0;
    // Each left record stands for a 0 bit, so 96 steps to the left lead to ::/96. If the path ends
    // earlier in a data or empty record, there is no separate IPv4 subtree and haveV4Start stays
    // false, which turns the alias test off.
    for (; depth < 96; ++depth) {
      MMDB_search_node_s n{};
      if (MMDB_read_node(&mmdb_, node, &n) != MMDB_SUCCESS) break;
      if (n.left_record_type != MMDB_RECORD_TYPE_SEARCH_NODE) break;
      node = static_cast<uint32_t>(n.left_record);
    }
    if (depth == 96) {
      haveV4Start = true;
      v4Start = node;
    }
  }

  auto zeroHead = [](const std::array<uint8_t, 16>& bits) {
    // Twelve bytes are the 96 bits in front of an embedded IPv4 address.
    return std::all_of(bits.begin(), bits.begin() + 12, [](uint8_t b) { return b == 0; });
  };

  auto report = [&](const std::array<uint8_t, 16>& bits, int prefix, MMDB_entry_s entry) {
    common::IPNetwork net;
    if (!v6 || (prefix >= 96 && zeroHead(bits))) {
      const uint8_t* b = v6 ? bits.data() + 12 : bits.data();
      net.address = common::IPAddress::FromV4(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
      net.prefix = v6 ? prefix - 96 : prefix;
    } else {
      net.address.bytes = bits;
      net.address.is4 = false;
      net.prefix = prefix;
    }
    // The entry is this lambda's own copy, so the visitor gets a changeable reference without
    // touching the tree node.
    visit(net, entry);
  };

  // A sound tree reaches every node once (the IPv4 subtree's aliases are cut off above); a
  // corrupt file could link nodes so that a walk would never end, so a second visit is an error.
  std::vector<bool> visited(nodeCount, false);

  // Depth-first, left before right, so networks come out in ascending address order. The
  // recursion is at most one frame per address bit.
  std::function<Status(uint32_t, int, const std::array<uint8_t, 16>&)> walk =
      [&](uint32_t node, int depth, const std::array<uint8_t, 16>& bits) -> Status {
    // Must come before the visited test, or a normal alias would count as corruption. The link at
    // 2002::/16, for instance, arrives at depth 16 with non-zero leading bytes and is skipped;
    // only the path through ::/96 goes on.
    if (haveV4Start && node == v4Start && !(depth == 96 && zeroHead(bits))) return {};
    // At this depth the address bits are used up; going on in an IPv6 tree would index byte 128 /
    // 8 = 16, past the end of the array.
    if (depth >= bitCount) return Fail("mmdb: walk networks: search tree deeper than an address");
    // The range test has to stand first, because visited has just nodeCount elements.
    if (node >= nodeCount || visited[node]) return Fail("mmdb: walk networks: corrupt search tree");
    visited[node] = true;
    MMDB_search_node_s n{};
    int status = MMDB_read_node(&mmdb_, node, &n);
    if (status != MMDB_SUCCESS) return Fail(mmdbError(status).Wrap("walk networks"));
    for (int side = 0; side < 2; ++side) {
      std::array<uint8_t, 16> childBits = bits;
      // Sets the bit for this depth, counted from the top: depth 10 gives byte 1 and mask 0x80 >>
      // 2 = 0x20. The left side leaves it 0, and the copy keeps one side's bit out of the other.
      if (side == 1) childBits[depth / 8] |= uint8_t(0x80 >> (depth % 8));
      uint64_t record = side ? n.right_record : n.left_record;
      uint8_t type = side ? n.right_record_type : n.left_record_type;
      switch (type) {
        case MMDB_RECORD_TYPE_SEARCH_NODE: {
          if (record >= nodeCount) return Fail("mmdb: walk networks: bad search node");
          auto st = walk(static_cast<uint32_t>(record), depth + 1, childBits);
          // An error ends the walk at once, but the visitor has already seen the networks reported
          // before it, so a caller can get callbacks and still a failure.
          if (!st) return st;
          break;
        }
        case MMDB_RECORD_TYPE_EMPTY:
          break;
        case MMDB_RECORD_TYPE_DATA:
          report(childBits, depth + 1, side ? n.right_record_entry : n.left_record_entry);
          break;
        default:
          return Fail("mmdb: walk networks: invalid record");
      }
    }
    return {};
  };
  return walk(0, 0, std::array<uint8_t, 16>{});
}

}  // namespace quarn::geo
