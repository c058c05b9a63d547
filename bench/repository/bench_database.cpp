/*
 * Creates a database on the cluster, migrates it and only then opens the pool. The first step to
 * fail leaves its message in error and the pool unset, so callers must check error first.
 * Destruction closes the pool before the drop.
 */
#include "bench_database.h"

#include <unistd.h>

#include <cstdlib>

#include <pqxx/pqxx>

#include "repository/migrator.h"

namespace quarn::bench {

BenchDatabase::BenchDatabase(const std::string& tag) {
  const char* cluster = std::getenv("QUARN_TEST_PG_DSN");
  if (!cluster || !*cluster) {
    error = "QUARN_TEST_PG_DSN is not set: run through scripts/test-env";
    return;
  }
  admin_ = cluster;
  name_ = "quarn_bench_" + tag + "_" + std::to_string(::getpid());
  // Replaces what follows the last slash: ".../postgres" becomes ".../quarn_bench_waf_123" for tag
  // waf and process 123.
  dsn_ = admin_.substr(0, admin_.rfind('/')) + "/" + name_;
  try {
    pqxx::connection c(admin_);
    // PostgreSQL refuses CREATE DATABASE inside a transaction block.
    pqxx::nontransaction tx(c);
    tx.exec("CREATE DATABASE " + c.quote_name(name_));
    tx.commit();
  } catch (const std::exception& e) {
    error = e.what();
    // An empty name tells the destructor there is nothing to drop; later failures keep it, so a
    // half-migrated database still goes.
    name_.clear();
    return;
  }
  auto m = repository::Migrator::Open(std::string(QUARN_SOURCE_DIR) + "/migrations", dsn_);
  if (!m) {
    error = m.error().message;
    return;
  }
  if (auto st = (*m)->Up(); !st) {
    error = st.error().message;
    return;
  }
  auto p = repository::Pool::Open(domain::Context{}, repository::PoolOptions{dsn_});
  if (!p) {
    error = p.error().message;
    return;
  }
  pool = *p;
}

BenchDatabase::~BenchDatabase() {
  if (pool) pool->Close();
  if (name_.empty()) return;
  try {
    pqxx::connection c(admin_);
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + c.quote_name(name_) + " WITH (FORCE)");
    tx.commit();
  } catch (const std::exception&) {
    // an orphan is harmless on the test cluster
  }
}

std::string BenchDatabase::Exec(const std::string& sql) {
  pqxx::connection c(dsn_);
  pqxx::nontransaction tx(c);
  auto r = tx.exec(sql);
  tx.commit();
  return r.empty() || r[0].empty() ? std::string() : r[0][0].c_str();
}

}  // namespace quarn::bench
