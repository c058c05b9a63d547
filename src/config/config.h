#pragma once
// The server's (and the agent's local analysis') configuration: a YAML file, QUARN_ environment
// variables and built-in defaults merged into one record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace quarn::config {

struct ServerConfig {
  std::string Env;
  std::string HTTPAddr;
  std::string AgentGRPCAddr;
  std::string GRPCDomain;
  std::string BaseURL;
  bool CORSEnabled = false;
  std::string CORSAllowOrigins;
  std::string CORSAllowMethods;
  std::string CORSAllowHeaders;
  std::string CORSExposeHeaders;
  bool CORSAllowCredentials = false;
  int64_t CORSMaxAgeSec = 0;
  bool SecurityHeadersEnabled = false;
  bool RateLimitEnabled = false;
  int64_t RateLimitMax = 0;
  int64_t RateLimitExpirationSec = 0;
  int64_t RateLimitAuthMax = 0;
  int64_t RateLimitAuthExpirationSec = 0;
  int64_t RateLimitOTPMax = 0;
  int64_t RateLimitOTPExpirationSec = 0;
  int64_t RateLimitRenewMax = 0;
  int64_t RateLimitRenewExpirationSec = 0;
  int64_t RateLimitReadMax = 0;
  int64_t RateLimitReadExpirationSec = 0;
  int64_t RateLimitWriteMax = 0;
  int64_t RateLimitWriteExpirationSec = 0;
  int64_t RateLimitRegisterMax = 0;
  int64_t RateLimitRegisterExpirationSec = 0;
  int64_t RateLimitLoginMax = 0;
  int64_t RateLimitLoginExpirationSec = 0;
  int64_t RateLimitAgentMax = 0;
  int64_t RateLimitAgentExpirationSec = 0;
  int64_t LoginMaxAttempts = 0;
  int64_t LoginLockMinutes = 0;
  std::string FrontendPath;
  // Comma-separated directories under which an app's upstream unix socket may lie.
  std::string UpstreamSocketDirs;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string Password;
  std::string SSLMode;
  // Days the decision log keeps a decision; older days are dropped whole (0 or below: 30).
  int64_t DecisionRetentionDays = 0;

  // "postgres://user:password@host:port/name?sslmode=mode". User and password are
  // percent-encoded so that "@", "/", "#" or "?" in them cannot point the URL elsewhere.
  std::string DSN() const;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHours = 0;
};

struct CRSConfig {
  std::string DefaultDir;
  std::string CRSSetup;
  std::string CRSRules;
};

struct MTLSConfig {
  std::string CertsDir;
  int64_t CertValidityDays = 0;
  bool ServerCertAutoRenew = false;
  int64_t ServerCertRenewBefore = 0;
  // 64 hexadecimal digits sealing the stored agent CA key; empty: a key file beside the
  // configuration file.
  std::string CAKeySecret;
};

struct SMTPConfig {
  std::string Host;  // empty: mail is off until a relay is configured
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string Encryption;
  int64_t OTPExpiryMin = 0;
};

struct LogsConfig {
  int64_t CacheTTLSec = 0;
};

struct GeoConfig {
  std::string CountryDBPath;
  std::string CityDBPath;
  std::string ASNDBPath;
  std::string MaxMindLicenseKey;
};

struct BotDefaultsConfig {
  std::string UABadBotFile;
  std::string JA3BlacklistFile;
};

// The agent's local analysis and inline proxy.
struct AgentConfig {
  // Networks (comma-separated, an address standing for itself) of the proxies in front of the
  // agent whose X-Forwarded-For is believed; empty: the peer is the client.
  std::string TrustedProxies;
};

// Where the security data downloader fetches from: the scheme and host of each outside
// service, empty for the public one (tests point them at loopback servers), and the CAs
// trusted for them.
struct SecurityDataConfig {
  std::string MaxMindURL;
  std::string DBIPURL;
  std::string CRSURL;     // release archives of the Core Rule Set
  std::string RawURL;     // raw files: FireHOL lists, the first JA3 list
  std::string SSLBLURL;   // the second JA3 list
  std::string BadBotURL;  // the bad-bot list project's owner account on the raw-file service
  std::string CABundle;   // empty: the system's store
};

// Where the server looks for new releases, and how long it waits for them.
struct UpdatesConfig {
  std::string FeedURL;             // base address; the manifest is FeedURL + "/latest.json"
  std::string CABundle;            // empty: the system's store
  int64_t ManifestTimeoutSec = 0;  // 0: no limit
  int64_t DownloadTimeoutSec = 0;  // 0: no limit
  bool AllowHTTP = false;          // a plain http feed and downloads (a local test feed)
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CRSConfig CRS;
  MTLSConfig MTLS;
  SMTPConfig SMTP;
  LogsConfig Logs;
  GeoConfig Geo;
  BotDefaultsConfig BotDefaults;
  SecurityDataConfig SecurityData;
  UpdatesConfig Updates;
  AgentConfig Agent;

  // The directory of the configuration file read, or where one would be read ("config" under
  // the working directory when that exists, else the working directory). Server-made files that
  // belong with the configuration live here.
  std::string FileDir;
  std::string File;  // the configuration file read; empty when none was found
};

// Where Load looks: the working directory and the environment. Tests hand in their own.
struct LoadOptions {
  std::string WorkingDir;  // empty: the process's working directory
  std::function<std::optional<std::string>(const std::string& name)> Getenv;  // empty: the process environment
};

Result<Config> Load();
Result<Config> Load(const LoadOptions& options);

}  // namespace quarn::config
