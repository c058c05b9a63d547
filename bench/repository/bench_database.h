#pragma once
// A migrated database of the benchmark's own on the local cluster (QUARN_TEST_PG_DSN, set by
// scripts/test-env), with a pool over it; dropped when destroyed.
#include <memory>
#include <string>

#include "repository/pool.h"

namespace quarn::bench {

class BenchDatabase {
 public:
  explicit BenchDatabase(const std::string& tag);
  ~BenchDatabase();

  // Runs statements on a connection of its own; returns the first field of the first row.
  std::string Exec(const std::string& sql);
  const std::string& DSN() const { return dsn_; }

  std::shared_ptr<repository::Pool> pool;
  std::string error;  // set when the database could not be made

 private:
  std::string admin_, name_, dsn_;
};

}  // namespace quarn::bench
