#pragma once
// Outgoing mail: one SMTP connection per message, one recipient, no queue and no retry.
// Failures are returned to the caller; nothing here writes a log.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::email {

// The settings a sender of HTML mail keeps.
struct Config {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  bool UseTLS = false;
  std::string Mode;
};

// A server that accepts the connection and never answers must not hold a sending task for ever.
struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds io{30'000};
};

// Plain-text mail. The server certificate is checked against the system's trusted roots
// (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR name another CA bundle).
Status Send(std::string_view to, std::string_view subject, std::string_view body, std::string_view host,
                    int port, std::string_view username, std::string_view password, std::string_view from,
                    bool useTLS, std::string_view mode, const Limits& limits = {});
// HTML mail; an unknown mode sends as "none" instead of failing.
Status SendHTML(std::string_view to, std::string_view subject, std::string_view body, std::string_view host,
                        int port, std::string_view username, std::string_view password, std::string_view from,
                        bool useTLS, std::string_view mode, const Limits& limits = {});

// The one normalisation of addresses typed by a person: Unicode white space trimmed, lower-cased.
std::string NormalizeEmail(std::string_view address);

}  // namespace quarn::email
