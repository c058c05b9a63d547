/*
 * Runs the address helpers over tables of literal input: parsing, classification, network
 * containment and host/port splitting. The cases pay special attention to IPv4 addresses written
 * in mapped IPv6 form, which must be classified and matched like the plain IPv4 address while
 * still being recognisable as mapped.
 */
#include "common/ip.h"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

// Parsing is strict: leading zeros, hex parts, trailing blanks, brackets and zone names are all
// refused, not trimmed.
TEST(ParseIP, AcceptsAndRejects) {
  for (const char* ok : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1", "::ffff:10.0.0.1", "fe80::1"})
    EXPECT_TRUE(ParseIP(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "[::1]", "fe80::1%eth0",
                          "gggg::1", "1.2.3.-1", "0x7f.0.0.1"})
    EXPECT_FALSE(ParseIP(bad)) << bad;
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->Unmap().ToString(), "10.0.0.1");
  // Output is in lower case whatever the input used.
  EXPECT_EQ(ParseIP("2001:DB8::1")->ToString(), "2001:db8::1");
}

TEST(ParseIP, Classification) {
  // The 172.16 private block covers second octets 16 to 31, which is why 172.32 is expected to be
  // in no class.
  struct Case {
    const char* ip;
    bool loopback, linkLocal, priv, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false, false},   {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},         {"::ffff:127.0.0.1", true, false, false, false},
      {"169.254.169.254", false, true, false, false}, {"fe80::abcd", false, true, false, false},
      {"10.1.2.3", false, false, true, false},    {"172.16.0.1", false, false, true, false},
      {"172.32.0.1", false, false, false, false}, {"192.168.1.1", false, false, true, false},
      {"fd00::1", false, false, true, false},     {"::ffff:192.168.0.1", false, false, true, false},
      {"0.0.0.0", false, false, false, true},     {"::", false, false, false, true},
      {"8.8.8.8", false, false, false, false},    {"2001:db8::1", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    // Stops before the optional is dereferenced below.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.ip;
  }
  // Mapped form is a property of how the address was given; the plain address with the same four
  // octets does not have it.
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->IsV4Mapped());
  EXPECT_FALSE(ParseIP("1.2.3.4")->IsV4Mapped());
}

TEST(ParseCIDR, ContainmentAcrossFamilies) {
  // A /25 starting at 128 covers last octets 128 to 255, so 200 is inside and 1 is not. A
  // zero-length prefix matches its own family only: the IPv4 one does not contain an IPv6 address.
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.1", false}, {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},  {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},            {"::/0", "::1", true},
  };
  for (const auto& c : cases) {
    // Also takes a bare address, which then contains just itself; ParseCIDR below refuses one.
    auto n = ParseCIDROrIP(c.net);
    ASSERT_TRUE(n) << c.net;
    EXPECT_EQ(n->Contains(*ParseIP(c.ip)), c.in) << c.net << " " << c.ip;
  }
  // The host bits are cleared: with /8 only the first octet remains.
  EXPECT_EQ(ParseCIDR("10.1.2.3/8")->ToString(), "10.0.0.0/8");
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "::/129", "10.0.0.0", "x/8", "10.0.0.0/08"})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(SplitHostPort, Forms) {
  // A bare IPv6 address has colons but no port, so it must come back whole; brackets are removed
  // with or without a port.
  struct Case {
    const char *in, *host, *port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80"}, {"[::1]:443", "::1", "443"}, {"::1", "::1", ""},
      {"host", "host", ""},            {"[fe80::1]", "fe80::1", ""}, {"h:1", "h", "1"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace quarn::common
