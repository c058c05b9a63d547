/*
 * Tests country lookups by address and walks over a country's networks, using small MaxMind files.
 * Most tests go through openLookup, which yields the concrete MaxMindLookup needed for Reload,
 * Close and ForEachCountryCIDR. What they probe is the current database and its path: a good
 * reload replaces both, a failed one keeps both, and a blank reload or a Close leaves nothing
 * loaded. The last two tests repeat this while other threads look up or walk.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "geo/geo_test_support.h"
#include "geo/maxmind_lookup.h"

namespace quarn::geo {
namespace {

using testing::DB;

// Uses EXPECT because fatal gtest assertions work only in functions returning void. Callers must
// therefore check for nullptr themselves. A blank path also ends in nullptr, since it produces a
// NoopLookup and the cast fails.
std::shared_ptr<MaxMindLookup> openLookup(const std::string& path) {
  auto l = NewMaxMindLookup(path);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message);
  if (!l) return nullptr;
  auto m = std::dynamic_pointer_cast<MaxMindLookup>(*l);
  EXPECT_NE(m, nullptr);
  return m;
}

TEST(NewMaxMindLookup, BlankPathGivesNoop) {
  for (const char* path : {"", "   ", "\t\n"}) {
    auto l = NewMaxMindLookup(path);
    ASSERT_TRUE(l.has_value());
    EXPECT_NE(std::dynamic_pointer_cast<NoopLookup>(*l), nullptr);
    for (const char* ip : {"81.0.1.1", "junk", ""}) {
      auto c = (*l)->Country(ip);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(*c, "");
    }
  }
}

TEST(NewMaxMindLookup, MissingOrBrokenFileFails) {
  EXPECT_FALSE(NewMaxMindLookup("/nonexistent/country.mmdb").has_value());
  auto broken = std::filesystem::temp_directory_path() / "quarn-geo-broken.mmdb";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the lookup opens it.
  std::ofstream(broken) << "this is not a MaxMind database";
  auto l = NewMaxMindLookup(broken.string());
  EXPECT_FALSE(l.has_value());
  std::filesystem::remove(broken);
}

TEST(NewMaxMindLookup, PathIsTrimmed) {
  auto l = NewMaxMindLookup("  " + DB("country-v6") + " \n");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->Country("81.0.1.1").value(), "DE");
}

struct CountryCase {
  const char* ip;
  const char* want;
};

class CountryLookup : public ::testing::TestWithParam<std::tuple<const char*, CountryCase>> {};

TEST_P(CountryLookup, Answers) {
  auto [db, c] = GetParam();
  auto l = openLookup(DB(db));
  ASSERT_NE(l, nullptr);
  auto got = l->Country(c.ip);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, c.want) << c.ip;
}

INSTANTIATE_TEST_SUITE_P(
    IPv4Addresses, CountryLookup,
    ::testing::Combine(::testing::Values("country-v4", "country-v6"),
                       ::testing::Values(CountryCase{"81.0.1.1", "DE"}, CountryCase{"81.1.0.1", ""},
                                         CountryCase{"2.23.255.255", "FR"}, CountryCase{"2.24.0.0", ""},
                                         CountryCase{"5.5.5.5", "DE"},  // stored "de"
                                         CountryCase{"198.51.100.7", "US"}, CountryCase{"192.0.2.200", "JP"},
                                         CountryCase{"192.0.2.5", ""}, CountryCase{"203.0.113.9", ""},
                                         CountryCase{"100.64.1.1", ""}, CountryCase{"::ffff:81.0.1.1", "DE"},
                                         CountryCase{"not an ip", ""}, CountryCase{" 81.0.1.1", ""},
                                         CountryCase{"", ""})));

INSTANTIATE_TEST_SUITE_P(IPv6Addresses, CountryLookup,
                         ::testing::Combine(::testing::Values("country-v6"),
                                            ::testing::Values(CountryCase{"2001:db8:1::1", "DE"},
                                                              CountryCase{"2001:db8:2:ffff::1", "FR"},
                                                              CountryCase{"2001:db8:4::1", ""},
                                                              // The writer's aliases of the IPv4 subtree.
                                                              CountryCase{"2002:5100:0101::", "DE"},
                                                              CountryCase{"::1", ""})));

// Keeps two outcomes apart: junk text is a successful empty answer, but a valid address that the
// file cannot hold is a failure the caller sees.
TEST(CountryLookupErrors, IPv6AddressInIPv4DatabaseIsAReaderError) {
  auto l = openLookup(DB("country-v4"));
  ASSERT_NE(l, nullptr);
  auto got = l->Country("2001:db8:1::1");
  EXPECT_FALSE(got.has_value());
}

TEST(CountryLookupReload, FailedReloadKeepsOldDatabase) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  auto st = l->Reload("/nonexistent/other.mmdb");
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(l->Country("81.0.1.1").value(), "DE");
  // Country alone would still pass if just the open reader survived the failed reload, so the walk
  // is checked as well.
  std::vector<common::IPNetwork> seen;
  ASSERT_TRUE(l->ForEachCountryCIDR({"DE"}, [&](const common::IPNetwork& n) { seen.push_back(n); }).has_value());
  EXPECT_FALSE(seen.empty());  // the path stayed too
}

TEST(CountryLookupReload, ReloadSwapsDatabase) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->Reload(" " + DB("country-alt-v6") + " ").has_value());
  // The same address gives "DE" in country-v6, so "AT" proves that the new file is answering.
  EXPECT_EQ(l->Country("81.0.1.1").value(), "AT");
  EXPECT_EQ(l->Country("2.16.0.1").value(), "");
}

TEST(CountryLookupReload, EmptyPathUnloads) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  // A blank path succeeds and unloads the database. The object remains a MaxMindLookup, so a later
  // Reload can fill it again, and until then a walk succeeds without calling back.
  ASSERT_TRUE(l->Reload("  ").has_value());
  EXPECT_EQ(l->Country("81.0.1.1").value(), "");
  int calls = 0;
  ASSERT_TRUE(l->ForEachCountryCIDR({"DE"}, [&](const common::IPNetwork&) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(l->Reload(DB("country-v4")).has_value());
  EXPECT_EQ(l->Country("81.0.1.1").value(), "DE");
}

TEST(CountryLookupReload, CloseThenReopen) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->Close().has_value());
  EXPECT_EQ(l->Country("81.0.1.1").value(), "");
  ASSERT_TRUE(l->Close().has_value());  // twice is harmless
  ASSERT_TRUE(l->Reload(DB("country-v6")).has_value());
  EXPECT_EQ(l->Country("81.0.1.1").value(), "DE");
}

// Lookups keep answering from one database or the other while reloads swap them; run under
// ThreadSanitizer this also proves the swap is race-free.
TEST(CountryLookupReload, ConcurrentLookupsDuringReloads) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, wrong{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    readers.emplace_back([&, t] {
      // Odd threads ask for an IPv4 address and even ones for an IPv6 address, so both kinds are
      // looked up during the swaps.
      const char* ip = t % 2 ? "81.0.1.1" : "2001:db8:1::7";
      while (!stop.load(std::memory_order_relaxed)) {
        auto c = l->Country(ip);
        lookups.fetch_add(1, std::memory_order_relaxed);
        if (!c) {
          // An empty code counts as wrong below, so a reload must never expose a moment with no
          // database, and the old one must stay usable for lookups already under way.
          errors.fetch_add(1);
        } else if (*c != "DE" && *c != "AT") {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // Even rounds load country-alt-v6 and odd rounds country-v6, so the last round, i = 199, leaves
  // country-v6. The failing reload in each round must not disturb the readers either.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(l->Reload(DB(i % 2 ? "country-v6" : "country-alt-v6")).has_value());
    EXPECT_FALSE(l->Reload("/nonexistent.mmdb").has_value());
  }
  // Give readers a chance to run at all on a loaded machine, bounded by count not time.
  while (lookups.load() < 1000) std::this_thread::yield();
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(l->Country("81.0.1.1").value(), "DE");  // the last good reload was country-v6
}

// A walk works on a reader of its own: reloads and closes meanwhile neither block nor disturb it.
TEST(CountryLookupReload, WalksDuringReloads) {
  auto l = openLookup(DB("country-v6"));
  ASSERT_NE(l, nullptr);
  // The walker counts failures here and the main thread reads the total after the join.
  std::atomic<int> badWalks{0};
  std::thread walker([&] {
    for (int i = 0; i < 50; ++i) {
      int n = 0;
      auto st = l->ForEachCountryCIDR({"DE", "AT"}, [&](const common::IPNetwork&) { ++n; });
      // Either file, or none at all after a close: 3 German or 2 Austrian networks, or nothing.
      if (!st || (n != 3 && n != 2 && n != 0)) badWalks.fetch_add(1);
    }
  });
  // Closes follow rounds 0, 10, 20 and so on. Until the next round reloads, a walk that starts
  // finds nothing, which is why 0 networks is accepted. A mixed count such as 5 would mean that
  // one walk saw both files.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(l->Reload(DB(i % 2 ? "country-v6" : "country-alt-v6")).has_value());
    if (i % 10 == 0) {
      ASSERT_TRUE(l->Close().has_value());
    }
  }
  walker.join();
  EXPECT_EQ(badWalks.load(), 0);
}

}  // namespace
}  // namespace quarn::geo
