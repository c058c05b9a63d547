#include "api/handlers/setup_payload.h"

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <regex>
#include <vector>

#include "api/handlers/setup.h"
#include "api/reply.h"
#include "common/unicode.h"

namespace quarn::api::setup {
namespace {

using nlohmann::ordered_json;
using config::Config;

enum class Kind { Text, Int, Bool };

struct Field {
  const char* key;
  Kind kind;
  ordered_json fallback;
  const char* section;
  const char* fileKey;
  std::function<ordered_json(const Config&)> read;
};

#define TEXT(k, d, s, f, member) {k, Kind::Text, d, s, f, [](const Config& c) { return ordered_json(c.member); }}
#define INT(k, d, s, f, member) {k, Kind::Int, d, s, f, [](const Config& c) { return ordered_json(c.member); }}
#define BOOL(k, d, s, f, member) {k, Kind::Bool, d, s, f, [](const Config& c) { return ordered_json(c.member); }}

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      TEXT("db_host", "localhost", "database", "host", Database.Host),
      INT("db_port", 5432, "database", "port", Database.Port),
      TEXT("db_name", "quarn", "database", "name", Database.Name),
      TEXT("db_user", "postgres", "database", "user", Database.User),
      TEXT("db_password", "", "database", "password", Database.Password),
      TEXT("db_ssl_mode", "disable", "database", "sslmode", Database.SSLMode),
      TEXT("jwt_secret", "", "jwt", "secret", JWT.Secret),
      INT("jwt_expire_hours", 72, "jwt", "expire_hours", JWT.ExpireHours),
      TEXT("env", "development", "server", "env", Server.Env),
      TEXT("http_addr", ":9087", "server", "http_addr", Server.HTTPAddr),
      TEXT("agent_grpc_addr", "0.0.0.0:9090", "server", "agent_grpc_addr", Server.AgentGRPCAddr),
      TEXT("grpc_domain", "", "server", "grpc_domain", Server.GRPCDomain),
      TEXT("base_url", "", "server", "base_url", Server.BaseURL),
      BOOL("cors_enabled", true, "server", "cors_enabled", Server.CORSEnabled),
      TEXT("cors_allow_origins", "http://localhost:3000,http://localhost:5173", "server", "cors_allow_origins",
           Server.CORSAllowOrigins),
      TEXT("cors_allow_methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS", "server", "cors_allow_methods",
           Server.CORSAllowMethods),
      TEXT("cors_allow_headers", "Origin,Content-Type,Accept,Authorization", "server", "cors_allow_headers",
           Server.CORSAllowHeaders),
      TEXT("cors_expose_headers", "", "server", "cors_expose_headers", Server.CORSExposeHeaders),
      BOOL("cors_allow_credentials", true, "server", "cors_allow_credentials", Server.CORSAllowCredentials),
      INT("cors_max_age_sec", 600, "server", "cors_max_age_sec", Server.CORSMaxAgeSec),
      BOOL("security_headers_enabled", true, "server", "security_headers_enabled", Server.SecurityHeadersEnabled),
      BOOL("rate_limit_enabled", true, "server", "rate_limit_enabled", Server.RateLimitEnabled),
      INT("rate_limit_max", 120, "server", "rate_limit_max", Server.RateLimitMax),
      INT("rate_limit_expiration_sec", 60, "server", "rate_limit_expiration_sec", Server.RateLimitExpirationSec),
      INT("rate_limit_auth_max", 30, "server", "rate_limit_auth_max", Server.RateLimitAuthMax),
      INT("rate_limit_auth_expiration_sec", 60, "server", "rate_limit_auth_expiration_sec",
          Server.RateLimitAuthExpirationSec),
      INT("rate_limit_otp_max", 5, "server", "rate_limit_otp_max", Server.RateLimitOTPMax),
      INT("rate_limit_otp_expiration_sec", 300, "server", "rate_limit_otp_expiration_sec",
          Server.RateLimitOTPExpirationSec),
      INT("rate_limit_renew_max", 10, "server", "rate_limit_renew_max", Server.RateLimitRenewMax),
      INT("rate_limit_renew_expiration_sec", 60, "server", "rate_limit_renew_expiration_sec",
          Server.RateLimitRenewExpirationSec),
      INT("rate_limit_read_max", 240, "server", "rate_limit_read_max", Server.RateLimitReadMax),
      INT("rate_limit_read_expiration_sec", 60, "server", "rate_limit_read_expiration_sec",
          Server.RateLimitReadExpirationSec),
      INT("rate_limit_write_max", 120, "server", "rate_limit_write_max", Server.RateLimitWriteMax),
      INT("rate_limit_write_expiration_sec", 60, "server", "rate_limit_write_expiration_sec",
          Server.RateLimitWriteExpirationSec),
      INT("rate_limit_register_max", 10, "server", "rate_limit_register_max", Server.RateLimitRegisterMax),
      INT("rate_limit_register_expiration_sec", 300, "server", "rate_limit_register_expiration_sec",
          Server.RateLimitRegisterExpirationSec),
      INT("rate_limit_login_max", 20, "server", "rate_limit_login_max", Server.RateLimitLoginMax),
      INT("rate_limit_login_expiration_sec", 60, "server", "rate_limit_login_expiration_sec",
          Server.RateLimitLoginExpirationSec),
      INT("login_max_attempts", 5, "server", "login_max_attempts", Server.LoginMaxAttempts),
      INT("login_lock_minutes", 15, "server", "login_lock_minutes", Server.LoginLockMinutes),
      TEXT("smtp_host", "", "smtp", "host", SMTP.Host),
      INT("smtp_port", 587, "smtp", "port", SMTP.Port),
      TEXT("smtp_encryption", "starttls", "smtp", "encryption", SMTP.Encryption),
      TEXT("smtp_username", "", "smtp", "username", SMTP.Username),
      TEXT("smtp_password", "", "smtp", "password", SMTP.Password),
      TEXT("smtp_from", "Quarn <no-reply@localhost>", "smtp", "from", SMTP.From),
      INT("smtp_otp_expiry_min", 10, "smtp", "otp_expiry_min", SMTP.OTPExpiryMin),
      TEXT("mtls_certs_dir", "certs", "mtls", "certs_dir", MTLS.CertsDir),
      INT("mtls_cert_validity_days", 365, "mtls", "cert_validity_days", MTLS.CertValidityDays),
      BOOL("mtls_server_cert_auto_renew", true, "mtls", "server_cert_auto_renew", MTLS.ServerCertAutoRenew),
      INT("mtls_server_cert_renew_before_days", 30, "mtls", "server_cert_renew_before_days",
          MTLS.ServerCertRenewBefore),
      TEXT("geo_country_db_path", "./security-data/geoip/country.mmdb", "geo", "country_db_path", Geo.CountryDBPath),
      TEXT("geo_city_db_path", "./security-data/geoip/GeoLite2-City_20260213/GeoLite2-City.mmdb", "geo",
           "city_db_path", Geo.CityDBPath),
      TEXT("geo_asn_db_path", "./security-data/geoip/GeoLite2-ASN_20260214/GeoLite2-ASN.mmdb", "geo", "asn_db_path",
           Geo.ASNDBPath),
      TEXT("bot_ua_bad_bot_file", "./security-data/user-agents/bot.txt", "bot_defaults", "ua_bad_bot_file",
           BotDefaults.UABadBotFile),
      TEXT("bot_ja3_blacklist_file", "./security-data/ja3/ja3.txt", "bot_defaults", "ja3_blacklist_file",
           BotDefaults.JA3BlacklistFile),
  };
  return table;
}

#undef TEXT
#undef INT
#undef BOOL

bool isSecret(std::string_view key) { return key == "db_password" || key == "jwt_secret" || key == "smtp_password"; }

ordered_json zeroOf(Kind k) {
  switch (k) {
    case Kind::Text: return "";
    case Kind::Int: return int64_t{0};
    case Kind::Bool: return false;
  }
  return nullptr;
}

}  // namespace

Result<Payload> DefaultPayload() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail("random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char b : buf) {
    secret += hex[b >> 4];
    secret += hex[b & 15];
  }
  Payload p = Payload::object();
  for (const auto& f : fields()) p[f.key] = std::string_view(f.key) == "jwt_secret" ? ordered_json(secret) : f.fallback;
  return p;
}

Payload PayloadFromConfig(const Config& cfg) {
  Payload p = Payload::object();
  for (const auto& f : fields()) p[f.key] = isSecret(f.key) ? ordered_json("") : f.read(cfg);
  return p;
}

Result<Payload> DecodePayload(std::string_view body) {
  ordered_json in = ordered_json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return Fail("invalid body");
  Payload p = Payload::object();
  for (const auto& f : fields()) {
    auto it = in.find(f.key);
    if (it == in.end() || it->is_null()) {
      p[f.key] = zeroOf(f.kind);
      continue;
    }
    bool fits = (f.kind == Kind::Text && it->is_string()) || (f.kind == Kind::Bool && it->is_boolean()) ||
                (f.kind == Kind::Int && it->is_number_integer());
    if (!fits) return Fail("invalid body");
    p[f.key] = *it;
  }
  return p;
}

Payload normalized(Payload p) {
  for (const auto& f : fields()) {
    if (f.kind != Kind::Text || std::string_view(f.key) == "db_password" || std::string_view(f.key) == "smtp_password")
      continue;
    p[f.key] = std::string(common::TrimSpace(p[f.key].get<std::string>()));
  }
  return p;
}

std::optional<std::string> validateConfigPayload(const Payload& p) {
  for (const char* key : {"db_host", "db_name", "db_user", "jwt_secret"})
    if (p.at(key).get<std::string>().empty()) return std::string(key) + " is required";
  for (const char* key :
       {"db_port", "jwt_expire_hours", "smtp_port", "smtp_otp_expiry_min", "rate_limit_max"})
    if (p.at(key).get<int64_t>() <= 0) return std::string(key) + " must be greater than 0";
  return std::nullopt;
}

std::string ConfigYAML(const Payload& p) {
  std::string out = "# Quarn configuration \u2014 generated by setup wizard\n# Override with QUARN_* environment variables.\n";
  for (const char* section : {"server", "database", "jwt", "smtp", "mtls", "geo", "bot_defaults"}) {
    out += "\n";
    out += section;
    out += ":\n";
    for (const auto& f : fields()) {
      if (std::string_view(f.section) != section) continue;
      const ordered_json& v = p.at(f.key);
      std::string value;
      switch (f.kind) {
        case Kind::Text: value = yamlString(v.get<std::string>()); break;
        case Kind::Int: value = std::to_string(v.get<int64_t>()); break;
        case Kind::Bool: value = v.get<bool>() ? "true" : "false"; break;
      }
      out += "  ";
      out += f.fileKey;
      out += ": " + value + "\n";
    }
  }
  return out;
}

// Plain scalars that a YAML 1.1 reader resolves to something other than a string (booleans such
// as "yes" or "off", octal "0123", dates, null): the writer leaves them plain, so they are quoted.
bool resolvesToNonString(const std::string& plain) {
  static const std::regex implicit(
      "yes|Yes|YES|no|No|NO|y|Y|n|N|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|~|null|Null|NULL|=|<<"
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?");
  return std::regex_match(plain, implicit);
}

std::string yamlString(std::string_view s) {
  YAML::Emitter e;
  e << std::string(s);
  if (!e.good()) return JSONString(s);
  std::string out(common::TrimSpace(e.c_str()));
  if (out.empty() || out[0] == '"' || out[0] == '\'' || !resolvesToNonString(out)) return out;
  YAML::Emitter quoted;
  quoted << YAML::DoubleQuoted << std::string(s);
  if (!quoted.good()) return JSONString(s);
  return std::string(common::TrimSpace(quoted.c_str()));
}

}  // namespace quarn::api::setup
