#pragma once
// The route table, in registration order, which is matching order: a group's middleware
// applies to the routes registered after it under its prefix, so moving a line can change
// which checks a route passes.
#include <memory>

#include "api/web_app.h"
#include "net/router.h"

namespace quarn::api {

struct SetupHandler;

// The wizard's routes, first in both modes.
void RegisterSetupRoutes(net::Router& app, const std::shared_ptr<SetupHandler>& setup);
// Everything after them in the normal application.
void RegisterRoutes(net::Router& app, const WebAppInputs& in);

}  // namespace quarn::api
