/*
 * Runs the host store against a real PostgreSQL database and checks both what its methods return
 * and what they leave in the row. Tests create hosts through the store, then either change them
 * through it or edit the row with plain SQL behind its back. Verified keys are kept in a memory
 * shared by the whole process, so order matters: an SQL edit may go unseen by VerifyKey until that
 * memory is marked stale or a store method drops the entry. One test drives this memory alone,
 * without a database, and the last one runs the sweeper's statements in a database of its own.
 */
#include "repository/host_repo.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "keyauth/host_key.h"
#include "repository/errors.h"
#include "repository/project_repo.h"
#include "repository/repo_fixture.h"
#include "repository/verified_host_keys.h"

namespace quarn::repository::testing {
namespace {

class HostRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    user = NewUser();
    project = NewProject(user);
    hosts = std::make_unique<HostRepo>(pool);
  }

  // A failed Create is reported but does not end the test: the caller goes on with an empty
  // NewHost, whose ID and key match nothing.
  NewHost create(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    auto h = hosts->Create(ctx, user, project, name, labels);
    EXPECT_TRUE(h) << h.error().message;
    return h ? *h : NewHost{};
  }

  // A host row for tests that never present its key: no 64 MiB derivation.
  std::string insert(const std::string& name, const std::string& status, const std::string& lastSeen = "NULL") {
    // The status is quoted but lastSeen is pasted in as an SQL expression, so callers can pass
    // NULL or now() - interval '91 seconds'. The stored hash is just 'x'.
    return SQL("INSERT INTO hosts (user_id, project_id, name, host_key_prefix, host_key_hash, status, last_seen) "
               "VALUES ('" + user + "', '" + project + "', '" + name + "', 'vuvo_none', 'x', '" + status + "', " +
               lastSeen + ") RETURNING id");
  }

  // Moves a host's clock-dependent columns instead of waiting for them.
  void sql(const std::string& set, const std::string& id) { SQL("UPDATE hosts SET " + set + " WHERE id = '" + id + "'"); }

  // Every refusal must carry the same message, whatever its cause, so that the answer does not
  // tell a caller whether a prefix exists or a host was revoked. The ASSERT leaves this helper,
  // not the test that called it.
  void expectRefused(const std::string& key, const std::string& why) {
    auto v = hosts->VerifyKey(ctx, key);
    ASSERT_FALSE(v) << why;
    EXPECT_EQ(v.error().message, "host key invalid or revoked") << why;
  }

  std::string user, project;
  std::unique_ptr<HostRepo> hosts;
};

TEST_F(HostRepoTest, CreateShowsTheKeyOnceAndStoresOnlyItsHash) {
  auto h = create("web-1", {{"env", "prod"}});
  EXPECT_TRUE(keyauth::ValidateFormat(h.Key));
  EXPECT_EQ(h.Record.Name, "web-1");
  EXPECT_EQ(h.Record.Status, "pending");
  // The stored prefix is the fixed "vuvo_" and the first 4 random characters. The other 20
  // characters of the 29 are the part that must not be stored.
  EXPECT_EQ(h.Record.HostKeyPrefix, h.Key.substr(0, 9));
  EXPECT_EQ(h.Record.Labels, (std::map<std::string, std::string>{{"env", "prod"}}));
  EXPECT_EQ(h.Record.ProjectID, project);
  EXPECT_EQ(h.Record.UserID, user);
  EXPECT_FALSE(IsZero(h.Record.CreatedAt));
  // the secret part of the key is nowhere in the row
  EXPECT_EQ(Psql("SELECT count(*) FROM hosts h WHERE h::text LIKE '%" + h.Key.substr(9) + "%'"), "0");
  EXPECT_EQ(Psql("SELECT length(host_key_hash), labels::text FROM hosts WHERE id = '" + h.Record.ID + "'"),
            "97|{\"env\": \"prod\"}");
  // A host created without labels gets an empty JSON object, not NULL.
  auto bare = create("web-2");
  EXPECT_EQ(Psql("SELECT labels::text FROM hosts WHERE id = '" + bare.Record.ID + "'"), "{}");
}

TEST_F(HostRepoTest, ANameIsTakenUntilItsHostIsRevoked) {
  auto first = create("db");
  auto dup = hosts->Create(ctx, user, project, "db");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().message;
  // Names are unique within a project, so another project of the same user may use the name too.
  auto elsewhere = hosts->Create(ctx, user, NewProject(user), "db");
  EXPECT_TRUE(elsewhere);
  ASSERT_TRUE(hosts->Revoke(ctx, first.Record.ID));
  EXPECT_TRUE(hosts->Create(ctx, user, project, "db"));
}

TEST_F(HostRepoTest, VerifyKeyAcceptsOnlyTheHostsOwnKey) {
  auto h = create("app", {{"team", "blue"}});
  auto ok = hosts->VerifyKey(ctx, h.Key);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->ID, h.Record.ID);
  EXPECT_EQ(ok->ProjectID, project);
  EXPECT_EQ(ok->Labels.at("team"), "blue");
  EXPECT_EQ(ok->Status, "pending");
  // Columns that are NULL in the row come back as an empty text or an unset optional.
  EXPECT_TRUE(ok->HostOS.empty() && !ok->RevokedAt);

  // Keeps the prefix, so the look-up finds the row and the refusal has to come from the hash. The
  // filler letter differs from the real key's tenth character, so the made key can never equal the
  // real one: a key with 'a' there gets twenty 'b'.
  std::string other = h.Key.substr(0, 9) + std::string(20, h.Key[9] == 'a' ? 'b' : 'a');
  struct Case {
    std::string key, why;
  } cases[] = {
      {other, "same prefix, other key"},
      {h.Key.substr(0, 28), "28 characters"},
      {h.Key + "a", "30 characters"},
      {"VUVO_" + h.Key.substr(5), "upper-case prefix"},
      {"vuvo_zzzzzzzzzzzzzzzzzzzzzzzz", "unknown prefix"},
      {"not a key", "no key at all"},
      {"", "empty"},
  };
  for (const auto& c : cases) expectRefused(c.key, c.why);
}

TEST_F(HostRepoTest, TheOldKeyWorksForTheGraceTimeAfterARotation) {
  auto h = create("rotating");
  // A new host is already pending, so it is set online first; otherwise the check below could not
  // show that the rotation puts it back to pending.
  sql("status = 'online'", h.Record.ID);
  auto fresh = hosts->RotateKey(ctx, h.Record.ID);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(*fresh, h.Key);
  // The grace time is 600 seconds. This query runs a moment after the rotation, so slightly less
  // is left, and the second on either side allows for that.
  EXPECT_EQ(SQL("SELECT status, prev_host_key_prefix = '" + h.Key.substr(0, 9) +
                 "', prev_host_key_expires_at BETWEEN now() + interval '599 s' AND now() + interval '601 s' "
                 "FROM hosts WHERE id = '" + h.Record.ID + "'"),
            "pending|t|t");
  EXPECT_TRUE(hosts->VerifyKey(ctx, *fresh));
  EXPECT_TRUE(hosts->VerifyKey(ctx, h.Key));

  // Past the grace time the old key fails even before the sweeper clears it, also when it was
  // accepted a moment before: its memory ends with the grace. (The grace is cut short here, by
  // hand, so the memory is told to look at the row again.)
  sql("prev_host_key_expires_at = now() + interval '1 second'", h.Record.ID);
  VerifiedHostKeys::Shared().MarkStale();
  EXPECT_TRUE(hosts->VerifyKey(ctx, h.Key));
  // Outlasts the one second of grace by 100 ms. The key was accepted just before the sleep, so
  // this also shows that the remembered entry did not outlive the grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expectRefused(h.Key, "expired previous key");
  EXPECT_TRUE(hosts->VerifyKey(ctx, *fresh));
}

TEST_F(HostRepoTest, ARevokedHostIsRefusedAtOnceEvenWithinTheGraceTime) {
  auto h = create("gone");
  auto fresh = hosts->RotateKey(ctx, h.Record.ID);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(hosts->VerifyKey(ctx, *fresh));  // both keys verified a moment ago
  ASSERT_TRUE(hosts->VerifyKey(ctx, h.Key));
  ASSERT_TRUE(hosts->Revoke(ctx, h.Record.ID));
  expectRefused(*fresh, "revoked, new key");
  expectRefused(h.Key, "revoked, old key in grace");
  EXPECT_EQ(Psql("SELECT status, revoked_at IS NOT NULL FROM hosts WHERE id = '" + h.Record.ID + "'"), "revoked|t");

  // Rotating a revoked or unknown host makes no key that could never work.
  auto revoked = hosts->RotateKey(ctx, h.Record.ID);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(IsNoRows(revoked.error()));
  auto missing = hosts->RotateKey(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  // The prefix is still that of the rotation before the revocation, so the refused one wrote
  // nothing to the row.
  EXPECT_EQ(SQL("SELECT host_key_prefix FROM hosts WHERE id = '" + h.Record.ID + "'"), fresh->substr(0, 9));
}

// The 9-character prefix carries 20 random bits, so hosts do come to share one.
TEST_F(HostRepoTest, TwoHostsOnOnePrefixBothSignIn) {
  auto a = create("a");
  auto b = create("b");
  // Both keys have the regular 29 characters and differ only after the ninth, so a look-up by
  // prefix finds two rows and the hashes must tell them apart.
  const std::string keyA = "vuvo_qqqq" + std::string(20, 'a');
  const std::string keyB = "vuvo_qqqq" + std::string(20, 'b');
  for (auto [host, key] : {std::pair{a.Record.ID, keyA}, std::pair{b.Record.ID, keyB}}) {
    auto hash = keyauth::Hash(key);
    ASSERT_TRUE(hash);
    // Create picks its prefix at random, so the shared one is written by hand, together with a
    // real hash that VerifyKey can check.
    sql("host_key_prefix = 'vuvo_qqqq', host_key_hash = '" + *hash + "'", host);
  }
  auto va = hosts->VerifyKey(ctx, keyA);
  auto vb = hosts->VerifyKey(ctx, keyB);
  ASSERT_TRUE(va) << va.error().message;
  ASSERT_TRUE(vb) << vb.error().message;
  EXPECT_EQ(va->ID, a.Record.ID);
  EXPECT_EQ(vb->ID, b.Record.ID);

  // and a rotated host's old key on a shared prefix too
  auto rotated = hosts->RotateKey(ctx, a.Record.ID);
  // The old key's prefix now sits in the previous-key column of host a, while host b has the same
  // prefix as its current one. A mismatch with b must not end the search.
  ASSERT_TRUE(rotated);
  auto old = hosts->VerifyKey(ctx, keyA);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ID, a.Record.ID);
}

// A key verified once is accepted from memory: a change of the stored hash behind the store's
// back goes unseen while the memory is fresh. Every change made through the stores ends it.
TEST_F(HostRepoTest, AVerifiedKeyIsRememberedUntilItsHostChanges) {
  // Replaces the stored hash by one the key does not match, without going through the store. A key
  // accepted after this can only have been accepted from memory.
  auto junkHash = [&](const std::string& id) { sql("host_key_hash = '$argon2id$v=19$m=65536,t=2,p=2$AAAA$AAAA'", id); };
  struct Case {
    std::string why;
    std::function<void(const NewHost&)> change;
  } cases[] = {
      {"revoked", [&](const NewHost& h) { ASSERT_TRUE(hosts->Revoke(ctx, h.Record.ID)); }},
      {"deleted", [&](const NewHost& h) { ASSERT_TRUE(hosts->Delete(ctx, h.Record.ID)); }},
      {"rotated", [&](const NewHost& h) {
         ASSERT_TRUE(hosts->RotateKey(ctx, h.Record.ID));
         // The right-hand side is the hash of the new key, so the old key does not match the
         // previous-key slot either, and a remembered entry would be the one way left for it to
         // pass.
         sql("prev_host_key_hash = host_key_hash", h.Record.ID);  // the old key's hash is junk as well
       }},
      {"project deleted", [&](const NewHost& h) {
         ProjectRepo projects(pool);
         ASSERT_TRUE(projects.DeleteByID(ctx, h.Record.ProjectID));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a project of its own, since the last one deletes it. The member is replaced
    // because create() reads it.
    project = NewProject(user);
    // The distance from the start of the array is the case's index, so the names run from
    // remembered-0 to remembered-3.
    auto h = create("remembered-" + std::to_string(&c - cases));
    ASSERT_TRUE(hosts->VerifyKey(ctx, h.Key));
    junkHash(h.Record.ID);
    auto again = hosts->VerifyKey(ctx, h.Key);
    ASSERT_TRUE(again) << "from memory";
    EXPECT_EQ(again->ID, h.Record.ID);
    // An ASSERT inside the change leaves only its lambda; the refusal check below runs all the
    // same.
    c.change(h);
    expectRefused(h.Key, c.why);
  }
}

// Past its fresh time a remembered key costs the row's look-up: accepted while the row holds the
// hash it matched, derived again (and refused here) once the row holds another.
TEST_F(HostRepoTest, AStaleMemoryIsCheckedAgainstTheRow) {
  // The same instance the store consults, so marking it stale here affects the VerifyKey calls
  // that follow.
  auto& memory = VerifiedHostKeys::Shared();
  auto h = create("stale");
  ASSERT_TRUE(hosts->VerifyKey(ctx, h.Key));
  memory.MarkStale();
  ASSERT_TRUE(hosts->VerifyKey(ctx, h.Key));
  sql("status = 'revoked'", h.Record.ID);
  memory.MarkStale();
  expectRefused(h.Key, "revoked behind the store's back");
  // The status goes back to online so that the hash alone can cause the refusal. It is a
  // well-formed hash, but of another key.
  sql("status = 'online', host_key_hash = '" + *keyauth::Hash("vuvo_" + std::string(24, 'q')) + "'", h.Record.ID);
  expectRefused(h.Key, "another hash behind the store's back");
}

// A refused key is not remembered: once the row holds its hash it is accepted.
TEST_F(HostRepoTest, ARefusalIsNotRemembered) {
  auto h = create("later");
  // Shares the host's prefix but differs in its tenth character, so the first attempt finds the
  // row and fails on the hash.
  const std::string key = h.Key.substr(0, 9) + std::string(20, h.Key[9] == 'a' ? 'b' : 'a');
  expectRefused(key, "not yet its key");
  // Plain SQL tells the memory nothing. Had the refusal been stored, it would still be the answer
  // to the next call.
  sql("host_key_hash = '" + *keyauth::Hash(key) + "'", h.Record.ID);
  EXPECT_TRUE(hosts->VerifyKey(ctx, key));
}

TEST(VerifiedHostKeys, BoundedAndBlindToChecksOlderThanADrop) {
  // Room for two entries, so the third Store has to push one out.
  VerifiedHostKeys keys(2, std::chrono::minutes(1));
  auto host = [](const std::string& id) {
    Host h;
    h.ID = id;
    h.ProjectID = "p-" + id;
    return h;
  };
  // Passed as the time limit of entries that have no grace time to respect.
  auto forever = VerifiedHostKeys::clock::duration::max();
  auto a = keyauth::TagKey("vuvo_a"), b = keyauth::TagKey("vuvo_b"), c = keyauth::TagKey("vuvo_c");
  // The last argument is the generation at which the caller read its row. Here it is read right at
  // the call, so no drop can lie in between and the entry is kept.
  keys.Store(a, host("1"), "ha", false, forever, keys.Generation());
  keys.Store(b, host("2"), "hb", false, forever, keys.Generation());
  ASSERT_TRUE(keys.Find(a));  // b is now the one used longest ago
  keys.Store(c, host("3"), "hc", false, forever, keys.Generation());
  EXPECT_EQ(keys.Size(), 2u);
  EXPECT_TRUE(keys.Find(a));
  EXPECT_FALSE(keys.Find(b));
  EXPECT_EQ(keys.Find(c)->matchedHash, "hc");

  // a check that read its row before a drop keeps nothing
  auto before = keys.Generation();
  keys.DropProject("p-1");
  EXPECT_FALSE(keys.Find(a));
  // Plays out a race: a check reads the row, the project is deleted, then the check tries to store
  // its result. Accepting it would bring back a key that the drop had just ended.
  keys.Store(a, host("1"), "ha", false, forever, before);
  EXPECT_FALSE(keys.Find(a));
  keys.Store(a, host("1"), "ha", true, std::chrono::seconds(5), keys.Generation());
  auto prev = keys.Find(a);
  ASSERT_TRUE(prev);
  // The five seconds of grace are shorter than the memory's own minute and must win. The clock is
  // read again after the Store, so the bound holds however long the calls took.
  EXPECT_LE(prev->freshUntil, VerifiedHostKeys::clock::now() + std::chrono::seconds(5));
  // The entry of host 3 was stored with false, as a current key, so dropping previous keys leaves
  // it alone. The one of host 1 was stored again with true and goes.
  keys.DropPrevious("3");
  EXPECT_TRUE(keys.Find(c));
  keys.DropPrevious("1");
  EXPECT_FALSE(keys.Find(a));
  EXPECT_NE(keyauth::TagKey("vuvo_a"), keyauth::TagKey("vuvo_b"));
  EXPECT_EQ(keyauth::TagKey("vuvo_a"), a);
}

TEST_F(HostRepoTest, HeartbeatsBringHostsOnlineButNotRevokedOnes) {
  struct Case {
    std::string from, want;
  } cases[] = {{"pending", "online"}, {"offline", "online"}, {"online", "online"}, {"revoked", "revoked"}};
  for (const auto& c : cases) {
    std::string id = insert("hb-" + c.from, c.from);
    // The call succeeds for a revoked host as well, and last_seen moves there too; only the status
    // is kept from changing.
    ASSERT_TRUE(hosts->TouchHeartbeat(ctx, id));
    EXPECT_EQ(SQL("SELECT status, last_seen > now() - interval '1 minute' FROM hosts WHERE id = '" + id + "'"),
              c.want + "|t")
        << c.from;
  }
  // An ID that matches no row is not an error for a heartbeat.
  EXPECT_TRUE(hosts->TouchHeartbeat(ctx, "00000000-0000-0000-0000-000000000000"));

  std::string seenID = insert("seen", "pending");
  auto never = hosts->GetLastSeenByID(ctx, seenID);
  ASSERT_TRUE(never);
  // There are two levels here: the outer result says whether the host exists, the inner optional
  // whether it was ever seen. An unknown host gives a no-rows error instead of an empty value.
  EXPECT_FALSE(never->has_value());
  ASSERT_TRUE(hosts->TouchHeartbeat(ctx, seenID));
  auto seen = hosts->GetLastSeenByID(ctx, seenID);
  ASSERT_TRUE(seen && seen->has_value());
  auto missing = hosts->GetLastSeenByID(ctx, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
}

TEST_F(HostRepoTest, HostFactsAreStoredWithEmptyValuesAsNull) {
  auto h = create("facts");
  AgentHostInfoRow info;
  info.Raw = R"({"os":"debian","cpus":8})";
  info.OS = "debian";
  info.OSVersion = "12";
  info.Kernel = "6.1.0";
  info.Arch = "x86_64";
  info.CPUCount = 8;
  // 16 GiB is 17179869184 bytes, which does not fit in 32 bits, hence the LL on the literal and a
  // 64-bit value all the way through.
  info.MemoryTotal = 16LL << 30;
  info.VirtType = "kvm";
  info.BootUnix = 1797465001;
  ASSERT_TRUE(hosts->UpdateHostInfo(ctx, h.Record.ID, info));
  auto got = hosts->GetByID(ctx, project, h.Record.ID);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->HostOS, "debian");
  EXPECT_EQ(got->HostCPUs, 8);
  EXPECT_EQ(got->HostMemory, 16LL << 30);
  EXPECT_EQ(got->HostBoot, TimePoint(std::chrono::seconds(1797465001)));
  // Storing the facts also counts as a sign of life: the pending host goes online and last_seen is
  // set.
  EXPECT_EQ(got->Status, "online");
  EXPECT_TRUE(got->LastSeen.has_value());

  // The fields left out keep their empty or zero defaults. The update replaces all the facts, so
  // values from the first report become NULL instead of staying behind.
  AgentHostInfoRow sparse;
  sparse.Raw = "{}";
  sparse.Kernel = "6.2";
  ASSERT_TRUE(hosts->UpdateHostInfo(ctx, h.Record.ID, sparse));
  EXPECT_EQ(Psql("SELECT host_os IS NULL, host_cpu_count IS NULL, host_memory IS NULL, host_boot_time IS NULL, "
                 "host_kernel FROM hosts WHERE id = '" + h.Record.ID + "'"),
            "t|t|t|t|6.2");
  got = hosts->GetByID(ctx, project, h.Record.ID);
  ASSERT_TRUE(got);
  // On the way back NULL turns into an empty text or 0, while the boot time is an optional and
  // stays unset.
  EXPECT_EQ(got->HostOS, "");
  EXPECT_EQ(got->HostCPUs, 0);
  EXPECT_FALSE(got->HostBoot.has_value());

  sparse.Raw = "not json";
  auto bad = hosts->UpdateHostInfo(ctx, h.Record.ID, sparse);
  ASSERT_FALSE(bad);
  // 22P02 is PostgreSQL's code for invalid text input: the database itself rejects the raw report
  // because it is not JSON.
  EXPECT_EQ(SQLState(bad.error()), "22P02");
}

TEST_F(HostRepoTest, Readers) {
  auto older = create("older", {{"a", "1"}});
  auto newer = create("newer");
  // The two rows are created moments apart, so one is moved back an hour to make the newest-first
  // order certain.
  sql("created_at = created_at - interval '1 hour'", older.Record.ID);
  sql("labels = '{\"n\": 1}'", newer.Record.ID);  // not texts: left empty
  auto list = hosts->ListByProject(ctx, project);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "newer");
  EXPECT_TRUE((*list)[0].Labels.empty());
  EXPECT_EQ((*list)[1].Labels.at("a"), "1");
  auto none = hosts->ListByProject(ctx, NewProject(user));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The ID exists, but under another project, and must look the same as one that does not exist.
  auto wrongProject = hosts->GetByID(ctx, NewProject(user), older.Record.ID);
  ASSERT_FALSE(wrongProject);
  EXPECT_TRUE(IsNoRows(wrongProject.error()));

  auto byName = hosts->GetByName(ctx, project, "older");
  ASSERT_TRUE(byName && byName->has_value());
  EXPECT_EQ((*byName)->ID, older.Record.ID);
  ASSERT_TRUE(hosts->Revoke(ctx, older.Record.ID));
  // A miss by name is a successful, empty result, unlike GetByID, which reports no rows. A revoked
  // host counts as a miss, since its name is free again.
  byName = hosts->GetByName(ctx, project, "older");
  ASSERT_TRUE(byName);
  EXPECT_FALSE(byName->has_value());
  auto count = hosts->CountByProject(ctx, project);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);

  // An empty argument is answered without asking the database: a closed pool shows it.
  auto closed = Pool::Open(ctx, PoolOptions{db_->DSN(), 1});
  ASSERT_TRUE(closed);
  (*closed)->Close();
  HostRepo offline(*closed);
  for (auto [p, n] : {std::pair{project, std::string()}, std::pair{std::string(), std::string("newer")}}) {
    auto r = offline.GetByName(ctx, p, n);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }
  ASSERT_TRUE(hosts->Delete(ctx, newer.Record.ID));
  // Deleting a host that is already gone succeeds, so a repeated request does no harm. The row
  // still counted below is the revoked host, which stays in the table.
  EXPECT_TRUE(hosts->Delete(ctx, newer.Record.ID));
  EXPECT_EQ(SQL("SELECT count(*) FROM hosts WHERE project_id = '" + project + "'"), "1");
}

// The sweeper's two statements act on every host, so this suite has a database of its own.
TEST_F(HostRepoTest, SweeperStatements) {
  Fresh("hosts_sweep");
  if (IsSkipped() || HasFatalFailure()) return;
  // The store, user and project made in SetUp belong to the shared database, so all three are made
  // again for the new one.
  hosts = std::make_unique<HostRepo>(pool);
  user = NewUser();
  project = NewProject(user);
  // The limit is 90 seconds: 91 is just past it and 30 well inside. An online host that was never
  // seen counts as stale, and no status but online is touched, however old last_seen is.
  struct Case {
    std::string status, lastSeen, want;
  } cases[] = {
      {"online", "now() - interval '91 seconds'", "offline"},
      {"online", "NULL", "offline"},
      {"online", "now() - interval '30 seconds'", "online"},
      {"pending", "now() - interval '1 day'", "pending"},
      {"revoked", "now() - interval '1 day'", "revoked"},
      {"offline", "now() - interval '1 day'", "offline"},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(insert("sweep-" + std::to_string(i), cases[i].status, cases[i].lastSeen));
  }
  auto marked = hosts->MarkOfflineStale(ctx);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(SQL("SELECT status FROM hosts WHERE id = '" + ids[i] + "'"), cases[i].want) << i;
  }

  // Both hosts get a previous key with grace left; then the first one's end is moved into the
  // past, so exactly one of the two is due.
  for (const auto& id : {ids[0], ids[1]}) {
    sql("prev_host_key_prefix = 'vuvo_prev', prev_host_key_hash = 'y', "
        "prev_host_key_expires_at = now() + interval '600 seconds'", id);
  }
  sql("prev_host_key_expires_at = now() - interval '1 second'", ids[0]);
  auto purged = hosts->PurgeExpiredPrevKeys(ctx);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(SQL("SELECT count(*) FROM hosts WHERE prev_host_key_hash IS NOT NULL"), "1");
  // The purge has to clear all three previous-key columns together, not just the hash.
  EXPECT_EQ(SQL("SELECT prev_host_key_prefix IS NULL AND prev_host_key_expires_at IS NULL FROM hosts WHERE id = '" +
                 ids[0] + "'"),
            "t");
}

}  // namespace
}  // namespace quarn::repository::testing
