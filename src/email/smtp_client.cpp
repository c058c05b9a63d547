/*
 * Hands one message to an SMTP server over a clear, upgraded or TLS-from-the-start connection.
 * Deliver checks the addresses, dials, lets deliverOn run the steps in the order the transport
 * demands, and closes the socket. Session speaks the protocol on top of Connection, which turns
 * each asynchronous socket operation into a blocking call. Connection remembers whether TLS is up
 * and Session remembers what the last EHLO offered; both decide later steps. A failed step ends
 * the delivery, except EHLO, after which HELO is tried.
 */
#include "email/smtp_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "common/encoding.h"

namespace quarn::email::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;



struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // The code appears once, before the first line: code 550 with lines "no" and "bye" gives "550
  // no", a line break, then "bye".
  std::string text() const {
    std::string out = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : " ") + lines[i];
    return out;
  }
};

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One connection with a deadline on every step: each async operation runs the context for at
// most its limit, and a step that does not finish closes the socket.
class Connection {
 public:
  Connection(std::string host, const Limits& limits)
      : host_(std::move(host)), limits_(limits), ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_) {}

  Status Dial(int port) {
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host_, std::to_string(port), ec);
    if (ec) return Fail(ec.message());
    return run(limits_.connect, [&](auto done) {
      asio::async_connect(stream_.next_layer(), endpoints, [done](auto e, auto&&) { done(e); });
    });
  }

  Status Handshake() {
    ssl_.set_default_verify_paths();
    SSL* ssl = stream_.native_handle();
    // Set on the handle, not on the context: stream_ created the handle in the constructor, and it
    // would not pick up a verify mode set on the context afterwards.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    // Used only to tell a name from an address literal. A name is sent as SNI and matched against
    // the certificate's host names; a literal must not go into SNI and is matched against the
    // certificate's IP addresses.
    asio::ip::make_address(host_, ec);
    if (ec) {
      SSL_set_tlsext_host_name(ssl, host_.c_str());
      X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    }
    auto st = run(limits_.io, [&](auto done) {
      stream_.async_handshake(asio::ssl::stream_base::client, [done](auto e) { done(e); });
    });
    // From here on Read and Write use the TLS stream, and Auth accepts a remote host.
    if (st) secure_ = true;
    return st;
  }

  bool secure() const { return secure_; }

  // Collects lines until one has no '-' after its code. "250-AUTH PLAIN" with its CR LF gives n =
  // 16, a 14-character line, code 250 and text "AUTH PLAIN"; the '-' asks for another line, while
  // "250 OK" or a bare "250" ends the reply. The code of the last line is the one kept.
  tl::expected<Reply, Error> Read() {
    Reply reply;
    for (;;) {
      size_t n = 0;
      auto st = run(limits_.io, [&](auto done) {
        auto handler = [done, &n](auto e, size_t got) {
          n = got;
          done(e);
        };
        if (secure_) asio::async_read_until(stream_, asio::dynamic_buffer(in_), "\r\n", handler);
        else asio::async_read_until(stream_.next_layer(), asio::dynamic_buffer(in_), "\r\n", handler);
      });
      if (!st) return tl::unexpected(st.error());
      std::string line = in_.substr(0, n - 2);
      // Removes just this line; the read may have brought in more, which the next pass or the next
      // Read takes from in_.
      in_.erase(0, n);
      if (line.size() < 3 || line[0] < '1' || line[0] > '5') return Fail("short response: " + line);
      reply.code = std::stoi(line.substr(0, 3));
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return reply;
      if (line[3] != '-') return Fail("invalid response: " + line);
    }
  }

  Status Write(std::string_view bytes) {
    return run(limits_.io, [&](auto done) {
      auto handler = [done](auto e, size_t) { done(e); };
      if (secure_) asio::async_write(stream_, asio::buffer(bytes), handler);
      else asio::async_write(stream_.next_layer(), asio::buffer(bytes), handler);
    });
  }

  // Sends a command and expects a reply of the given class (2 or 3).
  tl::expected<Reply, Error> Cmd(std::string_view line, int expectClass) {
    // The temporary string may be passed as a view because Write returns only once its operation
    // has ended, even after a timeout.
    if (auto st = Write(std::string(line) + "\r\n"); !st) return tl::unexpected(st.error());
    auto reply = Read();
    if (!reply) return reply;
    // The first digit is the class: 250 / 100 is 2, 354 / 100 is 3. The error carries the server's
    // own text.
    if (reply->code / 100 != expectClass) return Fail(reply->text());
    return reply;
  }

  // Errors are ignored, so closing again after a timeout has already closed the socket does no
  // harm.
  void Close() {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

 private:
  // Starts one operation and drives the context until its handler has run or the limit is over.
  // The handlers hold references to locals here and in Read, so this must not return while one is
  // still pending.
  template <class Start>
  Status run(std::chrono::milliseconds limit, Start start) {
    bool finished = false;
    boost::system::error_code result;
    start([&finished, &result](boost::system::error_code e) {
      finished = true;
      result = e;
    });
    // A context that has run out of work stays stopped, and without a restart the next run would
    // return at once.
    io_.restart();
    io_.run_for(limit);
    if (!finished) {
      Close();
      io_.restart();
      // Closing the socket cancels the operation; this second run lets its handler fire with the
      // cancellation error while the locals it refers to still exist.
      io_.run();
      return Fail("i/o timeout");
    }
    if (result) return Fail(result.message());
    return {};
  }

  std::string host_;
  Limits limits_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  // Declared after io_ and ssl_ because its constructor uses both, and destroyed before them.
  asio::ssl::stream<tcp::socket> stream_;
  std::string in_;
  bool secure_ = false;
};

Status wrap(Status st, std::string_view step) {
  if (!st) return Fail(st.error().Wrap(step));
  return {};
}

template <class T>
Status status(const tl::expected<T, Error>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// Borrows the connection, which must outlive it.
struct Session {
  Connection& conn;
  std::vector<std::string> extensions;  // EHLO keywords, upper-case, with parameters

  Status Greet() { return status(conn.Read()); }

  Status Hello() {
    auto reply = conn.Cmd("EHLO localhost", 2);
    // Cleared before the reply is judged, so a server that only knows HELO ends up with no
    // extensions.
    extensions.clear();
    if (!reply) return status(conn.Cmd("HELO localhost", 2));
    // Starts at 1 because the first line of an EHLO reply is the server's greeting, not an
    // extension.
    for (size_t i = 1; i < reply->lines.size(); ++i) {
      std::string ext = reply->lines[i];
      for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      extensions.push_back(ext);
    }
    return {};
  }

  // Matches the whole keyword: "AUTH PLAIN LOGIN" has "AUTH", but "AUTHX" does not. The keyword
  // must be given in upper case.
  bool Has(std::string_view keyword) const {
    for (const auto& e : extensions)
      if (e.compare(0, keyword.size(), keyword) == 0 && (e.size() == keyword.size() || e[keyword.size()] == ' '))
        return true;
    return false;
  }

  Status StartTLS() {
    if (!Has("STARTTLS")) return Fail("server does not offer STARTTLS");
    if (auto r = conn.Cmd("STARTTLS", 2); !r) return Fail(r.error());
    if (auto st = conn.Handshake(); !st) return st;
    // The list from before the upgrade no longer counts, so the server is asked again over TLS.
    return Hello();
  }

  // PLAIN with an empty authorisation identity; never over a clear connection to another host.
  Status Auth(const Envelope& env) {
    if (!conn.secure() && !isLocalHost(env.host)) return Fail("unencrypted connection");
    std::string token;
    // The token is NUL, user name, NUL, password: user "a" with password "b" makes four bytes
    // before Base64.
    token.push_back('\0');
    token += env.username;
    token.push_back('\0');
    token += env.password;
    return status(conn.Cmd("AUTH PLAIN " + common::Base64Encode(token), 2));
  }

  Status Transaction(const Envelope& env) {
    if (auto r = conn.Cmd("MAIL FROM:<" + env.sender + ">", 2); !r) return Fail(r.error());
    if (auto r = conn.Cmd("RCPT TO:<" + env.recipient + ">", 2); !r) return Fail(r.error());
    // DATA is answered with a 3xx code that invites the message; the real verdict comes in the
    // reply read after the message has been written.
    if (auto r = conn.Cmd("DATA", 3); !r) return Fail(r.error());
    if (auto st = conn.Write(DataBytes(env.message)); !st) return st;
    auto reply = conn.Read();
    if (!reply) return Fail(reply.error());
    if (reply->code / 100 != 2) return Fail(reply->text());
    return status(conn.Cmd("QUIT", 2));
  }
};

bool authSet(const Envelope& env) { return !env.username.empty() && !env.password.empty(); }

Status deliverOn(Connection& conn, Transport transport, const Envelope& env) {
  Session session{conn, {}};
  switch (transport) {
    case Transport::ImplicitTLS:
      // Here the server expects TLS before it sends its greeting, so the handshake precedes Greet.
      if (auto st = conn.Handshake(); !st) return wrap(st, "smtp tls dial");
      if (auto st = session.Greet(); !st) return wrap(st, "smtp new client");
      if (auto st = session.Hello(); !st) return st;
      if (authSet(env))
        if (auto st = session.Auth(env); !st) return wrap(st, "smtp auth");
      return session.Transaction(env);
    case Transport::StartTLS:
      if (auto st = session.Greet(); !st) return wrap(st, "smtp dial");
      if (auto st = session.Hello(); !st) return wrap(st, "smtp starttls");
      if (auto st = session.StartTLS(); !st) return wrap(st, "smtp starttls");
      if (authSet(env))
        if (auto st = session.Auth(env); !st) return wrap(st, "smtp auth");
      return session.Transaction(env);
    case Transport::Opportunistic:
      if (auto st = session.Greet(); !st) return st;
      if (auto st = session.Hello(); !st) return st;
      // TLS is used when offered, but once tried, a failed upgrade ends the delivery and does not
      // fall back to clear text.
      if (session.Has("STARTTLS"))
        if (auto st = session.StartTLS(); !st) return st;
      if (authSet(env)) {
        // Looks at the newest list, which is the one read over TLS if the upgrade took place.
        if (!session.Has("AUTH")) return Fail("smtp: server doesn't support AUTH");
        if (auto st = session.Auth(env); !st) return st;
      }
      return session.Transaction(env);
  }
  return Fail("smtp: unknown transport");
}

}  // namespace

// ".a", LF, "b" becomes "..a", CR LF, "b", CR LF, ".", CR LF. An empty message yields just the
// terminating line.
std::string DataBytes(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n') {
      // A CR already copied is not doubled, so CR LF input passes through unchanged.
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      lineStart = true;
      continue;
    }
    out.push_back(c);
    lineStart = false;
  }
  // The terminating dot must stand on its own line; a message that already ends in a line break
  // gets no extra blank line.
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

Status Deliver(Transport transport, const Envelope& env, const Limits& limits) {
  // Addresses go into command lines and headers: a line break would inject commands or headers.
  if (hasLineBreak(env.sender) || hasLineBreak(env.recipient))
    return Fail("smtp: A line must not contain CR or LF");
  Connection conn(env.host, limits);
  if (auto st = conn.Dial(env.port); !st)
    return wrap(st, transport == Transport::ImplicitTLS ? "smtp tls dial" : "smtp dial");
  auto st = deliverOn(conn, transport, env);
  conn.Close();
  return st;
}

}  // namespace quarn::email::detail
