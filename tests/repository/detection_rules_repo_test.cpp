/*
 * Runs the detection rules store against a real test database and checks its list cache, ordering,
 * scoping and built-in rules. The fixture puts a counting subclass in front of the table read, so
 * a test can tell a cached answer from a fresh one by comparing the counter before and after a
 * call. Cache age follows a manual clock that moves only when a test advances it. Where the stored
 * form matters, the tests go past the store and query the table directly. The last test needs no
 * database and covers the JSON codec for conditions alone.
 */
#include "repository/detection_rules_repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "repository/detection_rules_json.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

using domain::DetectionRule;
using domain::RuleCondition;
using domain::RuleValue;

// Counts the table reads behind ListRules and ListRulesUncached.
class CountingRulesRepo : public DetectionRulesRepo {
 public:
  using DetectionRulesRepo::DetectionRulesRepo;
  // Tests compare the value before and after a call: no change means the cache answered, one more
  // means the table was read once.
  std::atomic<int> Reads{0};

 protected:
  // Counts first and then runs the real query, so a read that fails is counted as well and the
  // rows still come from the database.
  Result<std::vector<DetectionRule>> fetchRules(const domain::Context& ctx, const std::string& projectID,
                                                const std::string& hostID) override {
    ++Reads;
    return DetectionRulesRepo::fetchRules(ctx, projectID, hostID);
  }
};

class DetectionRulesRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id and the counter together keep the address unique between test processes
    // running side by side and between tests of one process.
    project = NewProject(NewUser("Rules", "rules-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "@x.test"));
    repo = std::make_unique<CountingRulesRepo>(pool, clock.AsClock());
  }

  // Builds a rule in memory only; it has no ID until CreateRule stores it. The two conditions hold
  // a text and a number, so each round trip covers both kinds of value.
  DetectionRule own(const std::string& name, int64_t priority = 100, const std::string& hostID = "host-a") {
    DetectionRule r;
    r.ProjectID = project;
    r.HostID = hostID;
    r.Name = name;
    r.Enabled = true;
    r.Action = "tag";
    r.Priority = priority;
    r.Conditions = {{"comm", "eq", RuleValue::Text("bash")}, {"uid", "gte", RuleValue::Number(1000)}};
    r.Tags = {"t1"};
    return r;
  }

  // Reads past the cache, so the names show what the table holds now. It uses EXPECT because the
  // fatal ASSERT macros need a function that returns void; after a failed read it returns an empty
  // list.
  std::vector<std::string> names(const std::string& hostID = "host-a") {
    auto list = repo->ListRulesUncached(ctx, project, hostID);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list)
      for (const auto& r : **list) out.push_back(r.Name);
    return out;
  }

  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 again and repeat an earlier address.
  static inline int n = 0;
  ManualClock clock;
  std::string project;
  std::unique_ptr<CountingRulesRepo> repo;
};

// Takes one host through a first read, expiry by age, and each kind of write, checking the read
// counter at every stage.
TEST_F(DetectionRulesRepoTest, CacheServesRepeatedListsAndEveryWriteDropsIt) {
  auto first = repo->ListRules(ctx, project, "host-a");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE((*first)->empty());  // an empty host is cached like any other
  auto again = repo->ListRules(ctx, project, "host-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(repo->Reads, 1);
  EXPECT_EQ(first->get(), again->get());  // the same shared list, not a copy

  // The entry was filled at 0 s. At 29 s it is still served, and one second later, at 30 s, the
  // table is read again. The hit at 29 s therefore does not extend the entry's life.
  clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
  EXPECT_EQ(repo->Reads, 1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
  EXPECT_EQ(repo->Reads, 2);

  auto created = repo->CreateRule(ctx, own("mine"));
  ASSERT_TRUE(created) << created.error().message;
  // The copy keeps the stored ID, which is how the update below finds its row.
  DetectionRule changed = *created;
  changed.Name = "renamed";

  struct Write {
    const char* name;
    std::function<bool()> run;
  };
  // The order matters: the update and the delete both work on the rule created above, so the
  // delete has to come last.
  const std::vector<Write> writes = {
      {"create", [&] { return bool(repo->CreateRule(ctx, own("second"))); }},
      {"update", [&] { return bool(repo->UpdateRule(ctx, changed)); }},
      {"seed", [&] { return bool(repo->SeedBuiltinRules(ctx, project, "host-a")); }},
      {"delete", [&] { return bool(repo->DeleteRule(ctx, created->ID, project, "host-a")); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    // This call makes sure an entry exists, whether or not it has to read. Only then is the
    // counter noted, so the next list must be a hit and the one after the write must cost exactly
    // one read.
    ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
    int before = repo->Reads;
    ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
    EXPECT_EQ(repo->Reads, before);
    ASSERT_TRUE(w.run());
    ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
    EXPECT_EQ(repo->Reads, before + 1);
  }

  // A failed write leaves the entry; the operator's list always reads and refreshes it.
  int before = repo->Reads;
  // The loop's last write already removed this rule, so the delete finds no row and fails.
  EXPECT_FALSE(repo->DeleteRule(ctx, created->ID, project, "host-a"));
  ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
  EXPECT_EQ(repo->Reads, before);
  // The uncached list costs the one extra read and stores its result; the ListRules after it is
  // served from that, which makes the total before + 1 and not before + 2.
  ASSERT_TRUE(repo->ListRulesUncached(ctx, project, "host-a"));
  ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
  EXPECT_EQ(repo->Reads, before + 1);
}

TEST_F(DetectionRulesRepoTest, OrderedByPriorityThenAgeAndScopedToTheHost) {
  // Two rules share priority 50 and are created with b-old first, so only age can decide between
  // them. The expected order is 5, 50 (older), 50 (newer), 70.
  for (auto [name, priority] : std::vector<std::pair<std::string, int64_t>>{{"b-old", 50}, {"late", 70}, {"b-new", 50},
                                                                            {"first", 5}})
    ASSERT_TRUE(repo->CreateRule(ctx, own(name, priority)));
  // With priority 1 this rule would head the host-a list if the host were not part of the filter.
  ASSERT_TRUE(repo->CreateRule(ctx, own("elsewhere", 1, "host-b")));
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "b-old", "b-new", "late"}));
  EXPECT_EQ(names("host-b"), (std::vector<std::string>{"elsewhere"}));
}

// Checks both the returned rule and the raw row, since values such as the ID, the creation time
// and the zero hit count are not set by the caller.
TEST_F(DetectionRulesRepoTest, CreateReadsBackWhatTheDatabaseSupplies) {
  DetectionRule r = own("no tags");
  r.Tags.clear();
  r.SeverityOverride = 3;
  r.Conditions.push_back({"comm", "in", RuleValue::List({RuleValue::Text("a"), RuleValue::Text("b")})});
  auto stored = repo->CreateRule(ctx, r);
  ASSERT_TRUE(stored) << stored.error().message;
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(stored->ID.size(), 36u);
  EXPECT_FALSE(stored->BuiltIn);
  EXPECT_EQ(stored->HitCount, 0);
  EXPECT_FALSE(stored->LastHitAt);
  EXPECT_FALSE(IsZero(stored->CreatedAt));
  EXPECT_EQ(stored->SeverityOverride, 3);
  EXPECT_TRUE(stored->Tags.empty());
  EXPECT_EQ(stored->Conditions, r.Conditions);
  // An empty tag list must be stored as an empty array and not as NULL, hence "t|0". The
  // conditions print with "op" before "field" because jsonb orders keys by length first and then
  // by bytes.
  EXPECT_EQ(Psql("SELECT tags IS NOT NULL, cardinality(tags), conditions::text FROM trace_detection_rules WHERE id = '" +
                 stored->ID + "'"),
            R"(t|0|[{"op": "eq", "field": "comm", "value": "bash"}, {"op": "gte", "field": "uid", "value": 1000}, )"
            R"({"op": "in", "field": "comm", "value": ["a", "b"]}])");

  auto got = repo->GetRule(ctx, stored->ID, project, "host-a");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Name, "no tags");
  EXPECT_TRUE(got->Tags.empty());
}

// Uses a valid rule ID with a wrong host and then a wrong project. Read, update and delete must
// all refuse, each with its own message, and the rule must still be there at the end.
TEST_F(DetectionRulesRepoTest, RulesOfAnotherHostOrProjectAreNotFound) {
  auto stored = repo->CreateRule(ctx, own("mine"));
  ASSERT_TRUE(stored);
  std::string other = NewProject(NewUser("Other", "other-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "@x.test"));
  struct Case {
    const char* name;
    std::string project, host;
  };
  for (const auto& c : std::vector<Case>{{"other host", project, "host-b"}, {"other project", other, "host-a"}}) {
    SCOPED_TRACE(c.name);
    auto got = repo->GetRule(ctx, stored->ID, c.project, c.host);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "rule not found");
    // Keeps the ID and changes only the scope, so the update can miss for no other reason than the
    // host or project.
    DetectionRule moved = *stored;
    moved.ProjectID = c.project;
    moved.HostID = c.host;
    auto updated = repo->UpdateRule(ctx, moved);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "update rule: no rows in result set");
    auto deleted = repo->DeleteRule(ctx, stored->ID, c.project, c.host);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "rule not found or is built-in");
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"mine"}));
}

TEST_F(DetectionRulesRepoTest, BuiltInRulesChangeOnlyTheirEnabledFlagAndStay) {
  ASSERT_TRUE(repo->SeedBuiltinRules(ctx, project, "host-a"));
  auto list = repo->ListRulesUncached(ctx, project, "host-a");
  ASSERT_TRUE(list);
  DetectionRule rule = (*list)->front();
  ASSERT_TRUE(rule.BuiltIn);
  // Moves the stored time back an hour so that the later "greater than" check does not depend on
  // how much time passes between two statements.
  SQL("UPDATE trace_detection_rules SET updated_at = updated_at - interval '1 hour' WHERE id = '" + rule.ID + "'");
  auto before = repo->GetRule(ctx, rule.ID, project, "host-a");
  ASSERT_TRUE(before);

  // Changes several fields at once. Only the enabled flag may come through; the update still
  // succeeds and does not report the fields it ignored.
  DetectionRule change = rule;
  change.Name = "hijacked";
  change.Action = "suppress-all";
  change.Conditions.clear();
  change.Priority = 999;
  change.Enabled = false;
  auto updated = repo->UpdateRule(ctx, change);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->Name, rule.Name);
  EXPECT_EQ(updated->Action, rule.Action);
  EXPECT_EQ(updated->Conditions, rule.Conditions);
  EXPECT_EQ(updated->Priority, rule.Priority);
  EXPECT_FALSE(updated->Enabled);
  EXPECT_GT(updated->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(updated->CreatedAt, before->CreatedAt);

  auto deleted = repo->DeleteRule(ctx, rule.ID, project, "host-a");
  ASSERT_FALSE(deleted);
  // The same message serves a missing rule and a built-in one, so the read below is what proves
  // that the row survived.
  EXPECT_EQ(deleted.error().message, "rule not found or is built-in");
  EXPECT_TRUE(repo->GetRule(ctx, rule.ID, project, "host-a"));

  // An operator's own rule changes whole.
  auto mine = repo->CreateRule(ctx, own("mine"));
  ASSERT_TRUE(mine);
  DetectionRule whole = *mine;
  whole.Name = "renamed";
  whole.Action = "suppress";
  whole.Tags = {};
  whole.SeverityOverride = 1;
  auto changed = repo->UpdateRule(ctx, whole);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Name, "renamed");
  EXPECT_EQ(changed->Action, "suppress");
  EXPECT_TRUE(changed->Tags.empty());
  EXPECT_EQ(changed->SeverityOverride, 1);
}

TEST_F(DetectionRulesRepoTest, HitCountsAddUpAndADeletedRuleIsIgnored) {
  auto r = repo->CreateRule(ctx, own("counted"));
  ASSERT_TRUE(r);
  // Fills the cache while the count is still 0, so the check further down can show that increments
  // leave the cached list as it was.
  ASSERT_TRUE(repo->ListRules(ctx, project, "host-a"));
  std::vector<std::thread> threads;
  // Four threads add five hits each, so the row must end at 20. An increment that read the value
  // and wrote it back in separate steps could lose some of them.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) repo->IncrementHitCount(ctx, r->ID);
    });
  for (auto& t : threads) t.join();
  auto got = repo->GetRule(ctx, r->ID, project, "host-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HitCount, 20);
  EXPECT_TRUE(got->LastHitAt);
  EXPECT_EQ((*repo->ListRules(ctx, project, "host-a"))->front().HitCount, 0);  // the cache is not touched

  ASSERT_TRUE(repo->DeleteRule(ctx, r->ID, project, "host-a"));
  // Neither call has a result to check. They show that a deleted rule and a malformed ID do no
  // harm, and the count of 0 shows that the row is not created again.
  repo->IncrementHitCount(ctx, r->ID);
  repo->IncrementHitCount(ctx, "not-a-uuid");
  EXPECT_EQ(Psql("SELECT count(*) FROM trace_detection_rules WHERE id = '" + r->ID + "'"), "0");
}

// Reduces a rule to the fields the golden file describes, leaving out those that differ per row,
// such as the ID and times. A key absent from the rule's JSON object comes out as null here.
nlohmann::json builtinDocument(const DetectionRule& r) {
  auto full = ToJSON(r);
  nlohmann::json j;
  for (const char* key : {"name", "description", "priority", "action", "severity_override", "conditions", "tags"})
    j[key] = full[key];
  return j;
}

TEST_F(DetectionRulesRepoTest, BuiltinRulesMatchTheGoldenFile) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/detection_rules/builtin_rules.json");
  ASSERT_TRUE(in);
  auto golden = nlohmann::json::parse(in);
  auto rules = builtinRules("p", "h");
  // Must be fatal, because the loop uses one index for both lists. Rules are matched by position,
  // so reordering them breaks this test just as a changed value does.
  ASSERT_EQ(rules.size(), golden.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rules[i].Name);
    EXPECT_EQ(builtinDocument(rules[i]), golden[i]);
    EXPECT_TRUE(rules[i].Enabled && rules[i].BuiltIn);
    EXPECT_EQ(rules[i].ProjectID, "p");
    EXPECT_EQ(rules[i].HostID, "h");
  }
}

TEST_F(DetectionRulesRepoTest, SeedingStoresTheThirtyOnceWithNumbersAsNumbers) {
  ASSERT_TRUE(repo->SeedBuiltinRules(ctx, project, "host-a"));
  ASSERT_TRUE(repo->SeedBuiltinRules(ctx, project, "host-a"));  // a repeat stores no second copy
  auto list = repo->ListRulesUncached(ctx, project, "host-a");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)->size(), 30u);
  // The stored list comes back in priority order, which need not be the order of builtinRules, so
  // rules are matched by name.
  std::map<std::string, DetectionRule> byName;
  for (const auto& r : **list) {
    EXPECT_TRUE(r.Enabled && r.BuiltIn) << r.Name;
    byName[r.Name] = r;
  }
  for (const auto& want : builtinRules(project, "host-a")) {
    SCOPED_TRACE(want.Name);
    ASSERT_TRUE(byName.count(want.Name));
    EXPECT_EQ(builtinDocument(byName[want.Name]), builtinDocument(want));
  }
  // Priority order: the three high-signal rules seeded 18 to 20 come last.
  EXPECT_EQ((*list)->back().Priority, 82);

  // Lists the conditions whose value is stored as a JSON number. A value such as 16 stored as the
  // string "16" would be missing from this result.
  EXPECT_EQ(Psql("SELECT c->>'field', c->'value'::text FROM trace_detection_rules r, jsonb_array_elements(r.conditions) c "
                 "WHERE r.project_id = '" + project + "' AND jsonb_typeof(c->'value') = 'number' ORDER BY r.priority"),
            "addr_family|16\naddr_family|33\nflags|50");
  EXPECT_EQ(Psql("SELECT count(*) FROM trace_detection_rules r, jsonb_array_elements(r.conditions) c "
                 "WHERE r.project_id = '" + project + "' AND jsonb_typeof(c->'value') NOT IN ('number', 'string', 'array')"),
            "0");
  EXPECT_EQ(Psql("SELECT count(*) FROM trace_detection_rules r, jsonb_array_elements(r.conditions) c, "
                 "jsonb_array_elements(c->'value') e WHERE r.project_id = '" + project +
                 "' AND jsonb_typeof(c->'value') = 'array' AND jsonb_typeof(e) <> 'string'"),
            "0");
}

TEST(DetectionRulesJSON, ConditionsDecodeLeniencyAndRefusals) {
  struct Case {
    const char* json;
    bool ok;
    size_t count;
  };
  // Both null and an empty array mean no conditions. A lone object, a field that is not a string,
  // an element that is not an object and text that is not JSON are all refused.
  for (const auto& c : std::vector<Case>{{"null", true, 0},
                                          {"[]", true, 0},
                                          {R"([{"field":"uid","op":"eq","value":1e6}])", true, 1},
                                          {R"({"field":"uid"})", false, 0},
                                          {R"([{"field":1,"op":"eq"}])", false, 0},
                                          {R"([3])", false, 0},
                                          {"not json", false, 0}}) {
    SCOPED_TRACE(c.json);
    auto got = DecodeConditions(std::string(c.json));
    EXPECT_EQ(bool(got), c.ok);
    if (got) {
      EXPECT_EQ(got->size(), c.count);
    }
  }
  // JSON has no way to write NaN, so encoding must report failure.
  auto encoded = EncodeConditions({{"a", "eq", RuleValue::Number(std::nan(""))}});
  EXPECT_FALSE(encoded);
  // A whole number is written without a fraction, 16 and not 16.0, while 0.5 keeps its fraction.
  EXPECT_EQ(*EncodeConditions({{"a", "eq", RuleValue::Number(16)}, {"b", "eq", RuleValue::Number(0.5)}}),
            R"([{"field":"a","op":"eq","value":16},{"field":"b","op":"eq","value":0.5}])");
}

}  // namespace
}  // namespace quarn::repository::testing
