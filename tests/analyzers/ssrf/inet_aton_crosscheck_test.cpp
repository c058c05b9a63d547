// The alternative IPv4 notations against the C library's inet_aton. They agree except where
// the analyzer's own rules differ on purpose; each difference must be one of those.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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

std::optional<uint32_t> ours(const std::string& s) {
  auto ip = parseAlternativeIP(s);
  if (!ip || !ip->V4()) return std::nullopt;
  return ip->V4Value();
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Why the two may disagree on a text, or empty when they must agree.
std::string explained(const std::string& s) {
  auto parts = split(s);
  // a lone decimal number with a leading zero is read as decimal ("0177" is 0.0.0.177)
  if (parts.size() == 1 && s.size() > 1 && s[0] == '0' && s.find_first_not_of("0123456789") == std::string::npos)
    return "lone decimal with leading zero";
  for (const auto& p : parts)
    if (p.size() >= 2 && p[0] == '0' && (p[1] == '8' || p[1] == '9')) return "leading zero then 8 or 9 is decimal";
  // the last part of a short form is limited to 255 like the others
  if (parts.size() >= 2 && parts.size() <= 3) {
    auto last = parseOctetValue(parts.back());
    if (last && *last > 255) return "short-form last part above 255";
    // inet_aton reads the last part of a short form up to 24 or 16 bits, beyond what one
    // part may hold here (65,535)
    if (!last) return "short-form last part beyond 65535";
  }
  return "";
}

TEST(InetAtonCrossCheck, AlternativeNotationsAgree) {
  const std::vector<std::string> atoms = {"0",     "1",      "7",          "127",     "255",    "256",    "0x7f",
                                          "0X7F",  "0x",     "0xff",       "0x100",   "0177",   "0377",   "0400",
                                          "0179",  "08",     "09",         "00",      "010",    "65535",  "65536",
                                          "0xffff", "16777215", "16777216", "2130706433", "4294967295",
                                          "4294967296", "0x7f000001",  "0xffffffff", "0x100000000", "a",   ""};
  std::vector<std::string> corpus;
  for (const auto& a : atoms) corpus.push_back(a);
  for (const auto& a : atoms)
    for (const auto& b : atoms) corpus.push_back(a + "." + b);
  const std::vector<std::string> small = {"0", "1", "127", "255", "256", "0x7f", "0177", "08", "0x", "65535", ""};
  for (const auto& a : small)
    for (const auto& b : small)
      for (const auto& c : small) {
        corpus.push_back(a + "." + b + "." + c);
        for (const auto& d : small) corpus.push_back(a + "." + b + "." + c + "." + d);
      }
  corpus.insert(corpus.end(), {"127.0.0.1.", "1.2.3.4.5", ".1", "1..2", "0x0x1", "1e3"});

  size_t agreed = 0, differed = 0;
  std::map<std::string, size_t> reasons;
  for (const auto& s : corpus) {
    auto a = ours(s), b = libc(s);
    if (a == b) {
      ++agreed;
      continue;
    }
    ++differed;
    std::string why = explained(s);
    ++reasons[why];
    EXPECT_FALSE(why.empty()) << "unexplained difference on '" << s << "': ours "
                              << (a ? std::to_string(*a) : "none") << ", inet_aton "
                              << (b ? std::to_string(*b) : "none");
  }
  EXPECT_GT(agreed, corpus.size() / 2);
  std::string summary;
  for (const auto& [why, n] : reasons) summary += why + ": " + std::to_string(n) + "; ";
  std::printf("inet_aton cross-check: %zu texts, %zu agree, %zu differ (%s)\n", corpus.size(), agreed, differed,
              summary.c_str());
}

}  // namespace
}  // namespace quarn::analyzers
