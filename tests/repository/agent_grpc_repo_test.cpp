/*
 * Runs the agent gRPC repository against a Postgres database, from the sealing of the CA key to
 * the lookup and deletion of agent credentials. The openssl command supplies the certificates and
 * the expected fingerprints, so the PEM parsing is compared with an independent tool. CA tests get
 * their repository from freshCA and stop if it is null; the credential test works on the fixture's
 * pool and keeps its rows apart by new projects. Results are read through the repository and,
 * where the stored form matters, from the raw rows or the key file.
 */
#include "repository/agent_grpc_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "repository/errors.h"
#include "repository/repo_fixture.h"

namespace quarn::repository::testing {
namespace {

using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// Certificates made by the openssl command, once for the whole suite.
struct Certs {
  TempDir dir{"certs"};
  std::string caPEM, caKeyPEM, clientPEM, otherPEM;
  std::string clientFingerprint, otherFingerprint;

  Certs() {
    std::string d = dir.str();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 3650 -subj /CN=quarn-test-ca");
    for (std::string n : {"client", "other"}) {
      run("openssl req -new" + ec + "-keyout " + d + "/" + n + ".key -out " + d + "/" + n + ".csr -subj /CN=" + n);
      run("openssl x509 -req -in " + d + "/" + n + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -set_serial 7 -out " +
          d + "/" + n + ".pem -days 30");
    }
    caPEM = ReadFile(dir.path() / "ca.pem");
    caKeyPEM = ReadFile(dir.path() / "ca.key");
    clientPEM = ReadFile(dir.path() / "client.pem");
    otherPEM = ReadFile(dir.path() / "other.pem");
    clientFingerprint = fingerprint("client.pem");
    otherFingerprint = fingerprint("other.pem");
  }
  void run(const std::string& cmd) {
    auto r = RunCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }
  // The digest is taken over the DER bytes, not the PEM text. sha256sum prints 64 hex digits (32
  // bytes), then a file name, and substr keeps the digits.
  std::string fingerprint(const std::string& file) {
    auto r = RunCommand("openssl x509 -in " + dir.str() + "/" + file + " -outform der | sha256sum");
    return r.output.substr(0, 64);
  }
};

const Certs& certs() {
  static Certs c;
  return c;
}

TEST(Fingerprint, EqualsTheSHA256OfTheFirstCertificatesDER) {
  const auto& c = certs();
  // An empty digest would let a function that returns an empty string for everything pass the
  // whole table, so its length is checked first.
  ASSERT_EQ(c.clientFingerprint.size(), 64u);
  struct Case {
    std::string name, pem, want;
  } cases[] = {
      {"certificate", c.clientPEM, c.clientFingerprint},
      {"certificate then its issuer", c.clientPEM + c.caPEM, c.clientFingerprint},
      {"text before the block", "subject=CN=client\n" + c.clientPEM, c.clientFingerprint},
      {"private key block", c.caKeyPEM, ""},
      {"key block before a certificate", c.caKeyPEM + c.clientPEM, ""},
      {"no PEM at all", "hello", ""},
      {"empty", "", ""},
      {"certificate label over junk", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", ""},
  };
  // The first PEM block decides: a leaf followed by its issuer gives the leaf's digest, while a
  // key block in front gives an empty result even though a certificate follows. The right label is
  // not enough either; the content has to parse.
  for (const auto& t : cases) EXPECT_EQ(FingerprintFromPEM(t.pem), t.want) << t.name;
  EXPECT_NE(c.clientFingerprint, c.otherFingerprint);
}

class AgentGRPCRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    keyFile = keys.path() / "agent_ca_seal.key";
  }

  // The CA table holds global rows only, so each CA test has a database of its own.
  std::unique_ptr<AgentGRPCRepo> freshCA(const std::string& tag, CAKeyOptions opts) {
    Fresh(tag);
    if (IsSkipped() || HasFatalFailure()) return nullptr;
    return std::make_unique<AgentGRPCRepo>(pool, std::move(opts));
  }

  TempDir keys{"cakeys"};
  std::filesystem::path keyFile;
  // Whole seconds come back unchanged from a Postgres timestamp, which keeps microseconds; a clock
  // reading in nanoseconds might not compare equal.
  TimePoint notAfter = TimePoint(std::chrono::seconds(2'000'000'000));
};

TEST_F(AgentGRPCRepoTest, TheCAKeyIsStoredSealedAndReadBackInTheClear) {
  auto repo = freshCA("ca_sealed", CAKeyOptions{"", keyFile});
  if (!repo) return;
  const auto& c = certs();
  auto missing = repo->GetGlobalCA(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "agent grpc CA not found");
  EXPECT_TRUE(IsCANotFound(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  auto made = repo->CreateGlobalCA(ctx, c.caPEM, c.caKeyPEM, notAfter);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->KeyPEM, c.caKeyPEM);
  EXPECT_EQ(made->NotAfter, notAfter);
  auto got = repo->GetGlobalCA(ctx);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ID, made->ID);
  EXPECT_EQ(got->CertPEM, c.caPEM);
  EXPECT_EQ(got->KeyPEM, c.caKeyPEM);

  // A count of 0 would also hold for an empty table, so the next query shows that the one row
  // exists, with its key sealed and its certificate left readable.
  EXPECT_EQ(Psql("SELECT count(*) FROM agent_grpc_ca WHERE key_pem LIKE '%PRIVATE KEY%'"), "0");
  EXPECT_EQ(Psql("SELECT count(*) FROM agent_grpc_ca WHERE key_pem LIKE 'sealed:v1:%' AND cert_pem LIKE "
                 "'-----BEGIN CERTIFICATE-----%'"),
            "1");
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(AgentGRPCRepoTest, TheNewestGlobalCAIsInForce) {
  auto repo = freshCA("ca_newest", CAKeyOptions{"", keyFile});
  if (!repo) return;
  const auto& c = certs();
  ASSERT_TRUE(repo->CreateGlobalCA(ctx, c.caPEM, c.caKeyPEM, notAfter));
  // The key is a plain phrase here, which shows that creation stores what it is given and does not
  // match it against the certificate.
  auto second = repo->CreateGlobalCA(ctx, c.otherPEM, "second key", notAfter);
  ASSERT_TRUE(second);
  // This row goes in last and belongs to a project, so a read that took the newest row without
  // regard to project would return it instead of the second CA.
  SQL("INSERT INTO agent_grpc_ca (project_id, cert_pem, key_pem, not_after) VALUES ('" + NewProject(NewUser()) +
       "', 'project ca', 'x', now())");
  auto got = repo->GetGlobalCA(ctx);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ID, second->ID);
  EXPECT_EQ(got->KeyPEM, "second key");
}

// Two servers starting on an empty CA table: the second waits for the first one's CA instead of
// making its own, which would strand credentials issued under one of them.
TEST_F(AgentGRPCRepoTest, ConcurrentFirstStartsMakeOneCA) {
  auto first = freshCA("ca_once", CAKeyOptions{"", keyFile});
  if (!first) return;
  AgentGRPCRepo second(pool, CAKeyOptions{"", keyFile});
  const auto& c = certs();
  std::atomic<int> makes{0};
  std::atomic<bool> inside{false};
  auto make = [&]() -> Result<AgentGRPCRepo::NewCA> {
    ++makes;
    inside = true;
    // hold the first maker here until the other caller queues on the lock (bounded: without a
    // lock it never queues, and the second make shows the fault)
    for (int i = 0; i < 200 && Psql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "0";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait above lasts at most 200 rounds of 25 ms, about 5 seconds plus the queries; it ends
    // early once an advisory lock is requested but not granted.
    return AgentGRPCRepo::NewCA{c.caPEM, c.caKeyPEM, notAfter};
  };
  Result<AgentGRPCCA> a, b;
  std::thread ta([&] { a = first->LoadOrCreateGlobalCA(ctx, make); });
  while (!inside) std::this_thread::yield();
  std::thread tb([&] { b = second.LoadOrCreateGlobalCA(ctx, make); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(a->ID, b->ID);
  // The second caller did not run the callback, yet it has the clear key: it read the stored row
  // and opened it with the shared key file.
  EXPECT_EQ(b->KeyPEM, c.caKeyPEM);
  EXPECT_EQ(Psql("SELECT count(*) FROM agent_grpc_ca"), "1");

  // a stored CA is loaded, not made again
  auto again = second.LoadOrCreateGlobalCA(ctx, make);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, a->ID);
  EXPECT_EQ(makes.load(), 1);
}

TEST_F(AgentGRPCRepoTest, AFailedMakeStoresNothing) {
  auto repo = freshCA("ca_make_fails", CAKeyOptions{"", keyFile});
  if (!repo) return;
  // The callback's own error reaches the caller unchanged, and neither a row nor a key file is
  // left, so a later start finds the same empty state.
  auto r = repo->LoadOrCreateGlobalCA(ctx, []() -> Result<AgentGRPCRepo::NewCA> { return Fail("no entropy"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no entropy");
  EXPECT_EQ(Psql("SELECT count(*) FROM agent_grpc_ca"), "0");
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

// A CA whose key cannot be opened must never look like "no CA": the caller would make a new
// one and strand every credential it issued.
TEST_F(AgentGRPCRepoTest, AMissingOrWrongKeyIsAnErrorOfItsOwn) {
  auto repo = freshCA("ca_wrong_key", CAKeyOptions{"", keyFile});
  if (!repo) return;
  const auto& c = certs();
  ASSERT_TRUE(repo->CreateGlobalCA(ctx, c.caPEM, c.caKeyPEM, notAfter));

  // The right length but other bytes, so the failure comes from opening the sealed key. The same
  // repository notices the changes made to the file below, so the key must be read again per call
  // and not kept from the creation.
  WriteFile(keyFile, std::string(32, 'k'));
  auto wrong = repo->GetGlobalCA(ctx);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(IsCAKeyError(wrong.error())) << wrong.error().message;
  EXPECT_FALSE(IsCANotFound(wrong.error()));

  std::filesystem::remove(keyFile);
  auto gone = repo->GetGlobalCA(ctx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsCAKeyError(gone.error()));
  EXPECT_NE(gone.error().message.find(keyFile.string()), std::string::npos) << gone.error().message;
  // nor is a new key file made while a CA is stored
  auto another = repo->CreateGlobalCA(ctx, c.otherPEM, "k", notAfter);
  ASSERT_FALSE(another);
  EXPECT_TRUE(IsCAKeyError(another.error()));
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  WriteFile(keyFile, "short");
  auto shortKey = repo->GetGlobalCA(ctx);
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(IsCAKeyError(shortKey.error()));
}

TEST_F(AgentGRPCRepoTest, ASealedKeyOpensOnlyBesideItsOwnCertificate) {
  auto repo = freshCA("ca_swapped", CAKeyOptions{"", keyFile});
  if (!repo) return;
  const auto& c = certs();
  ASSERT_TRUE(repo->CreateGlobalCA(ctx, c.caPEM, "first key", notAfter));
  ASSERT_TRUE(repo->CreateGlobalCA(ctx, c.otherPEM, "second key", notAfter));
  // The subquery is evaluated before any row changes, so both rows get the first key's sealed
  // text. The newest row then holds text that is intact but was sealed beside another certificate,
  // and opening it has to fail.
  SQL("UPDATE agent_grpc_ca SET key_pem = (SELECT key_pem FROM agent_grpc_ca ORDER BY created_at LIMIT 1)");
  auto got = repo->GetGlobalCA(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsCAKeyError(got.error()));
}

TEST_F(AgentGRPCRepoTest, AKeyFromTheConfigurationMakesNoFile) {
  const std::string secret(64, 'a');
  auto repo = freshCA("ca_secret", CAKeyOptions{secret, keyFile});
  if (!repo) return;
  const auto& c = certs();
  ASSERT_TRUE(repo->CreateGlobalCA(ctx, c.caPEM, c.caKeyPEM, notAfter));
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  auto got = repo->GetGlobalCA(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->KeyPEM, c.caKeyPEM);

  // The first value is well formed but the wrong key, the second is not hex, the third is one
  // digit short. All three must give a key error.
  for (std::string other : {std::string(64, 'b'), std::string("not hex"), std::string(63, 'a')}) {
    AgentGRPCRepo wrong(pool, CAKeyOptions{other, keyFile});
    auto r = wrong.GetGlobalCA(ctx);
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(IsCAKeyError(r.error())) << other;
  }
}

// CreateGlobalCA adds a row per call, so here both servers succeed and the race is for the key
// file. If each kept a key of its own, one of the rows could not be opened.
TEST_F(AgentGRPCRepoTest, TwoServersMakingTheFirstCAShareOneKeyFile) {
  auto repo = freshCA("ca_race", CAKeyOptions{"", keyFile});
  if (!repo) return;
  const auto& c = certs();
  AgentGRPCRepo second(pool, CAKeyOptions{"", keyFile});
  Result<AgentGRPCCA> a, b;
  std::thread t([&] { a = repo->CreateGlobalCA(ctx, c.caPEM, "key a", notAfter); });
  b = second.CreateGlobalCA(ctx, c.otherPEM, "key b", notAfter);
  t.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(repo->GetGlobalCA(ctx));
  // both rows open with the one key in force
  SQL("UPDATE agent_grpc_ca SET created_at = created_at - interval '1 hour' WHERE id = '" + b->ID + "'");
  // Ageing b by an hour puts a in force whichever call finished last, and the second repository
  // then opens a key that the first one sealed.
  auto got = second.GetGlobalCA(ctx);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->ID, a->ID);
}

TEST_F(AgentGRPCRepoTest, AgentCredentials) {
  AgentGRPCRepo repo(pool, CAKeyOptions{"", keyFile});
  const auto& c = certs();
  std::string project = NewProject(NewUser());
  std::string otherProject = NewProject(NewUser());

  auto cred = repo.CreateAgentCredential(ctx, project, "edge-1", c.clientPEM);
  ASSERT_TRUE(cred) << cred.error().message;
  EXPECT_EQ(cred->CertFingerprintSHA256, c.clientFingerprint);
  EXPECT_EQ(cred->ProjectID, project);
  EXPECT_EQ(cred->SecretHash, "");
  EXPECT_EQ(SQL("SELECT purpose FROM mtls_credentials WHERE id = '" + cred->ID + "'"), "agent_grpc");

  auto found = repo.LookupAgentCredentialByFingerprint(ctx, c.clientFingerprint);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, cred->ID);

  // A certificate that does not parse is stored with no fingerprint and matches nobody.
  auto junk = repo.CreateAgentCredential(ctx, project, "junk", "not a certificate");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->CertFingerprintSHA256, "");
  // The empty value is tried while the junk row exists, which reads back with an empty fingerprint
  // and must not match. The other has the right form but belongs to no row.
  for (std::string fp : {std::string(), std::string(64, '0')}) {
    auto none = repo.LookupAgentCredentialByFingerprint(ctx, fp);
    ASSERT_FALSE(none);
    EXPECT_TRUE(IsNoRows(none.error()));
  }

  auto newer = repo.CreateAgentCredential(ctx, project, "edge-2", c.otherPEM);
  ASSERT_TRUE(newer);
  ASSERT_TRUE(repo.CreateAgentCredential(ctx, otherProject, "theirs", c.otherPEM));
  SQL("INSERT INTO mtls_credentials (project_id, name, client_cert_pem, cert_fingerprint_sha256, purpose) "
       "VALUES ('" + project + "', 'api', 'x', 'fp-api', 'api_client')");
  auto list = repo.ListAgentCredentials(ctx, project);
  ASSERT_TRUE(list);
  // The three are edge-2, junk and edge-1, newest first. The row of the other project and the
  // api_client row in the same table are left out.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "edge-2");
  EXPECT_EQ((*list)[2].Name, "edge-1");
  EXPECT_EQ((*list)[2].ClientCertPEM, c.clientPEM);
  auto other = repo.LookupAgentCredentialByFingerprint(ctx, "fp-api");
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsNoRows(other.error()));

  // Deletion matches both id and project. A wrong project or a repeated call removes 0 rows and
  // reports that count, not an error.
  auto deleted = repo.DeleteAgentCredential(ctx, cred->ID, otherProject);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
  EXPECT_TRUE(repo.LookupAgentCredentialByFingerprint(ctx, c.clientFingerprint));
  deleted = repo.DeleteAgentCredential(ctx, cred->ID, project);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(repo.LookupAgentCredentialByFingerprint(ctx, c.clientFingerprint));
  deleted = repo.DeleteAgentCredential(ctx, cred->ID, project);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
}

}  // namespace
}  // namespace quarn::repository::testing
