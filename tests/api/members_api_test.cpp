// Administrators' user management, the user search, project members with the last owner kept
// under concurrent changes, and the audit list.
#include <thread>

#include "api/accounts_fixture.h"

namespace quarn::api::testing {
namespace {

using nlohmann::json;

using Users = AccountsAPI;

// Drives the user, membership and audit endpoints through call(), with repo and db as direct ways
// to prepare rows and to read back what a request left behind. Users, Members and Audit are
// aliases of one fixture, so the suites differ only in name. The two request tables are scripts
// rather than independent cases: each request meets the state left by the ones before it, so their
// order matters. The race test instead sends two conflicting requests from two threads and judges
// the rows that remain.
TEST_F(Users, AdministrationTable) {
  auto admin = account("admin", "admin");
  auto other = account("other", "admin");
  std::string mixed = address("Mixed.Case");
  // The create request sends the mixed spelling and must answer with this form; the duplicate
  // request then sends this form and must collide with it.
  std::string lower = email::NormalizeEmail(mixed);
  struct Case {
    std::string what, method, path;
    json body;
    int status;
    std::string error;  // empty: success
  };
  // The refused creates leave the address free for the 201, and that user then causes the 409. The
  // other admin is demoted, has the password reset and is deleted last, so a new row that needs
  // this account belongs before the deletion. The 73-byte password is one byte more than bcrypt
  // reads; it gets past the field checks and fails only at hashing, hence 500 and not 400.
  const std::vector<Case> cases = {
      {"limit 101", "GET", "/api/admin/users?limit=101", nullptr, 400, "limit: must be <= 100"},
      {"offset -1", "GET", "/api/admin/users?offset=-1", nullptr, 400, "offset: must be >= 0"},
      {"role root", "POST", "/api/admin/users",
       {{"email", mixed}, {"name", "M"}, {"password", "password-1"}, {"role", "root"}}, 400,
       "role: must be one of: admin user"},
      {"bad address", "POST", "/api/admin/users",
       {{"email", "nope"}, {"name", "M"}, {"password", "password-1"}, {"role", "user"}}, 400,
       "email: must be a valid email"},
      {"73-byte password", "POST", "/api/admin/users",
       {{"email", mixed}, {"name", "M"}, {"password", std::string(73, 'x')}, {"role", "user"}}, 500,
       "failed to hash password"},
      {"created in lower case", "POST", "/api/admin/users",
       {{"email", mixed}, {"name", "M"}, {"password", "password-1"}, {"role", "user"}}, 201, ""},
      {"same address in other case", "POST", "/api/admin/users",
       {{"email", lower}, {"name", "M"}, {"password", "password-1"}, {"role", "user"}}, 409, "email already registered"},
      {"own role to user", "PUT", "/api/admin/users/" + admin.id, {{"role", "user"}}, 400,
       "cannot remove your own admin role"},
      {"own name only", "PUT", "/api/admin/users/" + admin.id, {{"name", "Renamed"}}, 200, ""},
      {"another admin's role", "PUT", "/api/admin/users/" + other.id, {{"role", "user"}}, 200, ""},
      {"bad role", "PUT", "/api/admin/users/" + other.id, {{"role", "root"}}, 400, "role: must be one of: admin user"},
      {"unknown user", "PUT", "/api/admin/users/00000000-0000-0000-0000-000000000000", {{"name", "x"}}, 404,
       "user not found"},
      {"get unknown", "GET", "/api/admin/users/00000000-0000-0000-0000-000000000000", nullptr, 404, "user not found"},
      {"delete yourself", "DELETE", "/api/admin/users/" + admin.id, nullptr, 400, "cannot delete yourself"},
      {"short reset", "POST", "/api/admin/users/" + other.id + "/reset-password", {{"password", "short"}}, 400,
       "password: must be at least 8 character(s)"},
      {"reset", "POST", "/api/admin/users/" + other.id + "/reset-password", {{"password", "password-2"}}, 200, ""},
      {"delete another", "DELETE", "/api/admin/users/" + other.id, nullptr, 200, ""},
  };
  for (const auto& c : cases) {
    // A null body is sent as an empty string; dumping it would send the word null as the body.
    auto r = call(c.method, c.path, c.body.is_null() ? "" : c.body.dump(), admin.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // The extra checks find their row by its description, so rewording a description would skip
    // them without any failure.
    if (c.what == "created in lower case") {
      EXPECT_EQ(r.doc()["email"], lower);
      EXPECT_EQ(r.doc()["role"], "user");
      EXPECT_TRUE(r.doc().contains("created_at"));
    }
    if (c.what == "own name only") {
      EXPECT_EQ(r.doc()["name"], "Renamed");
    }
    if (c.what == "another admin's role") {
      EXPECT_EQ(r.doc()["role"], "user");
    }
  }
  // Confirms the 200 of the deletion in the table itself, past the API.
  EXPECT_EQ(db->Psql("SELECT count(*) FROM users WHERE id = '" + other.id + "'"), "0");

  // A limit of 0 is accepted, unlike 101 in the table above, and gives at most 20 users. The total
  // counts the whole table and not the page.
  auto page = call("GET", "/api/admin/users?limit=0", "", admin.token);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.doc()["total"].get<int64_t>(), std::stoll(db->Psql("SELECT count(*) FROM users")));
  EXPECT_LE(page.doc()["users"].size(), 20u);
  // A limit that is no number does not stop the list either, and an offset past the last user
  // gives an empty array rather than null.
  EXPECT_EQ(call("GET", "/api/admin/users?limit=abc&offset=100000", "", admin.token).doc()["users"], json::array());
  auto plain = account("plain");
  EXPECT_EQ(call("GET", "/api/admin/users", "", plain.token).status, 403);
}

// The search finds people to add to a project: a few typed characters, matched as typed, among
// the people the caller already works with (everyone for an administrator).
TEST_F(Users, Search) {
  auto u = account("searcher");
  auto admin = account("searchadmin", "admin");
  std::string p = project(u);
  // Twenty-two matches are two more than the search returns, so the count of 20 below shows the
  // cap and not the end of the data.
  for (int i = 0; i < 22; i++) {
    auto m = account("zzsearch");
    ASSERT_TRUE(repo->ProjectMember.Add(ctx, p, m.id, "viewer"));
  }
  auto stranger = account("zzsearchalone");
  // The text goes into the URL as it stands, so callers encode it themselves: a percent sign is
  // written %25.
  auto search = [&](const std::string& text, const Account& who) {
    return call("GET", "/api/users/search?email=" + text, "", who.token);
  };
  // Two characters are too few. The same letters typed further find people, yet this is answered
  // with an empty list and not an error.
  EXPECT_EQ(search("zz", u).body, R"({"users":[]})");
  auto r = search("zzsearch", u);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.doc()["users"].size(), 20u);
  EXPECT_EQ(r.doc()["users"][0].size(), 3u) << "id, email and name only";
  EXPECT_EQ(r.body.find(stranger.email), std::string::npos) << "shares no project with the searcher";
  // wildcards are characters: nothing holds "%%%"
  for (const char* text : {"%25%25%25", "___", "%25_%25"}) EXPECT_EQ(search(text, u).body, R"({"users":[]})") << text;
  // An administrator is not held to shared projects, so a percent sign taken as a wildcard would
  // match a great many addresses here; the empty list must come from the text alone.
  EXPECT_EQ(search("%25%25%25", admin).body, R"({"users":[]})");
  // the administrator finds everyone, the lone account included
  EXPECT_NE(search("zzsearchalone", admin).body.find(stranger.email), std::string::npos);
  // The administrator's search has just found this account by the same text, so neither the
  // spelling nor the cap of 20 can explain the empty answer.
  EXPECT_EQ(search("zzsearchalone", u).body, R"({"users":[]})");
  // someone in no project finds nobody but an empty list
  EXPECT_EQ(search("zzsearch", stranger).body, R"({"users":[]})");
}

using Members = AccountsAPI;

TEST_F(Members, AddListUpdateRemove) {
  auto owner = account("owner");
  auto other = account("other");
  std::string p = project(owner);
  std::string members = "/api/projects/" + p + "/members";
  struct Case {
    std::string what, method, path;
    std::string body;
    int status;
    std::string error;
  };
  // The second add asks for owner but leaves other a member, so owner is still the only one when
  // the demotion and the removal are refused. Promoting other is what makes the last removal
  // possible. That removal has to stay at the end, because every request in the table is sent with
  // owner's token.
  const std::vector<Case> cases = {
      {"capital role", "POST", members, json{{"user_id", other.id}, {"role", "Owner"}}.dump(), 400,
       "role must be 'viewer', 'member', or 'owner'"},
      {"no user", "POST", members, json{{"role", "member"}}.dump(), 400, "user_id is required"},
      {"bad body", "POST", members, "[", 400, "invalid body"},
      {"unknown user", "POST", members, json{{"user_id", "00000000-0000-0000-0000-000000000000"}, {"role", "member"}}.dump(),
       500, "failed to add member"},
      {"add", "POST", members, json{{"user_id", other.id}, {"role", "member"}}.dump(), 201, ""},
      {"add again keeps the role", "POST", members, json{{"user_id", other.id}, {"role", "owner"}}.dump(), 201, ""},
      {"demote the only owner", "PUT", members + "/" + owner.id, json{{"role", "member"}}.dump(), 400,
       "cannot demote the last owner"},
      {"remove the only owner", "DELETE", members + "/" + owner.id, "", 400, "cannot remove the last owner"},
      {"owner stays owner", "PUT", members + "/" + owner.id, json{{"role", "owner"}}.dump(), 200, ""},
      {"promote", "PUT", members + "/" + other.id, json{{"role", "owner"}}.dump(), 200, ""},
      {"now the first owner may leave", "DELETE", members + "/" + owner.id, "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, owner.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    if (c.what == "add again keeps the role") {
      // The 201 alone would not tell whether the repeated add changed anything, so the role is
      // read from the repository.
      EXPECT_EQ(repo->ProjectMember.GetRole(ctx, p, other.id), "member");
    }
  }
  // Read with other's token, since owner has just left the project. The one entry left shows both
  // the removal and the earlier promotion.
  auto r = call("GET", members, "", other.token);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.doc()["members"].size(), 1u);
  auto m = r.doc()["members"][0];
  EXPECT_EQ(m["user_id"], other.id);
  EXPECT_EQ(m["user_email"], other.email);
  EXPECT_EQ(m["role"], "owner");
  EXPECT_EQ(m["project_id"], p);
}

// Two owners changing each other at the same moment: every round leaves exactly one owner.
TEST_F(Members, OwnersChangingEachOtherAtOnceLeaveOne) {
  // Demotion and removal can each take away the last owner, so both are raced. New accounts and a
  // new project in every round give the threads several chances to overlap from the same start.
  for (const std::string method : {"PUT", "DELETE"}) {
    for (int round = 0; round < 4; round++) {
      auto a = account("a"), b = account("b");
      std::string p = project(a);
      // With two owners in place, either request would be allowed on its own; only the pair
      // together is a conflict.
      ASSERT_TRUE(repo->ProjectMember.Add(ctx, p, b.id, "owner"));
      std::string base = "/api/projects/" + p + "/members/";
      std::string body = method == "PUT" ? json{{"role", "member"}}.dump() : "";
      // Each thread writes its own reply, and both are read only after the joins, so they need no
      // lock.
      Reply ra, rb;
      // The targets are crossed: a acts on b while b acts on a. If the owner count were checked
      // apart from the change, both requests could see two owners and leave none.
      std::thread ta([&] { ra = call(method, base + b.id, body, a.token); });
      std::thread tb([&] { rb = call(method, base + a.id, body, b.token); });
      ta.join();
      tb.join();
      EXPECT_EQ(db->Psql("SELECT count(*) FROM project_members WHERE project_id = '" + p + "' AND role = 'owner'"), "1")
          << method << " round " << round << ": " << ra.body << " / " << rb.body;
      // One of the two may also be refused by the role check, once it is no owner any more.
      EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
    }
  }
}

using Audit = AccountsAPI;

TEST_F(Audit, PrefixesAndPages) {
  auto owner = account("auditor");
  std::string p = project(owner);
  std::string log = "/api/projects/" + p + "/audit-log";
  auto r = call("GET", log, "", owner.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty log has null for its events, not an empty array. The total of 0 also shows that the
  // fixture's project() leaves no audit event that the counts below would have to include.
  EXPECT_EQ(r.doc(), (json{{"events", nullptr}, {"total", 0}, {"page", 1}, {"per_page", 20}}));

  // Three of these four match the filter used below; app.created is the one that must stay out.
  // The target id is left unset so that its absence from the answer can be checked.
  for (const char* action : {"project.created", "project.updated", "firewall.rule_added", "app.created"}) {
    repository::AuditEvent e;
    e.ProjectID = p;
    e.ActorUserID = owner.id;
    e.Action = action;
    e.TargetType = "thing";
    e.MetadataJSON = R"({"k":1})";
    ASSERT_TRUE(repo->Audit.Log(ctx, e));
  }
  // Together with the four above this makes 4 + 25 = 29 events, enough for one page of 20 and a
  // second of 9.
  for (int i = 0; i < 25; i++) {
    repository::AuditEvent e;
    e.ProjectID = p;
    e.Action = "bulk.event";
    e.TargetType = "thing";
    ASSERT_TRUE(repo->Audit.Log(ctx, e));
  }
  // The filter is a comma-separated list of prefixes. The encoded blank before firewall has to be
  // dropped: kept as part of the prefix it would match nothing, and the total would be 2.
  r = call("GET", log + "?action=project.,%20firewall", "", owner.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["total"], 3);
  // The loop refers into this document, so it gets a name that outlives the loop.
  auto matched = r.doc();
  for (const auto& e : matched["events"]) {
    // Searching backwards from position 0 is a prefix test: a result of 0 would mean that the
    // action starts with app.
    EXPECT_NE(e["action"].get<std::string>().rfind("app", 0), 0u);
    EXPECT_EQ(e["actor_email"], owner.email);
    EXPECT_EQ(e["metadata"], (json{{"k", 1}}));
    EXPECT_FALSE(e.contains("target_id")) << "empty optional keys are left out";
  }
  // Paging values out of range fall back to the defaults instead of failing: page 0 becomes 1, and
  // 500 a page becomes 20 rather than the largest size allowed.
  r = call("GET", log + "?page=0&per_page=500", "", owner.token);
  EXPECT_EQ(r.doc()["page"], 1);
  EXPECT_EQ(r.doc()["per_page"], 20);
  EXPECT_EQ(r.doc()["events"].size(), 20u);
  EXPECT_EQ(r.doc()["total"], 29);
  r = call("GET", log + "?page=2&per_page=20", "", owner.token);
  EXPECT_EQ(r.doc()["events"].size(), 9u);
  // At 20 a page this is about 2 * 10^18 events in, far past the end though still within 64 bits.
  // It is answered like the empty log, with 200 and null.
  r = call("GET", log + "?page=99999999999999999", "", owner.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.doc()["events"].is_null());
}

}  // namespace
}  // namespace quarn::api::testing
