#pragma once
// The challenge gate, its verification endpoint and the reputation block page, as the proxy
// calls them: the challenge module's own unless a test puts something else in.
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
  std::function<void(const net::HttpRequest&, net::HttpResponse&, const engine::ChallengeConfig*)>
      serveIPRepBlockPage;
};

}  // namespace quarn::agent
