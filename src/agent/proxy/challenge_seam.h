#pragma once
// The challenge gate, its verification endpoint and the reputation block page, as the proxy
// calls them. The agent wires in the real challenge pages; without them no request is
// challenged and the block page is a plain 403.
#include <functional>
#include <string_view>

#include "engine/rules/rules_document.h"
#include "net/http.h"

namespace quarn::agent {

class goodBotIPChecker;

struct challengeHooks {
  // True when it answered the request with a challenge.
  std::function<bool(const net::HttpRequest&, net::HttpResponse&, const engine::ChallengeConfig*,
                     std::string_view clientIP, bool flagged, const goodBotIPChecker*)>
      serveChallengeIfNeeded;
  std::function<void(const net::HttpRequest&, net::HttpResponse&, const engine::ChallengeConfig*,
                     std::string_view clientIP)>
      handleChallengeVerify;
  // level 1 or 2.
  std::function<void(net::HttpResponse&, const engine::ChallengeConfig*, int level)> serveIPRepBlockPage;
};

}  // namespace quarn::agent
