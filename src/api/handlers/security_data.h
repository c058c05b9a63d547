#pragma once
// Administration of the security data files: their state on the server and on the connected
// agents, and an update that downloads, reloads the server's GeoIP databases and tells the
// agents to refresh.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers/handler.h"
#include "common/clock.h"
#include "config/config.h"

namespace quarn::agentserver {
class AgentFetcher;
}
namespace quarn::domain {
class GeoLookup;
}
namespace quarn::geo {
class GeoEnricher;
}

namespace quarn::api {

// Swaps the country database of the server's country lookup while lookups go on.
class GeoLookupReloader {
 public:
  virtual ~GeoLookupReloader() = default;
  virtual quarn::Status Reload(std::string_view countryPath) = 0;
};

// Swaps the city and ASN databases of the server's GeoIP enricher.
class GeoEnricherReloader {
 public:
  virtual ~GeoEnricherReloader() = default;
  virtual quarn::Status Reload(std::string_view cityPath, std::string_view asnPath) = 0;
};

// The reloaders of what serve opened at start; none for a lookup or enricher without databases.
std::shared_ptr<GeoLookupReloader> CountryLookupReloader(std::shared_ptr<domain::GeoLookup> lookup);
std::shared_ptr<GeoEnricherReloader> EnricherReloader(std::shared_ptr<geo::GeoEnricher> enricher);

struct securityComponentFile {
  std::string Component;
  std::string Label;
  std::string Profile;  // "both": the server uses it too; "agent": only agents do
  std::string Path;
};

struct SecurityDataHandler {
  std::optional<config::Config> Cfg;
  std::shared_ptr<quarn::api::GeoLookupReloader> GeoLookupReloader;
  std::shared_ptr<quarn::api::GeoEnricherReloader> GeoEnricherReloader;
  std::shared_ptr<agentserver::AgentFetcher> AgentSrv;  // none without a control server
  std::stop_token ServerStop;  // a running update's downloads end with the server

  quarn::Status Status(net::Ctx& c);
  quarn::Status Update(net::Ctx& c);

  // The eight components with the paths of the moment, absolute where the working directory
  // allows.
  std::vector<securityComponentFile> componentFiles() const;
  std::string countryDBPath() const;
  std::string cityDBPath() const;
  std::string asnDBPath() const;
  std::string crsRulesDir() const;
  std::string maxMindLicenseKey() const;

  struct ReloadOutcome {
    std::string note;  // for the stream; empty: nothing to say
    std::optional<Error> err;
  };
  // Makes the running server pick up a freshly downloaded component written to writtenPath.
  ReloadOutcome reloadComponent(std::string_view name, const std::string& writtenPath) const;
};

// Exposed for the tests.
Result<std::string> parseSecurityProfile(std::string_view text);
Result<std::vector<std::string>> requestedSecurityComponents(std::string_view profile, std::string_view list);
bool parseBoolQuery(std::string_view text);
std::string formatTimestamp(std::optional<TimePoint> t);

struct ComponentFileState {
  bool exists = false;
  int64_t size = 0;
  std::optional<TimePoint> modified;
};
ComponentFileState componentFileState(std::string_view name, const std::string& path);

}  // namespace quarn::api
