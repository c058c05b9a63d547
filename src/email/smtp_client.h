#pragma once
// The SMTP conversation itself, on Asio and OpenSSL.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "email/email.h"

namespace quarn::email::detail {

enum class Transport { ImplicitTLS, StartTLS, Opportunistic };

// The configured mode, trimmed and lower-cased; empty or "auto" chooses by port. nullopt: unknown.
std::optional<Transport> ResolveMode(std::string_view mode, int port, bool useTLS);

struct Envelope {
  std::string host;
  int port = 0;
  std::string username;  // authentication only when both are set
  std::string password;
  std::string sender;
  std::string recipient;
  std::string message;  // headers and body; dot-stuffing and CR LF happen on the wire
};

Status Deliver(Transport transport, const Envelope& envelope, const Limits& limits);

// Message bytes as they go after DATA: bare LF becomes CR LF, lines starting with "." get
// another one, and the terminating "." line is appended.
std::string DataBytes(std::string_view message);

}  // namespace quarn::email::detail
