/*
 * Builds a mail message from plain arguments and hands it to the SMTP client with a chosen
 * transport. Send and SendHTML differ in one flag to deliver, which checks the input, fills an
 * Envelope, lets ResolveMode pick the transport and returns the client's result. No state is kept
 * between calls.
 */
#include "email/email.h"

#include <optional>

#include "common/unicode.h"
#include "email/smtp_client.h"

namespace quarn::email {
namespace detail {

// An explicit mode wins over port and useTLS, which count just for an empty mode or "auto". There
// port 465 is tested first, so it gives implicit TLS whatever useTLS says; port 25 gives StartTLS
// with useTLS and Opportunistic without. An unknown word gives nullopt, and the caller decides
// what that means.
std::optional<Transport> ResolveMode(std::string_view configured, int port, bool useTLS) {
  std::string mode = common::ToLowerUnicode(common::TrimSpace(configured));
  if (mode == "ssl" || mode == "tls" || mode == "smtps") return Transport::ImplicitTLS;
  if (mode == "starttls") return Transport::StartTLS;
  if (mode == "none" || mode == "plain") return Transport::Opportunistic;
  if (mode.empty() || mode == "auto") {
    if (port == 465) return Transport::ImplicitTLS;
    if (port == 587 || port == 2525 || useTLS) return Transport::StartTLS;
    return Transport::Opportunistic;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::Transport;

Status deliver(bool html, std::string_view to, std::string_view subject, std::string_view body,
                       std::string_view host, int port, std::string_view username, std::string_view password,
                       std::string_view from, bool useTLS, std::string_view mode, const Limits& limits) {
  if (host.empty() || port == 0) return Fail("email: SMTP host and port required");
  detail::Envelope env;
  env.host = std::string(host);
  env.port = port;
  // A user name without a password, or the reverse, leaves both empty in the envelope.
  if (!username.empty() && !password.empty()) {
    env.username = std::string(username);
    env.password = std::string(password);
  }
  // The user name stands in for a missing sender address, even when it was not kept as a login
  // above.
  env.sender = std::string(from.empty() ? username : from);
  env.recipient = std::string(to);
  // The subject is written raw into the header block; a line break would let a caller add headers.
  if (subject.find_first_of("\r\n") != std::string_view::npos)
    return Fail("smtp: A line must not contain CR or LF");
  std::string& msg = env.message;
  // The 160 bytes are room for the headers, to spare reallocations; longer headers still fit.
  msg.reserve(body.size() + 160);
  msg.append("To: ").append(to).append("\r\n");
  if (html) msg.append("From: ").append(env.sender).append("\r\n");
  msg.append("Subject: ").append(subject).append("\r\n");
  if (html) {
    msg.append("MIME-Version: 1.0\r\n");
    msg.append("Content-Type: text/html; charset=UTF-8\r\n");
  } else {
    msg.append("Content-Type: text/plain; charset=UTF-8\r\n");
  }
  // The empty line ends the headers; what follows is the body.
  msg.append("\r\n").append(body);

  auto transport = detail::ResolveMode(mode, port, useTLS);
  // Reached before any connection is made, so a rejected mode sends nothing.
  if (!transport) {
    if (!html) return Fail("email: invalid SMTP mode \"" + std::string(mode) + "\"");
    transport = Transport::Opportunistic;
  }
  return detail::Deliver(*transport, env, limits);
}

}  // namespace

Status Send(std::string_view to, std::string_view subject, std::string_view body, std::string_view host,
                    int port, std::string_view username, std::string_view password, std::string_view from,
                    bool useTLS, std::string_view mode, const Limits& limits) {
  return deliver(false, to, subject, body, host, port, username, password, from, useTLS, mode, limits);
}

Status SendHTML(std::string_view to, std::string_view subject, std::string_view body, std::string_view host,
                        int port, std::string_view username, std::string_view password, std::string_view from,
                        bool useTLS, std::string_view mode, const Limits& limits) {
  return deliver(true, to, subject, body, host, port, username, password, from, useTLS, mode, limits);
}

std::string NormalizeEmail(std::string_view address) {
  return common::ToLowerUnicode(common::TrimSpace(address));
}

}  // namespace quarn::email
