#pragma once
// libcurl's process-wide set-up, done once before the first handle whatever client asks first.
#include <curl/curl.h>

namespace quarn::net {

void CurlGlobalInit();
// Sockets the handle opens are close-on-exec.
void CurlCloseOnExec(CURL* handle);

}  // namespace quarn::net
