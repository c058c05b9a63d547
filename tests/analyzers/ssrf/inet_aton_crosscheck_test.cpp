// The alternative IPv4 notations against the C library's inet_aton, which reads addresses as
// curl and browsers do: they must agree on every text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "analyzers/ssrf/ssrf_analyzer.h"

namespace quarn::analyzers {
namespace {

std::optional<uint32_t> libc(const std::string& s) {
  in_addr a{};
  if (inet_aton(s.c_str(), &a) == 0) return std::nullopt;
  return ntohl(a.s_addr);
}

// parseAlternativeIP reads IPv6 text as well, which inet_aton cannot, so a result that is not IPv4
// counts as no address.
std::optional<uint32_t> ours(const std::string& s) {
  auto ip = parseAlternativeIP(s);
  if (!ip || !ip->V4()) return std::nullopt;
  return ip->V4Value();
}

TEST(InetAtonCrossCheck, AlternativeNotationsAgree) {
  // The values sit on both sides of what the last part may hold: 32 bits alone, 24 after one part
  // (16777215 and 16777216), 16 after two.
  const std::vector<std::string> atoms = {"0",     "1",      "7",          "127",     "255",    "256",    "0x7f",
                                          "0X7F",  "0x",     "0xff",       "0x100",   "0177",   "0377",   "0400",
                                          "0179",  "08",     "09",         "00",      "010",    "65535",  "65536",
                                          "0xffff", "16777215", "16777216", "2130706433", "4294967295",
                                          "4294967296", "0x7f000001",  "0xffffffff", "0x100000000", "a",   ""};
  std::vector<std::string> corpus;
  for (const auto& a : atoms) corpus.push_back(a);
  for (const auto& a : atoms)
    for (const auto& b : atoms) corpus.push_back(a + "." + b);
  // Eleven values give 14,641 four-part texts, where the 32 above would give over a million.
  const std::vector<std::string> small = {"0", "1", "127", "255", "256", "0x7f", "0177", "08", "0x", "65535", ""};
  for (const auto& a : small)
    for (const auto& b : small)
      for (const auto& c : small) {
        corpus.push_back(a + "." + b + "." + c);
        for (const auto& d : small) corpus.push_back(a + "." + b + "." + c + "." + d);
      }
  corpus.insert(corpus.end(), {"127.0.0.1.", "1.2.3.4.5", ".1", "1..2", "0x0x1", "1e3"});

  size_t addresses = 0;
  for (const auto& s : corpus) {
    auto a = ours(s), b = libc(s);
    if (b) ++addresses;
    // Two empty optionals compare equal, so both readers must also refuse the same texts.
    EXPECT_EQ(a, b) << "'" << s << "': ours " << (a ? std::to_string(*a) : "none") << ", inet_aton "
                    << (b ? std::to_string(*b) : "none");
  }
  std::printf("inet_aton cross-check: %zu texts, %zu of them addresses\n", corpus.size(), addresses);
}

}  // namespace
}  // namespace quarn::analyzers
