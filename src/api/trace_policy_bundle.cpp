#include "agentserver/payloads.h"
#include "api/policy_pusher.h"

namespace quarn::api {

// The control server encodes what it sends; the handlers' view of it is the same document.
std::string TracePolicyBundle(const std::vector<repository::TracePolicyRow>& rows) {
  return agentserver::TracePoliciesDocument(rows);
}

}  // namespace quarn::api
