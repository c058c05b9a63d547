// The firewall API without the kernel: request documents decoded leniently, the three
// port-policy body forms, query integers, and dispatch (404s, and 503 from a manager that is
// not running).
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "ebpf/firewall_http_handler.h"
#include "ebpf/manager.h"
#include "ebpf/request_documents.h"

namespace quarn::ebpf {
namespace {

using nlohmann::json;

// Each body must either decode to the given address and time-to-live pairs or fail with a message
// containing the given text.
TEST(RequestDocuments, ListBodies) {
  struct Case {
    const char* body;
    std::vector<std::pair<std::string, int64_t>> want;  // empty with error set: must fail
    const char* error;
  } cases[] = {
      {R"({"entries":[{"ip":"198.51.100.7","ttl_ms":5000},{"ip":"2001:db8::1"}]})",
       {{"198.51.100.7", 5000}, {"2001:db8::1", 0}}, nullptr},
      // names in any case, unknown members ignored, an exact match preferred
      {R"({"ENTRIES":[{"Ip":"192.0.2.9","TTL_MS":-5,"comment":"x"}],"extra":1})", {{"192.0.2.9", -5}}, nullptr},
      {R"({"entries":[{"IP":"a","ip":"b"}]})", {{"b", 0}}, nullptr},
      {R"({"entries":null})", {}, nullptr},
      {"null", {}, nullptr},
      {"", {}, "parse error"},
      {"[]", {}, "cannot use array as an object"},
      {R"({"entries":{"ip":"x"}})", {}, "entries: cannot use object as an array"},
      {R"({"entries":[{"ip":7}]})", {}, "entries[0].ip: cannot use number 7 as a string"},
      {R"({"entries":[{"ip":"x","ttl_ms":1.5}]})", {}, "ttl_ms: cannot use number 1.5 as an integer"},
      {R"({"entries":[]} trailing)", {}, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeListBody(c.body);
    // Messages are matched by a part of their text, which leaves their remaining wording open.
    if (c.error) {
      // Fatal, because error() may not be read from a result that holds a value.
      ASSERT_FALSE(got) << c.body;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.body << ": " << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message;
    // Flattened into pairs so that one comparison covers count, order and values. A missing ttl_ms
    // reads as 0, and -5 stays -5: decoding does not normalise it, NormalTTLMs does that.
    std::vector<std::pair<std::string, int64_t>> entries;
    for (const auto& e : got->Entries) entries.emplace_back(e.IP, e.TTLMs);
    EXPECT_EQ(entries, c.want) << c.body;
  }
}

// Numbers outside a field's range are errors, not cut down to fit: 65536 would otherwise become
// port 0. 22.0 is refused as well, because it is written as a fraction.
TEST(RequestDocuments, UnsignedFieldsKeepToTheirRange) {
  struct Case {
    const char* body;
    bool ok;
    uint16_t port;
  } cases[] = {
      {R"({"port":65535})", true, 65535},
      {R"({"PORT":22,"proto":"udp"})", true, 22},
      {R"({"port":65536})", false, 0},
      {R"({"port":-1})", false, 0},
      {R"({"port":"22"})", false, 0},
      {R"({"port":22.0})", false, 0},
  };
  for (const auto& c : cases) {
    auto got = DecodePortPolicyDelete(c.body);
    // Fatal, so the port below is read only from a result that has one.
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(got->Port, c.port) << c.body;
    }
  }
  // window_ms holds the largest 64-bit value and is accepted, while max_pps is 2^32, one more than
  // 32 bits can hold. The error must therefore name max_pps.
  auto big = DecodeFullConfig(R"({"rate":{"window_ms":18446744073709551615,"max_pps":4294967296}})");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("rate.max_pps: cannot use number 4294967296 as an unsigned 32-bit integer"),
            std::string::npos)
      << big.error().message;
  // The two literals join into one document. "Global" and "Enabled" also show that names match in
  // any case inside nested sections.
  auto full = DecodeFullConfig(
      R"({"Global":{"Enabled":true,"max_payload_bytes":1500},"rate":{"window_ms":18446744073709551615},)"
      R"("port_scan":{"max_unique_ports":20},"anomaly":{"detect_xmas":true}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->Global.Enabled);
  EXPECT_EQ(full->Global.MaxPayloadBytes, 1500u);
  EXPECT_EQ(full->Rate.WindowMs, 18446744073709551615ull);
  EXPECT_EQ(full->PortScan.MaxUniquePorts, 20u);
  EXPECT_TRUE(full->Anomaly.DetectXmas);
}

// A body may be an array, an object with "policies", or a single policy. A blank body gives an
// empty list and no error here; the POST route is what turns it into a 400.
TEST(RequestDocuments, PortPolicyBodyForms) {
  struct Case {
    const char* body;
    std::vector<uint16_t> ports;  // the policies found
    const char* error;
  } cases[] = {
      {"", {}, nullptr},
      {" \n\t ", {}, nullptr},
      {R"([{"port":22},{"port":53,"proto":"udp"}])", {22, 53}, nullptr},
      {R"(  {"policies":[{"port":80},{"port":443}]} )", {80, 443}, nullptr},
      {R"({"port":8080,"action":"allow"})", {8080}, nullptr},
      // an empty "policies" falls back to the object as one policy, which has no port
      {R"({"policies":[]})", {0}, nullptr},
      // a "policies" of the wrong type too
      {R"({"policies":"x","port":9})", {9}, nullptr},
      {R"("x")", {}, "body is not valid JSON (expected object or array)"},
      {"42", {}, "body is not valid JSON (expected object or array)"},
      {R"([{"port":"22"}])", {}, "cannot use string as an unsigned 16-bit integer"},
      {R"({"port":"22"})", {}, "cannot use string as an unsigned 16-bit integer"},
      {"[1", {}, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = parsePortPolicyBody(c.body);
    if (c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.body << ": " << got.error().message;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message;
    // Comparing the ports in order also checks how many policies were found.
    std::vector<uint16_t> ports;
    for (const auto& p : *got) ports.push_back(p.Port);
    EXPECT_EQ(ports, c.ports) << c.body;
  }
}

TEST(RequestDocuments, TimeToLive) {
  // 3,153,600,000,000 ms, the longest time-to-live that is kept; one millisecond more counts as
  // none. The int64_t start matters, since the product would overflow an int. In nanoseconds this
  // is about 3.15e18, within the 9.22e18 of int64, whereas 20,000,000,000,000 ms would be 2e19.
  constexpr int64_t century = int64_t{100} * 365 * 24 * 3600 * 1000;
  const std::pair<int64_t, int64_t> cases[] = {
      {1500, 1500}, {0, 0}, {-5, 0}, {century, century},
      // expiries in nanoseconds past int64: no expiry rather than a wrapped, early one
      {century + 1, 0}, {20000000000000, 0}, {std::numeric_limits<int64_t>::max(), 0},
  };
  for (const auto& [ms, want] : cases) {
    EXPECT_EQ(NormalTTLMs(ms), want) << ms;
    // Both functions must agree, so 0 ms stands for "no expiry" in either form.
    EXPECT_EQ(TTLFromMs(ms), std::chrono::milliseconds(want)) << ms;
  }
}

// Builds a request by hand, without headers. It goes straight to the code under test, so no gate
// or network is involved.
net::HttpRequest request(std::string method, std::string target, std::string body = {}) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// 42 is the fallback for a missing or malformed value. 99999999999 fits 64 bits but not an int and
// is clamped to 2147483647; twenty nines do not fit 64 bits either and give the fallback. %2B is
// an escaped plus sign, so "+7" is read as 7 but "+-1" is refused. Of repeated names the first
// counts.
TEST(FirewallAPI, QueryIntegers) {
  struct Case {
    const char* target;
    int want;
  } cases[] = {
      {"/x?limit=5", 5},
      {"/x?limit=-3", -3},
      {"/x?limit=%2B7", 7},
      {"/x?limit=0", 0},
      {"/x?limit=", 42},
      {"/x", 42},
      {"/x?limit=abc", 42},
      {"/x?limit=5x", 42},
      {"/x?limit=%2B-1", 42},
      {"/x?limit=1.5", 42},
      {"/x?limit=99999999999", 2147483647},
      {"/x?limit=-99999999999", -2147483648},
      {"/x?limit=99999999999999999999", 42},
      {"/x?limit=1&limit=2", 1},
      {"/x?other=1&limit=%35", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(queryInt(request("GET", c.target), "limit", 42), c.want) << c.target;
}

// Calls the handler directly around a manager that is never started, so these tests need no kernel
// support.
class StoppedManager : public ::testing::Test {
 protected:
  static ManagerConfig loopback() {
    ManagerConfig c;
    c.Interface = "lo";
    return c;
  }
  // The handler is given mgr.get(), so mgr has to be declared before it: members are built in the
  // order of their declaration.
  StoppedManager() : mgr(NewManager(loopback(), [](std::string_view) {})), handler(mgr.get()) {}

  // The handler's return value says whether it took the request; when it did not, the response is
  // left for others to fill.
  net::HttpResponse call(net::HttpRequest req, bool* taken = nullptr) {
    net::HttpResponse resp;
    bool t = handler.Handle(req, resp);
    if (taken) *taken = t;
    return resp;
  }

  std::unique_ptr<Manager> mgr;
  FirewallHTTPHandler handler;
};

// Anything that begins with /api/ebpf is taken and answered 404 when no route matches, including
// /api/ebpfx, which merely shares the prefix. Methods are matched by case, so "get" finds no
// route.
TEST_F(StoppedManager, UnmatchedRequestsAre404WithEmptyBody) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/api/ebpf/status/"}, {"POST", "/api/ebpf/status"},   {"GET", "/api/ebpf"},
      {"GET", "/api/ebpf/"},        {"GET", "/api/ebpf/trace/events"}, {"PATCH", "/api/ebpf/config"},
      {"GET", "/api/ebpfx"},        {"get", "/api/ebpf/status"},
  };
  for (const auto& [method, path] : cases) {
    // Starts as the opposite of what is expected, so a flag that was never written would fail the
    // test.
    bool taken = false;
    auto resp = call(request(method, path), &taken);
    EXPECT_TRUE(taken) << method << " " << path;
    EXPECT_EQ(resp.status, 404) << method << " " << path;
    EXPECT_EQ(resp.body, "") << method << " " << path;
  }
  // Paths outside the prefix are left alone, so that other handlers can have them. The match is by
  // case, which is why /API/ebpf/status is not taken.
  for (const char* path : {"/healthz", "/api/ebp", "/v1/analyze", "/API/ebpf/status"}) {
    bool taken = true;
    call(request("GET", path), &taken);
    EXPECT_FALSE(taken) << path;
  }
}

TEST_F(StoppedManager, EveryRouteButStatusNeedsTheDataplane) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/ebpf/metrics"},          {"GET", "/api/ebpf/config"},
      {"PUT", "/api/ebpf/config"},           {"GET", "/api/ebpf/blocklist"},
      {"POST", "/api/ebpf/blocklist"},       {"DELETE", "/api/ebpf/blocklist"},
      {"GET", "/api/ebpf/allowlist"},        {"POST", "/api/ebpf/allowlist"},
      {"DELETE", "/api/ebpf/allowlist"},     {"GET", "/api/ebpf/geo/blocked"},
      {"PUT", "/api/ebpf/geo/blocked"},      {"GET", "/api/ebpf/connections"},
      {"GET", "/api/ebpf/bandwidth"},        {"GET", "/api/ebpf/events"},
      {"GET", "/api/ebpf/port-policies"},    {"POST", "/api/ebpf/port-policies"},
      {"DELETE", "/api/ebpf/port-policies"}, {"GET", "/api/ebpf/port-policies/config"},
      {"PUT", "/api/ebpf/port-policies/config"}, {"GET", "/api/ebpf/egress-blocklist"},
      {"POST", "/api/ebpf/egress-blocklist"},    {"DELETE", "/api/ebpf/egress-blocklist"},
  };
  for (const auto& [method, path] : routes) {
    // a body that would not decode: the dataplane check comes first
    auto resp = call(request(method, path, "not json"));
    // 503 and not 400, although the body is no JSON: a client learns that the dataplane is down
    // before its body is judged.
    EXPECT_EQ(resp.status, 503) << method << " " << path;
    EXPECT_EQ(resp.body, R"({"error":"eBPF dataplane is not running","code":"EBPF_NOT_RUNNING"})")
        << method << " " << path;
    EXPECT_EQ(net::HeaderValue(resp.headers, "Content-Type"), "application/json");
  }
  // a method left out counts as GET; an escaped path is matched decoded
  for (auto req : {request("", "/api/ebpf/status"), request("GET", "/api/%65bpf/status")}) {
    auto status = call(req);
    EXPECT_EQ(status.status, 200) << req.target;
    auto doc = json::parse(status.body);
    EXPECT_EQ(doc["running"], false);
    // A manager that never started has no start time and reports the first instant of year 1.
    EXPECT_EQ(doc["started_at"], "0001-01-01T00:00:00Z");
  }
}

}  // namespace
}  // namespace quarn::ebpf
