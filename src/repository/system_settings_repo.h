#pragma once
// Key/value settings whose values are JSON documents.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "domain/context.h"
#include "repository/pool.h"

namespace quarn::repository {

class SystemSettingsRepo {
 public:
  explicit SystemSettingsRepo(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Decodes the stored value into target; a missing key leaves target as it is.
  Status GetJSON(const domain::Context& ctx, const std::string& key, nlohmann::json& target);
  // A value that cannot be encoded is refused before anything is stored.
  Status SetJSON(const domain::Context& ctx, const std::string& key, const nlohmann::json& value);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarn::repository
