/*
 * Checks how a host is taken out of a client address string, and whether an IP belongs to a list
 * of addresses and CIDR ranges. Both parts are table-driven: a struct holds one input and its
 * expected answer, and a single parameterised body runs over the table. The two functions treat
 * blanks differently, since ParseClientIP trims its input while IPInList trims the list entries
 * but not the address.
 */
#include <gtest/gtest.h>

#include "geo/address.h"

namespace quarn::geo {
namespace {

struct ClientIPCase {
  const char* in;
  const char* want;
};

class ParseClientIPTest : public ::testing::TestWithParam<ClientIPCase> {};

TEST_P(ParseClientIPTest, Host) { EXPECT_EQ(ParseClientIP(GetParam().in), GetParam().want) << GetParam().in; }

// Brackets come off when a port follows, so "[::1]:80" gives "::1" while "[::1]" stays as it is. A
// bare "2001:db8::1" must not lose its last group as if it were a port.
INSTANTIATE_TEST_SUITE_P(Cases, ParseClientIPTest,
                         ::testing::Values(ClientIPCase{"1.2.3.4:80", "1.2.3.4"}, ClientIPCase{" 1.2.3.4 ", "1.2.3.4"},
                                           ClientIPCase{"::1", "::1"}, ClientIPCase{"[::1]:80", "::1"},
                                           ClientIPCase{"", ""}, ClientIPCase{"   ", ""},
                                           ClientIPCase{"[::1]", "[::1]"}, ClientIPCase{"1.2.3.4:", "1.2.3.4"},
                                           ClientIPCase{"example.test:443", "example.test"},
                                           ClientIPCase{"2001:db8::1", "2001:db8::1"},
                                           ClientIPCase{" [2001:db8::1]:8443\n", "2001:db8::1"}));

struct InListCase {
  const char* name;
  const char* ip;
  std::vector<std::string> list;
  bool want;
};

class IPInListTest : public ::testing::TestWithParam<InListCase> {};

TEST_P(IPInListTest, Matches) { EXPECT_EQ(IPInList(GetParam().ip, GetParam().list), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, IPInListTest,
    ::testing::Values(InListCase{"CIDRAfterJunk", "10.1.2.3", {"", "nonsense", "10.0.0.0/8"}, true},
                      InListCase{"MappedEqualsV4", "::ffff:1.2.3.4", {"1.2.3.4"}, true},
                      InListCase{"V4EqualsMapped", "1.2.3.4", {"::ffff:1.2.3.4"}, true},
                      InListCase{"AddressNotTrimmed", " 1.2.3.4", {"1.2.3.4"}, false},
                      InListCase{"EntryTrimmed", "1.2.3.4", {"  1.2.3.4  "}, true},
                      InListCase{"EmptyList", "1.2.3.4", {}, false},
                      InListCase{"NotAnAddress", "host", {"0.0.0.0/0"}, false},
                      InListCase{"MappedInV4CIDR", "::ffff:10.9.9.9", {"10.0.0.0/8"}, true},
                      InListCase{"V6CIDR", "2001:db8::5", {"2001:db8::/32"}, true},
                      InListCase{"V6Other", "2001:db9::5", {"2001:db8::/32", "1.2.3.4"}, false},
                      InListCase{"BadCIDRSkipped", "10.1.1.1", {"10.0.0.0/99", "10.1.1.1"}, true},
                      InListCase{"Neighbour", "1.2.3.5", {"1.2.3.4"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::geo
