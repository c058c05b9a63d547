#pragma once
// Operator messages quote texts with the shared quoting of common.
#include "common/quote.h"

namespace quarn::engine {

using common::QuoteGo;

}  // namespace quarn::engine
