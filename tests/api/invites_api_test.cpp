// Invitations over HTTP: both kinds, their mail, registration and acceptance, and the one
// account that a raced account invitation makes.
#include <thread>

#include "api/accounts_fixture.h"
#include "api/handlers/invites.h"

namespace quarn::api::testing {
namespace {

using nlohmann::json;

TEST(InviteEmail, LinkEscapedThreeTimesAndExpiryInUTC) {
  // The link contains the five characters that HTML escaping has to replace: the ampersand, the
  // double quote, the less-than and greater-than signs, and the apostrophe.
  std::string link = "https://x.test/register?token=a&b=\"c\"<'d'>";
  // 2026-12-07 09:05:59 UTC
  TimePoint at{std::chrono::seconds(1796634359)};
  // The expected date further down has no leading zero on the day and drops the 59 seconds instead
  // of rounding up to 09:06.
  std::string html = buildInviteEmail(link, at);
  std::string escaped = "https://x.test/register?token=a&amp;b=&#34;c&#34;&lt;&#39;d&#39;&gt;";
  size_t n = 0;
  // The search resumes one character past the last match, which counts every occurrence. Together
  // with the check that the raw link is absent, this shows that no use of the link in the mail was
  // left unescaped.
  for (size_t at2 = html.find(escaped); at2 != std::string::npos; at2 = html.find(escaped, at2 + 1)) n++;
  EXPECT_EQ(n, 3u) << html;
  EXPECT_EQ(html.find(link), std::string::npos);
  EXPECT_NE(html.find("7 December 2026, 09:05 UTC"), std::string::npos);
  EXPECT_NE(html.find("Accept Invitation &#x2192;"), std::string::npos);
  EXPECT_NE(html.find("You've been invited to join Quarn"), std::string::npos);
}

// Roles are trimmed and lower-cased, and a blank one becomes "member". "admin" is refused: it is
// not a role that an invitation can give.
TEST(InviteRole, Normalised) {
  struct Case {
    std::string in, out;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{" Viewer ", "viewer", true},
                                         {"", "member", true},
                                         {"  ", "member", true},
                                         {"OWNER", "owner", true},
                                         {"admin", "admin", false},
                                         {"members", "members", false}}) {
    auto [role, ok] = normalizeInviteRole(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    // The role returned for a refused input is not checked, so the second column of those rows has
    // no effect.
    if (c.ok) {
      EXPECT_EQ(role, c.out) << c.in;
    }
  }
  auto t = generateInviteToken();
  ASSERT_TRUE(t);
  // regex_match has to match the whole string, so the token is exactly 64 lower-case hex digits,
  // which is 32 bytes written as hex. It can go into a URL without escaping.
  EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}")));
}

// Adds an administrator account to the accounts fixture, along with helpers that look at or change
// an invitation's row directly, for states that the replies do not show or that would take time to
// reach.
class Invites : public AccountsAPI {
 protected:
  void SetUp() override {
    AccountsAPI::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin = account("admin", "admin");
  }
  // Gives the time of use as text, or 'open' while used_at is NULL, so a test can compare one
  // string.
  std::string usedAt(const std::string& token) {
    return db->Psql("SELECT coalesce(used_at::text, 'open') FROM invite_tokens WHERE token = '" + token + "'");
  }
  // Backdates the row, so a test does not have to wait for an invitation to run out.
  void expire(const std::string& token) {
    db->Psql("UPDATE invite_tokens SET expires_at = now() - interval '1 second' WHERE token = '" + token + "'");
  }
  // The default password is long enough for the minimum of 8 characters, so cases that do not
  // concern the password never fail because of it.
  json registerBody(const std::string& token, const std::string& email, const std::string& password = "password-1") {
    return json{{"token", token}, {"email", email}, {"name", "New"}, {"password", password}};
  }
  Account admin;
};

TEST_F(Invites, AccountInvitation) {
  // Without a body: no address, no mail.
  auto r = call("POST", "/api/admin/invites", "", admin.token);
  ASSERT_EQ(r.status, 201) << r.body;
  std::string open = r.doc()["token"];
  EXPECT_EQ(r.doc()["email"], "");
  EXPECT_EQ(r.doc()["invite_url"], "https://waf.example.test/register?token=" + open);
  // An account invitation has the role "member" by default and no project, which the query shows
  // as 'none', and records who created it.
  EXPECT_EQ(db->Psql("SELECT role || ',' || coalesce(project_id::text, 'none') || ',' || created_by FROM invite_tokens "
                     "WHERE token = '" + open + "'"),
            "member,none," + admin.id);

  // With an address: mailed, the mail's expiry the answer's instant.
  std::string invited = address("Invited");
  r = call("POST", "/api/admin/invites", json{{"email", "  " + invited + " "}}.dump(), admin.token);
  ASSERT_EQ(r.status, 201) << r.body;
  std::string lower = email::NormalizeEmail(invited);
  EXPECT_EQ(r.doc()["email"], lower);
  std::string addressed = r.doc()["token"];
  // The mail is polled for, since it need not have arrived by the time the request is answered.
  ASSERT_TRUE(quarn::testing::WaitUntil([&] { return !mailTo(lower).empty(); })) << "no invitation mail";
  auto mail = mailTo(lower)[0].data;
  EXPECT_NE(mail.find("Subject: You've been invited to Quarn\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Content-Type: text/html"), std::string::npos);
  // Including the closing quote makes sure that the link ends right after the token.
  EXPECT_NE(mail.find("href=\"https://waf.example.test/register?token=" + addressed + "\""), std::string::npos);

  struct Case {
    std::string what;
    json body;
    int status;
    std::string error;
  };
  std::string anyone = address("anyone");
  // The cases run in order and share two invitations, so the order matters. The refused attempts
  // come first and must leave the invitations usable, because the same tokens register accounts
  // later; "used" relies on the success just before it. The 73-byte password is long enough for
  // the minimum but fails later, with a message that does not name the cause.
  const std::vector<Case> cases = {
      {"unknown token", registerBody(std::string(64, 'f'), anyone), 404, "invite token not found"},
      {"no address anywhere", registerBody(open, ""), 400, "email is required"},
      {"short password", registerBody(open, anyone, "seven77"), 400, "password: must be at least 8 character(s)"},
      {"73-byte password", registerBody(open, anyone, std::string(73, 'p')), 500,
       "Unable to complete registration. Please try again."},
      {"another address than invited", registerBody(addressed, anyone), 400, "email does not match the invite"},
      {"open invitation takes the body's address", registerBody(open, anyone), 201, ""},
      {"used", registerBody(open, address("second")), 400, "invite token is invalid or expired"},
      {"invited address in other case", registerBody(addressed, " " + invited), 201, ""},
  };
  for (const auto& c : cases) {
    r = call("POST", "/api/register/invite", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(r.error(), c.error) << c.what;
      continue;
    }
    // This is the role of the account, which is "user", and not the "member" stored with the
    // invitation.
    EXPECT_EQ(r.doc()["user"]["role"], "user") << c.what;
    // The reply signs the new user in at once: its token has to verify with the fixture's secret
    // and clock, and name the user just created.
    auto claims = ParseJWT(r.doc()["token"].get<std::string>(), kAccountsSecret, clock.AsClock());
    ASSERT_TRUE(claims) << c.what;
    EXPECT_EQ(claims->UserID, r.doc()["user"]["id"]);
  }
  EXPECT_NE(usedAt(open), "open");
  EXPECT_NE(usedAt(addressed), "open");
  // The last registration sent the address with its capital letter and a leading space, yet the
  // account is stored under the normalised form.
  EXPECT_EQ(db->Psql("SELECT email FROM users WHERE email = '" + lower + "'"), lower);

  // Accepting an account invitation is refused, used or not.
  EXPECT_EQ(call("POST", "/api/invite/" + open + "/accept", "", admin.token).error(), "invite is not a project invite");

  // The list shows used ones; deleting removes the row.
  r = call("GET", "/api/admin/invites", "", admin.token);
  ASSERT_EQ(r.status, 200);
  bool seenUsed = false;
  // Kept in a variable so that the loop, which refers to a part of the document, does not outlive
  // it.
  auto listed = r.doc();
  for (const auto& i : listed["invites"])
    if (i["token"] == open) {
      seenUsed = !i["used_at"].is_null();
      EXPECT_EQ(i["project_id"], "");
    }
  // The flag stays false if the invitation is missing from the list, so this covers both its
  // presence and its time of use.
  EXPECT_TRUE(seenUsed);
  EXPECT_EQ(call("DELETE", "/api/admin/invites/" + open, "", admin.token).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/api/invite/" + open).error(), "invite not found");
  // Deleting an invitation that is already gone still answers 200, so a repeated request does no
  // harm.
  EXPECT_EQ(call("DELETE", "/api/admin/invites/" + open, "", admin.token).status, 200);
}

TEST_F(Invites, ExpiredEverywhere) {
  auto owner = account("owner");
  std::string p = project(owner);
  std::string guest = address("guest");
  // This guest already has an account with the invited address, so the only thing that can stop
  // the acceptance below is the expiry.
  auto guestAccount = account("guest2");
  auto r = call("POST", "/api/projects/" + p + "/members/invite", json{{"email", guestAccount.email}}.dump(),
                owner.token);
  ASSERT_EQ(r.status, 201) << r.body;
  std::string projectToken = r.doc()["token"];
  r = call("POST", "/api/admin/invites", json{{"email", guest}}.dump(), admin.token);
  std::string accountToken = r.doc()["token"];
  expire(projectToken);
  expire(accountToken);
  EXPECT_EQ(call("GET", "/api/invite/" + projectToken).error(), "invite expired");
  EXPECT_EQ(call("GET", "/api/invite/" + accountToken).status, 410);
  EXPECT_EQ(call("POST", "/api/invite/" + projectToken + "/accept", "", guestAccount.token).error(), "invite expired");
  // Registration uses one message for used and expired invitations alike, whereas the lookup and
  // the acceptance above say "invite expired".
  r = call("POST", "/api/register/invite", registerBody(accountToken, guest).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invite token is invalid or expired");
  // The refused registration must not leave an account behind.
  EXPECT_EQ(db->Psql("SELECT count(*) FROM users WHERE email = '" + guest + "'"), "0");
}

TEST_F(Invites, ProjectInvitation) {
  auto owner = account("owner");
  auto member = account("member");
  std::string p = project(owner, "Storefront");
  // Added as a plain member, so the 403 below comes from the role and not from being a stranger to
  // the project.
  ASSERT_TRUE(repo->ProjectMember.Add(ctx, p, member.id, "member"));
  std::string invite = "/api/projects/" + p + "/members/invite";
  std::string guest = address("guest");
  struct Case {
    std::string what;
    Account caller;
    json body;
    int status;
    std::string roleOrError;
  };
  // The last column is the stored role for a 201 and the error text otherwise. The last two rows
  // belong together: a member of the project may not invite, but an administrator who is not in it
  // may.
  const std::vector<Case> cases = {
      {"role with capital and spaces", owner, {{"email", guest}, {"role", " Viewer "}}, 201, "viewer"},
      {"no role", owner, {{"email", guest}}, 201, "member"},
      {"owner role", owner, {{"email", guest}, {"role", "owner"}}, 201, "owner"},
      {"admin role", owner, {{"email", guest}, {"role", "admin"}}, 400, "role must be 'viewer', 'member', or 'owner'"},
      {"no address", owner, {{"role", "viewer"}}, 400, "email is required"},
      {"a member", member, {{"email", guest}}, 403, "owner access required"},
      {"an administrator outside the project", admin, {{"email", guest}}, 201, "member"},
  };
  std::string viewerToken;
  for (const auto& c : cases) {
    auto r = call("POST", invite, c.body.dump(), c.caller.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 201) {
      EXPECT_EQ(r.error(), c.roleOrError) << c.what;
      continue;
    }
    std::string token = r.doc()["token"];
    EXPECT_EQ(r.doc()["invite_url"], "https://waf.example.test/invite/" + token) << c.what;
    EXPECT_EQ(db->Psql("SELECT role FROM invite_tokens WHERE token = '" + token + "'"), c.roleOrError) << c.what;
    // Keeps the token of the viewer invitation for the rest of the test, which follows it from
    // lookup to acceptance.
    if (c.roleOrError == "viewer") viewerToken = token;
  }
  EXPECT_EQ(call("POST", invite, "{bad", owner.token).error(), "invalid body");
  ASSERT_FALSE(viewerToken.empty());
  // Four of the cases above answer 201, and each of them mails the same guest.
  ASSERT_TRUE(quarn::testing::WaitUntil([&] { return mailTo(guest).size() >= 4; }));
  EXPECT_NE(mailTo(guest)[0].data.find("Subject: You've been invited to join a Quarn project\r\n"), std::string::npos);

  auto r = call("GET", "/api/invite/" + viewerToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["project_name"], "Storefront");
  EXPECT_EQ(r.doc()["role"], "viewer");
  EXPECT_EQ(r.doc()["user_exists"], false);

  // Registration leaves a project invitation open; acceptance consumes it.
  r = call("POST", "/api/register/invite", registerBody(viewerToken, "").dump());
  ASSERT_EQ(r.status, 201) << r.body;
  Account g{r.doc()["user"]["id"], guest, r.doc()["token"]};
  EXPECT_EQ(usedAt(viewerToken), "open");
  EXPECT_EQ(call("GET", "/api/invite/" + viewerToken).doc()["user_exists"], true);
  // Because the invitation is still open, a second registration gets past it and is stopped by the
  // existing account with 409, which again leaves the invitation open.
  r = call("POST", "/api/register/invite", registerBody(viewerToken, "").dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "This email is already registered.");
  EXPECT_EQ(r.doc()["code"], "CONFLICT");
  EXPECT_EQ(usedAt(viewerToken), "open");

  // Being signed in is not enough: the account's address must be the invited one. The refusal does
  // not use up the invitation, as the acceptance right after it shows.
  EXPECT_EQ(call("POST", "/api/invite/" + viewerToken + "/accept", "", member.token).error(),
            "this invite was sent to a different email address");
  r = call("POST", "/api/invite/" + viewerToken + "/accept", "", g.token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments.
  EXPECT_EQ(r.doc(), (json{{"project_id", p}, {"role", "viewer"}, {"ok", true}}));
  EXPECT_EQ(repo->ProjectMember.GetRole(ctx, p, g.id), "viewer");
  EXPECT_NE(usedAt(viewerToken), "open");
  EXPECT_EQ(call("POST", "/api/invite/" + viewerToken + "/accept", "", g.token).error(), "invite already used");
  EXPECT_EQ(call("GET", "/api/invite/" + viewerToken).error(), "invite already used");

  // An existing member keeps their role when accepting another invitation; the address is
  // compared without case.
  r = call("POST", invite, json{{"email", "  " + g.email + " "}, {"role", "owner"}}.dump(), owner.token);
  std::string ownerToken = r.doc()["token"];
  EXPECT_EQ(call("POST", "/api/invite/" + ownerToken + "/accept", "", g.token).status, 200);
  // The invitation offered "owner" and its acceptance answered 200, but the role from the first
  // one stays.
  EXPECT_EQ(repo->ProjectMember.GetRole(ctx, p, g.id), "viewer");

  // A deleted project makes its invitations unknown.
  r = call("POST", invite, json{{"email", guest}}.dump(), owner.token);
  std::string orphan = r.doc()["token"];
  // The invitation was neither used nor expired, so the 404 comes from the deletion of its project
  // alone.
  ASSERT_TRUE(repo->Project.DeleteByID(ctx, p));
  EXPECT_EQ(call("GET", "/api/invite/" + orphan).status, 404);
}

TEST_F(Invites, RacedRegistrationsMakeOneAccount) {
  // The invitation has no address, so each racer can bring its own. Nothing but the invitation is
  // shared, which means that only its single use can hold the others back, not a clash of
  // addresses.
  auto r = call("POST", "/api/admin/invites", "", admin.token);
  ASSERT_EQ(r.status, 201);
  std::string token = r.doc()["token"];
  constexpr int kRacers = 20;
  // Sized beforehand, so each thread writes to its own element and the vector never reallocates
  // while they run.
  std::vector<Reply> replies(kRacers);
  std::vector<std::string> emails;
  // The addresses are made before the threads start, so the helper is not called from several
  // threads at once.
  for (int i = 0; i < kRacers; i++) emails.push_back(address("racer"));
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; i++)
    racers.emplace_back([&, i] { replies[i] = call("POST", "/api/register/invite", registerBody(token, emails[i]).dump()); });
  // The replies may be read only after every thread has finished; the threads also refer to local
  // variables that must still exist until then.
  for (auto& t : racers) t.join();
  int created = 0;
  for (const auto& rep : replies) {
    // The nineteen losers must get the ordinary refusal of a used invitation, not a server error
    // from the collision.
    if (rep.status == 201) created++;
    else EXPECT_EQ(rep.error(), "invite token is invalid or expired") << rep.status << " " << rep.body;
  }
  EXPECT_EQ(created, 1);
  std::string list;
  for (const auto& e : emails) list += (list.empty() ? "'" : ",'") + e + "'";
  // Counting the accounts as well as the replies shows that no racer was refused and still left an
  // account behind.
  EXPECT_EQ(db->Psql("SELECT count(*) FROM users WHERE email IN (" + list + ")"), "1");
}

}  // namespace
}  // namespace quarn::api::testing
