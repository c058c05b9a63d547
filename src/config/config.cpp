/*
 * Builds the Config in layers. Load reads at most one file into a flat map of dotted names, then
 * walks the table from keys() and takes each value from the environment, the file or the built-in
 * default, in that order. Every table entry carries its own conversion, so text that does not
 * convert stops the load with an error that names the key. Replacements for unusable values
 * follow, then a last pass over environment variables with older names. A caller gets either a
 * complete Config or the first error.
 */
#include "config/config.h"

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <variant>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

using Field = std::variant<std::string Config::*, int64_t Config::*, bool Config::*>;

// A key of the configuration: its dotted name, where it lands, and its default (none: the
// environment is consulted only when the file names the key).
struct Key {
  // Lower case, section and key joined by a dot, as readFile builds its names; an upper-case
  // letter here would keep the file's entry from being found.
  std::string dotted;
  // Converts the raw text and stores it in the field; on failure it sets the Result and leaves the
  // field as it was.
  std::function<void(Config&, const std::string&, Result<void>&)> assign;
  // An empty string is a default too: a key with "" can be set from the environment alone, a key
  // with none cannot.
  std::optional<std::string> def;
};

Result<int64_t> toNumber(const std::string& raw, const std::string& key) {
  std::string s(common::TrimSpace(raw));
  // Blank text is 0 and not an error, so a numeric key left empty in the file reaches the range
  // checks in Load as 0.
  if (s.empty()) return 0;
  // whole numbers in any base prefix; "5.0" and other floats are truncated
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. The text must be used up to its
  // terminator, or "5 days" would pass as 5.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno == 0 && end && *end == '\0') return v;
  errno = 0;
  // strtoll stops at the "." of "5.9" and the "e" of "1e3"; strtod reads both whole, and the cast
  // gives 5 and 1000. "inf" and "nan" also parse here, but have no integer value, hence the
  // isfinite test.
  double d = std::strtod(s.c_str(), &end);
  if (errno == 0 && end && *end == '\0' && std::isfinite(d)) return static_cast<int64_t>(d);
  return Fail("cannot parse \"" + raw + "\" as a number for key \"" + key + "\"");
}

Result<bool> toSwitch(const std::string& raw, const std::string& key) {
  static const std::map<std::string, bool> words = {{"1", true},     {"t", true},     {"T", true},    {"TRUE", true},
                                                    {"true", true},  {"True", true},  {"0", false},   {"f", false},
                                                    {"F", false},    {"FALSE", false}, {"false", false}, {"False", false}};
  // Empty text means off. Other text must match a listed word exactly, without trimming: "yes",
  // "on" and " true" are refused.
  if (raw.empty()) return false;
  auto it = words.find(raw);
  if (it != words.end()) return it->second;
  return Fail("cannot parse \"" + raw + "\" as a switch for key \"" + key + "\"");
}

// Ties a dotted name to a field through two member pointers, Config to section and section to
// field. T is deduced from the field, so its declared type picks the conversion: strings are
// stored raw, int64_t goes through toNumber, and everything else through toSwitch.
template <class Section, class T>
Key key(std::string dotted, Section Config::*section, T Section::*field, std::optional<std::string> def) {
  Key k;
  k.def = std::move(def);
  k.dotted = dotted;
  // The name is captured by copy because the closure lives on in the static table after this call
  // returns.
  k.assign = [section, field, dotted](Config& c, const std::string& raw, Result<void>& err) {
    T& dst = c.*section.*field;
    if constexpr (std::is_same_v<T, std::string>) {
      dst = raw;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      auto v = toNumber(raw, dotted);
      if (!v) {
        err = Fail(v.error());
        return;
      }
      dst = *v;
    } else {
      auto v = toSwitch(raw, dotted);
      if (!v) {
        err = Fail(v.error());
        return;
      }
      dst = *v;
    }
  };
  return k;
}

const std::vector<Key>& keys() {
  using C = Config;
  using S = ServerConfig;
  // Built on the first call and shared from then on. Load visits the entries in this order, so of
  // two bad values the one listed earlier is reported. A new setting needs an entry here, or
  // neither the file nor the environment can reach it.
  static const std::vector<Key> all = {
      key("server.env", &C::Server, &S::Env, "development"),
      key("server.http_addr", &C::Server, &S::HTTPAddr, ":9087"),
      key("server.agent_grpc_addr", &C::Server, &S::AgentGRPCAddr, ":9090"),
      key("server.grpc_domain", &C::Server, &S::GRPCDomain, ""),
      key("server.base_url", &C::Server, &S::BaseURL, std::nullopt),
      key("server.cors_enabled", &C::Server, &S::CORSEnabled, "false"),
      key("server.cors_allow_origins", &C::Server, &S::CORSAllowOrigins, ""),
      key("server.cors_allow_methods", &C::Server, &S::CORSAllowMethods, "GET,POST,PUT,PATCH,DELETE,OPTIONS"),
      key("server.cors_allow_headers", &C::Server, &S::CORSAllowHeaders, "Origin,Content-Type,Accept,Authorization"),
      key("server.cors_expose_headers", &C::Server, &S::CORSExposeHeaders, ""),
      key("server.cors_allow_credentials", &C::Server, &S::CORSAllowCredentials, "false"),
      key("server.cors_max_age_sec", &C::Server, &S::CORSMaxAgeSec, "600"),
      key("server.security_headers_enabled", &C::Server, &S::SecurityHeadersEnabled, "true"),
      key("server.rate_limit_enabled", &C::Server, &S::RateLimitEnabled, "true"),
      key("server.rate_limit_max", &C::Server, &S::RateLimitMax, "120"),
      key("server.rate_limit_expiration_sec", &C::Server, &S::RateLimitExpirationSec, "60"),
      key("server.rate_limit_auth_max", &C::Server, &S::RateLimitAuthMax, "30"),
      key("server.rate_limit_auth_expiration_sec", &C::Server, &S::RateLimitAuthExpirationSec, "60"),
      key("server.rate_limit_otp_max", &C::Server, &S::RateLimitOTPMax, "5"),
      key("server.rate_limit_otp_expiration_sec", &C::Server, &S::RateLimitOTPExpirationSec, "300"),
      key("server.rate_limit_renew_max", &C::Server, &S::RateLimitRenewMax, "10"),
      key("server.rate_limit_renew_expiration_sec", &C::Server, &S::RateLimitRenewExpirationSec, "60"),
      key("server.rate_limit_read_max", &C::Server, &S::RateLimitReadMax, "240"),
      key("server.rate_limit_read_expiration_sec", &C::Server, &S::RateLimitReadExpirationSec, "60"),
      key("server.rate_limit_write_max", &C::Server, &S::RateLimitWriteMax, "120"),
      key("server.rate_limit_write_expiration_sec", &C::Server, &S::RateLimitWriteExpirationSec, "60"),
      key("server.rate_limit_register_max", &C::Server, &S::RateLimitRegisterMax, "10"),
      key("server.rate_limit_register_expiration_sec", &C::Server, &S::RateLimitRegisterExpirationSec, "300"),
      key("server.rate_limit_login_max", &C::Server, &S::RateLimitLoginMax, "20"),
      key("server.rate_limit_login_expiration_sec", &C::Server, &S::RateLimitLoginExpirationSec, "60"),
      key("server.rate_limit_agent_max", &C::Server, &S::RateLimitAgentMax, "300"),
      key("server.rate_limit_agent_expiration_sec", &C::Server, &S::RateLimitAgentExpirationSec, "60"),
      key("server.login_max_attempts", &C::Server, &S::LoginMaxAttempts, "5"),
      key("server.login_lock_minutes", &C::Server, &S::LoginLockMinutes, "15"),
      key("server.frontend_path", &C::Server, &S::FrontendPath, "frontend"),
      key("server.upstream_socket_dirs", &C::Server, &S::UpstreamSocketDirs, "/run,/var/run"),
      key("database.host", &C::Database, &DatabaseConfig::Host, "localhost"),
      key("database.port", &C::Database, &DatabaseConfig::Port, "5432"),
      key("database.name", &C::Database, &DatabaseConfig::Name, std::nullopt),
      key("database.user", &C::Database, &DatabaseConfig::User, std::nullopt),
      key("database.password", &C::Database, &DatabaseConfig::Password, std::nullopt),
      key("database.sslmode", &C::Database, &DatabaseConfig::SSLMode, "disable"),
      key("database.decision_retention_days", &C::Database, &DatabaseConfig::DecisionRetentionDays, "30"),
      key("jwt.secret", &C::JWT, &JWTConfig::Secret, ""),
      key("jwt.expire_hours", &C::JWT, &JWTConfig::ExpireHours, "72"),
      key("crs.default_dir", &C::CRS, &CRSConfig::DefaultDir, "security-data/crs"),
      key("crs.setup_file", &C::CRS, &CRSConfig::CRSSetup, "coreruleset/crs-setup.conf.example"),
      key("crs.rules_glob", &C::CRS, &CRSConfig::CRSRules, "coreruleset/rules/*.conf"),
      key("mtls.certs_dir", &C::MTLS, &MTLSConfig::CertsDir, "certs"),
      key("mtls.cert_validity_days", &C::MTLS, &MTLSConfig::CertValidityDays, "365"),
      key("mtls.server_cert_auto_renew", &C::MTLS, &MTLSConfig::ServerCertAutoRenew, "true"),
      key("mtls.server_cert_renew_before_days", &C::MTLS, &MTLSConfig::ServerCertRenewBefore, "30"),
      key("mtls.ca_key_secret", &C::MTLS, &MTLSConfig::CAKeySecret, ""),
      key("smtp.host", &C::SMTP, &SMTPConfig::Host, ""),
      key("smtp.port", &C::SMTP, &SMTPConfig::Port, "587"),
      key("smtp.username", &C::SMTP, &SMTPConfig::Username, std::nullopt),
      key("smtp.password", &C::SMTP, &SMTPConfig::Password, std::nullopt),
      key("smtp.from", &C::SMTP, &SMTPConfig::From, "Quarn <no-reply@quarn.local>"),
      key("smtp.encryption", &C::SMTP, &SMTPConfig::Encryption, "auto"),
      key("smtp.otp_expiry_min", &C::SMTP, &SMTPConfig::OTPExpiryMin, "10"),
      key("logs.cache_ttl_sec", &C::Logs, &LogsConfig::CacheTTLSec, "0"),
      key("geo.country_db_path", &C::Geo, &GeoConfig::CountryDBPath, "security-data/geoip/country.mmdb"),
      key("geo.city_db_path", &C::Geo, &GeoConfig::CityDBPath, "security-data/geoip/city.mmdb"),
      key("geo.asn_db_path", &C::Geo, &GeoConfig::ASNDBPath, "security-data/geoip/asn.mmdb"),
      key("geo.maxmind_license_key", &C::Geo, &GeoConfig::MaxMindLicenseKey, ""),
      key("bot_defaults.ua_bad_bot_file", &C::BotDefaults, &BotDefaultsConfig::UABadBotFile,
          "security-data/user-agents/bot.txt"),
      key("bot_defaults.ja3_blacklist_file", &C::BotDefaults, &BotDefaultsConfig::JA3BlacklistFile,
          "security-data/ja3/ja3.txt"),
      key("security_data.maxmind_url", &C::SecurityData, &SecurityDataConfig::MaxMindURL, ""),
      key("security_data.dbip_url", &C::SecurityData, &SecurityDataConfig::DBIPURL, ""),
      key("security_data.crs_url", &C::SecurityData, &SecurityDataConfig::CRSURL, ""),
      key("security_data.raw_url", &C::SecurityData, &SecurityDataConfig::RawURL, ""),
      key("security_data.sslbl_url", &C::SecurityData, &SecurityDataConfig::SSLBLURL, ""),
      key("security_data.bad_bot_url", &C::SecurityData, &SecurityDataConfig::BadBotURL, ""),
      key("security_data.ca_bundle", &C::SecurityData, &SecurityDataConfig::CABundle, ""),
      key("updates.feed_url", &C::Updates, &UpdatesConfig::FeedURL, "https://releases.quarn.dev"),
      key("updates.ca_bundle", &C::Updates, &UpdatesConfig::CABundle, ""),
      key("updates.manifest_timeout_sec", &C::Updates, &UpdatesConfig::ManifestTimeoutSec, "30"),
      key("updates.download_timeout_sec", &C::Updates, &UpdatesConfig::DownloadTimeoutSec, "600"),
      key("agent.trusted_proxies", &C::Agent, &AgentConfig::TrustedProxies, ""),
      key("updates.allow_http", &C::Updates, &UpdatesConfig::AllowHTTP, "false"),
  };
  return all;
}

std::optional<fs::path> findFile(const fs::path& wd) {
  static const char* exts[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                               "hcl",  "tfvars", "dotenv", "env", "ini"};
  // The directory outranks the extension: config/config.yaml is chosen over a config.json in the
  // working directory. Within one directory the order of exts decides, and the bare name "config"
  // comes last.
  for (const fs::path& dir : {wd / "config", wd}) {
    std::vector<fs::path> candidates;
    for (const char* e : exts) candidates.push_back(dir / (std::string("config.") + e));
    candidates.push_back(dir / "config");
    for (const auto& c : candidates) {
      std::error_code ec;
      // The directory test matters for the bare name: in the working directory that candidate is
      // the "config" directory searched just before.
      if (fs::exists(c, ec) && !fs::is_directory(c, ec)) return c;
    }
  }
  return std::nullopt;
}

// Flattens the file into lower-cased dotted keys. Values that are not scalars are kept as
// marker texts so that a conversion names the key.
Status readFile(const fs::path& path, std::map<std::string, std::string>& out) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path.string());
  } catch (const YAML::BadFile& e) {
    return Fail("open " + path.string() + ": " + e.what());
  } catch (const YAML::Exception& e) {
    return Fail(std::string("While parsing config: ") + e.what());
  }
  // An empty document is valid and leaves the map empty, so the environment and the defaults
  // supply the values.
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) return Fail("While parsing config: the document is not a mapping");
  for (const auto& section : root) {
    std::string sname = common::ToLowerASCII(section.first.as<std::string>(""));
    // A top-level entry that is not a mapping is skipped without an error, and its keys count as
    // absent.
    if (!section.second.IsMap()) continue;
    for (const auto& kv : section.second) {
      // "Server" with "HTTP_Addr" becomes "server.http_addr". Spellings that differ just in case
      // share one entry, and the one read later overwrites the earlier.
      std::string k = sname + "." + common::ToLowerASCII(kv.first.as<std::string>(""));
      if (kv.second.IsScalar()) {
        // The raw text is kept without YAML's own typing, so toNumber and toSwitch decide what it
        // means: an unquoted yes stays "yes", which toSwitch refuses.
        out[k] = kv.second.Scalar();
      } else if (kv.second.IsNull()) {
        // A key without a value still counts as named in the file, so its default is not used:
        // "port:" under smtp gives 0, not 587. It also opens a key that has no default to the
        // environment.
        out[k] = "";
      } else {
        out[k] = "\x01(structured value)";
      }
    }
  }
  return {};
}

std::string envName(const std::string& dotted) {
  // "server.http_addr" becomes "QUARN_SERVER_HTTP_ADDR".
  std::string name = "QUARN_" + common::ToUpperASCII(dotted);
  for (auto& c : name)
    if (c == '.') c = '_';
  return name;
}

std::string randomSecret() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no randomness: nothing safe to do
  // 32 random bytes become 64 hex digits, printable text that fits the string field of the secret.
  return common::HexEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
}

}  // namespace

std::string DatabaseConfig::DSN() const {
  // Percent-encodes what could be mistaken for URL syntax: a password "p@s:s" becomes "p%40s%3As",
  // so its "@" cannot end the user part early. The host, database name and SSL mode are inserted
  // as they stand.
  auto userinfo = [](const std::string& s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || c == '~';
      if (keep) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    return out;
  };
  return "postgres://" + userinfo(User) + ":" + userinfo(Password) + "@" + Host + ":" + std::to_string(Port) + "/" +
         Name + "?sslmode=" + SSLMode;
}

Result<Config> Load() { return Load(LoadOptions{}); }

Result<Config> Load(const LoadOptions& options) {
  // A lookup given in the options replaces the process environment for the whole load, older names
  // included.
  auto getenv = options.Getenv ? options.Getenv : [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto envSet = [&](const std::string& n) -> std::optional<std::string> {
    auto v = getenv(n);
    // A variable that is set but empty counts as unset, so the environment cannot blank out a
    // value from the file or a default.
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  std::error_code ec;
  fs::path wd = options.WorkingDir.empty() ? fs::current_path(ec) : fs::path(options.WorkingDir);
  // Made absolute so that FileDir and File do not depend on later changes of the working
  // directory.
  wd = fs::absolute(wd, ec);

  std::map<std::string, std::string> file;
  Config cfg;
  if (auto path = findFile(wd)) {
    // A file that exists but cannot be read or parsed ends the load; falling back to defaults
    // would hide the mistake.
    if (auto st = readFile(*path, file); !st) return Fail(st.error());
    cfg.FileDir = path->parent_path().string();
    cfg.File = path->string();
  } else {
    // Without a file, FileDir still names a directory: "config" if it exists, else the working
    // directory.
    cfg.FileDir = (fs::is_directory(wd / "config", ec) ? wd / "config" : wd).string();
  }

  for (const auto& k : keys()) {
    auto inFile = file.find(k.dotted);
    std::optional<std::string> value;
    // A key without a default reads its variable only when the file names it:
    // QUARN_DATABASE_PASSWORD has no effect unless database.password appears in the file, even
    // with an empty value.
    if (k.def || inFile != file.end()) value = envSet(envName(k.dotted));
    if (!value && inFile != file.end()) value = inFile->second;
    if (!value && k.def) value = *k.def;
    // Neither the file nor a default supplied a value, so the field keeps what Config initialised
    // it with.
    if (!value) continue;
    // Starts as success; assign changes it only when a conversion fails.
    Result<void> err;
    k.assign(cfg, *value, err);
    if (!err) return Fail(err.error());
  }

  // The defaults in the table cover absent keys; these checks catch values that were given but are
  // zero or negative, such as the 0 that blank text turns into.
  if (cfg.JWT.ExpireHours <= 0) cfg.JWT.ExpireHours = 72;
  if (cfg.Database.DecisionRetentionDays <= 0) cfg.Database.DecisionRetentionDays = 30;
  // A secret of nothing but white space counts as missing. Any other is kept as written, with its
  // surrounding spaces.
  if (common::TrimSpace(cfg.JWT.Secret).empty()) {
    log::Line(
        "[SECURITY WARNING] insecure JWT secret detected. Set QUARN_JWT_SECRET to a strong random value before "
        "production.");
    // Generated anew by each Load and kept just in the returned Config, so a restart without a
    // configured secret changes it and tokens signed with the previous one no longer verify.
    cfg.JWT.Secret = randomSecret();
  }
  if (cfg.MTLS.CertsDir.empty()) cfg.MTLS.CertsDir = "certs";
  if (cfg.MTLS.CertValidityDays <= 0) cfg.MTLS.CertValidityDays = 365;
  // With automatic renewal off, the number of days is left as given, even when it is 0 or
  // negative.
  if (cfg.MTLS.ServerCertAutoRenew && cfg.MTLS.ServerCertRenewBefore <= 0) cfg.MTLS.ServerCertRenewBefore = 30;
  if (cfg.SMTP.OTPExpiryMin <= 0) cfg.SMTP.OTPExpiryMin = 10;

  // Pairs a current variable name with the older one accepted in its place. The field pointers
  // refer to the local cfg, so the table must be used before cfg is returned.
  struct Older {
    const char* current;
    const char* older;
    std::string* field;
  } older[] = {
      {"QUARN_MTLS_CERTS_DIR", "QUARN_TLS_GEN_CLIENT_DIR", &cfg.MTLS.CertsDir},
      {"QUARN_CRS_DEFAULT_DIR", "QUARN_CRS_DIR", &cfg.CRS.DefaultDir},
      {"QUARN_GEO_COUNTRY_DB_PATH", "QUARN_GEOIP_DB_PATH", &cfg.Geo.CountryDBPath},
      {"QUARN_GEO_CITY_DB_PATH", "QUARN_GEOIP_CITY_DB_PATH", &cfg.Geo.CityDBPath},
      {"QUARN_GEO_ASN_DB_PATH", "QUARN_GEOIP_ASN_DB_PATH", &cfg.Geo.ASNDBPath},
  };
  for (auto& o : older) {
    // The current name wins when both are set.
    if (envSet(o.current)) continue;
    // An older name still outranks the file, as it is applied after the main pass:
    // QUARN_CRS_DIR=/srv/crs replaces a crs.default_dir from the file unless QUARN_CRS_DEFAULT_DIR
    // is set.
    if (auto v = envSet(o.older)) *o.field = *v;
  }
  return cfg;
}

}  // namespace quarn::config
