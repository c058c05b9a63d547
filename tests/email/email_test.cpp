// Outgoing mail against a real SMTP server (python3-aiosmtpd) on loopback, with swaks as a
// reference client for the same server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/encoding.h"
#include "email/email.h"
#include "email/smtp_client.h"
#include "support/smtp_sink.h"
#include "support/test_certs.h"
#include "support/test_support.h"

namespace quarn::email {
namespace {

using detail::Transport;
using quarn::testing::Certs;
using quarn::testing::InCI;
using quarn::testing::ReadFile;
using quarn::testing::RunCommand;
using quarn::testing::TempDir;
using quarn::testing::WaitUntil;

using quarn::testing::Record;
using quarn::testing::Sink;

// One certificate set serves the whole suite, and SSL_CERT_FILE is state of the process: a test
// that changes it has to put it back before it can return, or the following tests lose their trust
// in the sink's certificate.
class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client trusts the test CA through SSL_CERT_FILE, like a deployment naming its own bundle.
    certs_ = new Certs("DNS:localhost,IP:127.0.0.1");
    setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::vector<std::string> tlsArgs(const char* flag) {
    return {flag, certs_->path("srv.pem"), certs_->path("srv.key")};
  }
  static inline Certs* certs_ = nullptr;
  Limits limits_{std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)};
};

// The mode is trimmed and compared without regard to case. An explicit mode wins over port and
// flag: "none" on 587 with useTLS set is still Opportunistic. Only "" and "auto" look further: 465
// gives ImplicitTLS, 25 gives Opportunistic unless useTLS raises it to StartTLS, and 587 and 2525
// give StartTLS. An unknown word gives no transport, and the callers decide what that means.
TEST(ResolveModeTest, ModeAndPortChooseTheTransport) {
  struct Case {
    const char* mode;
    int port;
    bool useTLS;
    std::optional<Transport> want;
  } cases[] = {
      {"", 465, false, Transport::ImplicitTLS},   {"", 587, false, Transport::StartTLS},
      {"", 2525, false, Transport::StartTLS},     {"", 25, false, Transport::Opportunistic},
      {"", 25, true, Transport::StartTLS},        {"auto", 587, false, Transport::StartTLS},
      {"AUTO", 465, true, Transport::ImplicitTLS}, {"  StartTLS \t", 25, false, Transport::StartTLS},
      {"ssl", 25, false, Transport::ImplicitTLS}, {"TLS", 587, false, Transport::ImplicitTLS},
      {"smtps", 2525, false, Transport::ImplicitTLS}, {"none", 587, true, Transport::Opportunistic},
      {"Plain", 465, false, Transport::Opportunistic}, {"xyz", 25, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::ResolveMode(c.mode, c.port, c.useTLS), c.want) << "mode '" << c.mode << "' port " << c.port;
}

// A line holding just "." ends the DATA phase, so a dot at the start of a line is doubled: ".lead"
// becomes "..lead", while the dot in "x." is left alone. Bare newlines become CRLF, an existing
// CRLF is not doubled, a missing final line end is added, and empty input leaves only the
// terminator.
TEST(DataBytesTest, LineEndingsAndDotStuffing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".lead\n.\n..two\n", "..lead\r\n..\r\n...two\r\n.\r\n"},
      {"x.\n", "x.\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::DataBytes(c.in), c.out) << c.in;
}

// Trimming and lower-casing go beyond ASCII: the no-break space U+00A0 and the em space U+2003 are
// stripped from the ends, and U+00DC becomes U+00FC. A space inside the address stays, as this
// normalises and does not validate.
TEST(NormalizeEmailTest, TrimsAndLowerCases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Alice@Example.COM \t\n", "alice@example.com"},
      {"\u00a0J\u00dcRGEN@Example.de\u2003", "j\u00fcrgen@example.de"},
      {"a b@EXAMPLE.com", "a b@example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEmail(c.in), c.out) << c.in;
}

TEST(EmailArgumentsTest, RefusedBeforeAnyConnection) {
  // Nothing listens on port 9 of 127.0.0.1's discard service here; these must fail before dialing.
  auto noHost = Send("a@b", "s", "b", "", 25, "", "", "f@b", false, "");
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().message, "email: SMTP host and port required");
  auto noPort = SendHTML("a@b", "s", "b", "localhost", 0, "", "", "f@b", false, "");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message, "email: SMTP host and port required");
  // Send refuses an unknown mode, and the message quotes it with its blanks as given. SendHTML
  // differs: the last row of the transports test shows it falling back to plain for the same word.
  auto badMode = Send("a@b", "s", "b", "localhost", 25, "", "", "f@b", false, " xyz ");
  ASSERT_FALSE(badMode);
  EXPECT_EQ(badMode.error().message, "email: invalid SMTP mode \" xyz \"");
}

// Each row starts a sink of its own with the TLS and AUTH offer it names, sends one message and
// compares the sink's record with the row. The rows pair what the client asks for with what the
// server offers: "plain" still upgrades when STARTTLS is announced, while "starttls" fails when it
// is not.
TEST_F(EmailTest, TransportsAgainstARealServer) {
  QUARN_REQUIRE_SMTP_SINK();
  ASSERT_TRUE(certs_->ok());
  enum SinkTLS { NoTLS, Implicit, Offered };
  struct Case {
    const char* name;
    SinkTLS sinkTLS;
    bool sinkAuth;
    const char* bind;
    const char* host;
    const char* mode;
    bool useTLS;
    const char* user;
    const char* pass;
    bool html;
    const char* wantError;  // prefix; nullptr means delivered
    // Compared for delivered messages only, like wantLogin: a row with wantError leaves the loop
    // before either is looked at.
    bool wantTLS;
    const char* wantLogin;
  } cases[] = {
      {"implicit tls by name", Implicit, true, "127.0.0.1", "localhost", "ssl", false, "mailer", "s3cret", false, nullptr, true, "mailer"},
      {"implicit tls by address", Implicit, false, "127.0.0.1", "127.0.0.1", "SMTPS", false, "", "", true, nullptr, true, ""},
      {"starttls offered", Offered, true, "127.0.0.1", "localhost", " STARTTLS ", false, "mailer", "s3cret", false, nullptr, true, "mailer"},
      {"auto with flag upgrades", Offered, false, "127.0.0.1", "127.0.0.1", "auto", true, "", "", true, nullptr, true, ""},
      {"starttls not offered", NoTLS, true, "127.0.0.1", "localhost", "starttls", false, "", "", false, "smtp starttls: ", false, ""},
      {"plain upgrades when offered", Offered, true, "127.0.0.1", "localhost", "plain", false, "mailer", "s3cret", false, nullptr, true, "mailer"},
      {"plain without tls, no credentials", NoTLS, false, "127.0.0.1", "127.0.0.1", "plain", false, "", "", false, nullptr, false, ""},
      {"plain credentials to the local host", NoTLS, true, "127.0.0.1", "localhost", "none", false, "mailer", "s3cret", false, nullptr, false, "mailer"},
      {"plain credentials to another host", NoTLS, true, "127.0.0.2", "127.0.0.2", "none", false, "mailer", "s3cret", false, "unencrypted connection", false, ""},
      {"credentials but auth not announced", NoTLS, false, "127.0.0.1", "localhost", "none", false, "mailer", "s3cret", false, "smtp: server doesn't support AUTH", false, ""},
      {"username without password skips auth", NoTLS, false, "127.0.0.1", "localhost", "none", false, "mailer", "", true, nullptr, false, ""},
      {"wrong password", Implicit, true, "127.0.0.1", "localhost", "tls", false, "mailer", "nope", false, "smtp auth: 535", true, ""},
      {"html with unknown mode sends plain", NoTLS, false, "127.0.0.1", "127.0.0.1", "xyz", false, "", "", true, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opts{"--bind", c.bind};
    if (c.sinkTLS == Implicit) for (auto& a : tlsArgs("--implicit-tls")) opts.push_back(a);
    if (c.sinkTLS == Offered) for (auto& a : tlsArgs("--starttls")) opts.push_back(a);
    if (c.sinkAuth) opts.push_back("--auth");
    // Built anew for each row, so the records read below can only come from this row's message.
    Sink sink(opts);
    ASSERT_GT(sink.port(), 0);
    // The lone "." would end the message early if it were not doubled, and ".hidden" would lose
    // its dot at the server, so the body arrives whole only when the stuffing works.
    std::string body = "Your code:\n.\n.hidden\n123456";
    // Send and SendHTML share a signature, so one pointer serves both. A call through a function
    // pointer gets no default arguments, which is why limits_ is passed even though other calls
    // leave it out.
    auto send = c.html ? SendHTML : Send;
    // Without a user the sender must be configured; with one, an empty sender falls back to it.
    std::string sender = *c.user ? c.user : "noreply@example.com";
    auto st = send("bob@example.com", "Grüße", body, c.host, sink.port(), c.user, c.pass, *c.user ? "" : sender,
                   c.useTLS, c.mode, limits_);
    auto recs = sink.records();
    // The expected text is matched as a prefix, since what follows may come from the server or the
    // TLS library. Nothing may have been recorded either, also where the failure came after
    // connecting, as with the wrong password.
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message.rfind(c.wantError, 0), 0u) << st.error().message;
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.mailFrom, sender);
    EXPECT_EQ(r.rcpt, std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(r.tls, c.wantTLS);
    EXPECT_EQ(r.login, c.wantLogin);
    // The two forms differ in their headers: HTML mail carries From and MIME-Version, plain mail
    // neither. In the plain case the sender therefore shows only in the envelope, checked above
    // through mailFrom.
    std::string want = c.html ? "To: bob@example.com\r\nFrom: " + sender +
                                    "\r\nSubject: Grüße\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                              : std::string("To: bob@example.com\r\nSubject: Grüße\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
    // The server has removed the doubled dots again, so the record holds the body as written, with
    // CRLF line ends and the final one added.
    want += "Your code:\r\n.\r\n.hidden\r\n123456\r\n";
    EXPECT_EQ(r.data, want);
  }
}

TEST_F(EmailTest, SenderPassesUnchangedAndLineBreaksAreRefused) {
  QUARN_REQUIRE_SMTP_SINK();
  Sink sink({});
  ASSERT_GT(sink.port(), 0);
  // The sender goes to the server unchanged, display name and all; this one refuses it.
  auto named = SendHTML("bob@example.com", "Hi", "<p>x</p>", "127.0.0.1", sink.port(), "", "",
                        "Quarn <no-reply@example.com>", false, "none", limits_);
  ASSERT_FALSE(named);
  // The error starts with the server's own reply code, so the refusal came from the server and not
  // from a check on our side.
  EXPECT_EQ(named.error().message.rfind("501 ", 0), 0u) << named.error().message;
  ASSERT_TRUE(SendHTML("bob@example.com", "Hi", "<p>x</p>", "127.0.0.1", sink.port(), "", "", "no-reply@example.com", false, "none", limits_));
  struct Case {
    const char* to;
    const char* subject;
    const char* from;
  } refused[] = {
      {"bob@example.com\r\nRCPT TO:<eve@example.com>", "Hi", "a@example.com"},
      {"bob@example.com", "Hi", "a@example.com\nX: y"},
      {"bob@example.com", "Hi\r\nBcc: eve@example.com", "a@example.com"},
  };
  for (const auto& c : refused) {
    auto st = Send(c.to, c.subject, "x", "127.0.0.1", sink.port(), "", "", c.from, false, "none", limits_);
    EXPECT_FALSE(st) << c.to << " / " << c.subject << " / " << c.from;
  }
  auto recs = sink.records();
  // Of the five attempts only the one with the bare address got through; the refused ones left no
  // record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].mailFrom, "no-reply@example.com");
  EXPECT_NE(recs[0].data.find("\r\nFrom: no-reply@example.com\r\n"), std::string::npos);
}

TEST_F(EmailTest, UntrustedCertificateIsRefused) {
  QUARN_REQUIRE_SMTP_SINK();
  Sink sink(tlsArgs("--implicit-tls"));
  ASSERT_GT(sink.port(), 0);
  // The certificate names localhost and 127.0.0.1 only.
  struct Case {
    const char* host;
    const char* caFile;
  } cases[] = {{"127.0.0.1", "/dev/null"}};
  for (const auto& c : cases) {
    // An empty bundle trusts no issuer, while the host still matches a name in the certificate.
    // The refusal is thus down to trust alone and not to a name mismatch.
    setenv("SSL_CERT_FILE", c.caFile, 1);
    auto st = Send("bob@example.com", "s", "b", c.host, sink.port(), "", "", "a@example.com", false, "ssl", limits_);
    // Restored before the assertions, because a fatal one returns from the test at once and would
    // leave the empty bundle in place for those that follow.
    setenv("SSL_CERT_FILE", certs_->path("ca.pem").c_str(), 1);
    ASSERT_FALSE(st);
    // The prefix places the failure in the TLS handshake, before any SMTP command is sent.
    EXPECT_EQ(st.error().message.rfind("smtp tls dial: ", 0), 0u) << st.error().message;
  }
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(EmailTest, MuteServerMeetsTheTimeLimit) {
  QUARN_REQUIRE_SMTP_SINK();
  Sink sink({"--mute"});
  ASSERT_GT(sink.port(), 0);
  // Much shorter than limits_, so that three modes in a row can run into the limit without holding
  // up the suite.
  Limits quick{std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
  // The modes wait at different points: "plain" and "starttls" for the server's greeting, "ssl"
  // for its part of the handshake. The limit has to cover both, with the same error text.
  for (const char* mode : {"plain", "starttls", "ssl"}) {
    auto st = Send("bob@example.com", "s", "b", "127.0.0.1", sink.port(), "", "", "a@example.com", false, mode, quick);
    ASSERT_FALSE(st) << mode;
    EXPECT_NE(st.error().message.find("i/o timeout"), std::string::npos) << st.error().message;
  }
}

TEST_F(EmailTest, SwaksDeliversTheSameWayThroughTheSameServer) {
  QUARN_REQUIRE_SMTP_SINK();
  if (RunCommand("command -v swaks >/dev/null").status != 0) {
    if (InCI()) FAIL() << "swaks is missing (scripts/bootstrap installs it)";
    GTEST_SKIP() << "swaks is not installed";
  }
  Sink sink(tlsArgs("--starttls"));
  ASSERT_GT(sink.port(), 0);
  // Holds what Send should produce from "hi\n.dot": the same headers, CRLF line ends and no final
  // line break. The line starting with a dot makes both clients stuff it.
  std::string msg = "To: bob@example.com\r\nSubject: x\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nhi\r\n.dot";
  TempDir dir("email-swaks");
  quarn::testing::WriteFile(dir.path() / "msg", msg);
  auto r = RunCommand("swaks --silent 2 --server 127.0.0.1 --port " + std::to_string(sink.port()) +
                      " --tls --tls-verify --tls-ca-path " + certs_->path("ca.pem") +
                      " --from a@example.com --to bob@example.com --data @" + dir.str() + "/msg 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(Send("bob@example.com", "x", "hi\n.dot", "127.0.0.1", sink.port(), "", "", "a@example.com", false, "starttls", limits_));
  // Both clients used the same sink one after the other, so record 0 is from swaks and record 1
  // from Send. Equal data means that headers, dot handling and the final line end agree with an
  // independent client.
  auto recs = sink.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].data, recs[1].data);
  EXPECT_EQ(recs[0].tls, recs[1].tls);
}

}  // namespace
}  // namespace quarn::email
