#pragma once
// The global steps in front of every route (crash recovery, request log) and the one error
// answer of the management API.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http.h"
#include "net/router.h"

namespace quarn::api {

inline constexpr std::string_view kGenericErrorBody =
    R"({"error":"An error occurred. Please try again or contact support.","code":"INTERNAL_ERROR"})";

// Every error that a step returns, and every request the router or the server refuses, ends
// here: one log line, and 500 with the generic body whatever the error was.
void ErrorHandler(net::Ctx& c, const Error& err);
// A request the HTTP server refused before routing, answered as the client's mistake: 413 for a
// body over 4 MiB, 431 for a request head over 64 KiB, 400 for one that cannot be read.
void RefusalAnswer(const net::HttpRequest& partial, const std::string& why, net::HttpResponse& resp);

// Turns an exception thrown by a later step into an error for the error handler.
net::Step Recover();

// One line per request after the rest of the chain has run: time of day, status, latency,
// client IP, method, path and error, separated by " | ". An error is answered first, so the
// line shows the final status. Lines go to sink (standard output when empty).
net::Step RequestLog(std::function<void(std::string_view line)> sink = {});

// "1.234ms", "56.7µs", "2.5s": the latency as the request log shows it.
std::string FormatLatency(std::chrono::nanoseconds d);

}  // namespace quarn::api
