#pragma once
// The web application as the load servers serve it: built-in defaults (no file, no
// environment), a fresh signing secret, rate classes off, and a signed-in token for one user.
#include <memory>
#include <optional>
#include <string>

#include <openssl/rand.h>

#include "api/auth/jwt.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "common/encoding.h"
#include "config/config.h"
#include "repository/repository.h"

namespace quarn::bench {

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
