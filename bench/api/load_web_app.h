#pragma once
// What the load servers share: a database of their own, the stop on SIGINT/SIGTERM, and the web
// application as they serve it: built-in defaults (no file, no environment), a fresh signing
// secret, rate classes off, and a signed-in token for one user.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <openssl/rand.h>

#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "common/encoding.h"
#include "config/config.h"
#include "domain/context.h"
#include "repository/repository.h"
#include "support/pg_database.h"

namespace quarn::bench {

inline volatile std::sig_atomic_t stopRequested = 0;

// Called first in main, so a stop sent while seeding is not lost.
inline void CatchStopSignals() {
  auto onStop = [](int) { stopRequested = 1; };
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
}

inline void WaitForStop() {
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// main's exit status for a set-up step that failed.
inline int FailLoad(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

struct LoadStorage {
  std::unique_ptr<testing::PgDatabase> db;
  std::shared_ptr<repository::Repository> repo;
};

// A migrated database of its own on the test cluster, and the stores over it.
inline Result<LoadStorage> OpenLoadStorage(const std::string& tag, const domain::Context& ctx) {
  std::string why;
  auto db = testing::PgDatabase::Create(tag, testing::PgDatabase::Schema::Migrated, &why);
  if (!db) return Fail(Error("database: " + why));
  auto repo = repository::Repository::New(ctx, db->DSN());
  if (!repo) return Fail(repo.error().Wrap("storage"));
  return LoadStorage{std::move(db), std::move(*repo)};
}

struct LoadWebApp {
  std::unique_ptr<api::WebApp> app;
  std::string token;
};

// `configure` may adjust the inputs (request log and the like) before the app is built.
template <typename User, typename Configure>
Result<LoadWebApp> MakeLoadWebApp(std::shared_ptr<repository::Repository> shared, const User& user,
                                  Configure&& configure) {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string secret = common::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw),
                                            common::Base64Alphabet::URL, false);
  config::LoadOptions lo;
  lo.WorkingDir = "/nonexistent";
  lo.Getenv = [](const std::string&) { return std::optional<std::string>(); };
  auto cfg = config::Load(lo);
  if (!cfg) return Fail(cfg.error().Wrap("config"));
  cfg->JWT.Secret = secret;
  cfg->Server.RateLimitEnabled = false;  // one loopback client would measure 429 answers

  api::WebAppInputs in;
  in.config = *cfg;
  in.repo = api::NewStorage(std::move(shared));
  configure(in);
  auto app = api::NewWebApp(std::move(in));
  if (!app) return Fail(app.error().Wrap("web app"));
  auto token = api::SignJWT(user.ID, user.Email, user.Role, secret, 1);
  if (!token) return Fail(token.error().Wrap("token"));
  return LoadWebApp{std::move(*app), std::move(*token)};
}

}  // namespace quarn::bench
