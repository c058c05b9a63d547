#pragma once
// The one way the updater reaches the feed and the downloads.
#include <memory>
#include <string>

#include "common/error.h"
#include "net/http_stream.h"
#include "updater/updater.h"

namespace quarn::updater {

Result<std::unique_ptr<net::ClientStream>> OpenGet(const std::string& url, const FetchOptions& options);

}  // namespace quarn::updater
