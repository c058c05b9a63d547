#pragma once
// libcurl's process-wide set-up, done once before the first handle whatever client asks first.
namespace quarn::net {

void CurlGlobalInit();

}  // namespace quarn::net
