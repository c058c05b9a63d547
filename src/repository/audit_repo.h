#pragma once
// The append-only log of what users did in a project.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

struct AuditEvent {
  std::string ID;
  std::string ProjectID;
  std::string ActorUserID;
  std::string ActorName;
  std::string ActorEmail;
  std::string Action;  // area.verb: "project.created"
  std::string TargetType;
  std::string TargetID;
  std::string TargetName;
  std::string IP;
  std::string UserAgent;
  std::string MetadataJSON;  // a JSON object's text; empty: "{}"
  TimePoint CreatedAt{};
};

struct AuditPage {
  std::vector<AuditEvent> Events;
  int64_t Total = 0;  // every matching event, whatever the page
};

inline constexpr int64_t kAuditDefaultPageSize = 20;
inline constexpr int64_t kAuditMaxPageSize = 100;

class AuditRepo {
 public:
  explicit AuditRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Empty actor, target id, target name and IP are stored as NULL; metadata that is not a JSON
  // object is refused.
  Status Log(const domain::Context& ctx, const AuditEvent& event);
  // Newest first; an action matches when it starts with one of the non-empty prefixes ("%" and
  // "_" in a prefix match like in LIKE). A limit outside 1..100 reads 20; a negative offset 0.
  Result<AuditPage> ListByProject(const domain::Context& ctx, const std::string& projectID,
                                  const std::vector<std::string>& actionPrefixes, int64_t limit, int64_t offset);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
