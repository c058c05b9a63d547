#pragma once
// Small helpers of the API suites: in-memory user and role lookups (the seams the access checks
// read through) and a request runner over a router.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/middleware/access.h"
#include "config/config.h"
#include "net/http.h"
#include "net/router.h"
#include "support/test_support.h"

namespace quarn::api::testing {

class MemoryUsers : public UserLookup {
 public:
  void Put(SignedInUser u) {
    std::lock_guard lock(mu_);
    users_[u.ID] = std::move(u);
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    users_.erase(id);
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  Result<std::optional<SignedInUser>> UserByID(const domain::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    reads_++;
    if (!failure_.empty()) return Fail(failure_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::optional<SignedInUser>();
    return std::optional<SignedInUser>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, SignedInUser> users_;
  std::string failure_;
  int reads_ = 0;
};

class MemoryRoles : public RoleLookup {
 public:
  void Set(const std::string& project, const std::string& user, std::string role) {
    std::lock_guard lock(mu_);
    roles_[{project, user}] = std::move(role);
  }
  std::vector<std::pair<std::string, std::string>> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string GetRole(const domain::Context&, const std::string& project, const std::string& user) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(project, user);
    auto it = roles_.find({project, user});
    return it == roles_.end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> roles_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// Ends a request with the sign-in locals: "user_id|user_email|user_role".
inline Status ShowLocals(net::Ctx& c) {
  return c.Send(200, std::string(c.Local("user_id")) + "|" + std::string(c.Local("user_email")) + "|" +
                         std::string(c.Local("user_role")),
                "text/plain");
}

struct Answer {
  int status = 0;
  std::string body;
  net::HeaderList headers;
  std::string Header(std::string_view name) const { return std::string(net::HeaderValue(headers, name)); }
};

// The configuration of an empty directory and environment, signing with secret.
inline config::Config DefaultConfig(const char* secret) {
  quarn::testing::TempDir empty("webapp-config");
  config::LoadOptions o;
  o.WorkingDir = empty.str();
  o.Getenv = [](const std::string&) { return std::optional<std::string>(); };
  auto cfg = config::Load(o);
  EXPECT_TRUE(cfg) << cfg.error().message;
  cfg->JWT.Secret = secret;
  return *cfg;
}

// Runs one request through the router directly (no network).
inline Answer Call(const net::Router& r, std::string method, std::string target, net::HeaderList headers = {},
                   std::string peer = "127.0.0.1:40000") {
  net::HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.peer.address = std::move(peer);
  net::HttpResponse resp;
  r.Serve(req, resp);
  return {resp.status, resp.body, resp.headers};
}

// One request by the curl client against a served API. args are curl's extra arguments
// (headers); a non-empty body is sent as JSON from a file written in dir.
struct CurlReply {
  int status = 0;
  std::string body;
  nlohmann::json doc() const { return nlohmann::json::parse(body, nullptr, false); }
};
inline CurlReply Curl(const std::string& method, const std::string& url, const std::string& args,
                      const std::string& body, const std::string& dir) {
  static std::atomic<int> files{0};
  std::string cmd = "curl -s -o - -w ' %{http_code}' -X " + method + " " + args;
  if (!body.empty()) {
    std::string file = dir + "/body" + std::to_string(files++) + ".json";
    quarn::testing::WriteFile(file, body);
    cmd += " -H 'Content-Type: application/json' --data-binary @" + file;
  }
  std::string out = quarn::testing::RunCommand(cmd + " '" + url + "'").output;
  size_t sp = out.rfind(' ');
  if (sp == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + sp + 1), out.substr(0, sp)};
}

}  // namespace quarn::api::testing
