/*
 * Gives failed requests an answer and writes one log line per request. The log step runs the rest
 * of the chain, has a returned error answered with the generic 500, then writes the line; a
 * standard exception is logged and rethrown for the recovery step, which must therefore sit
 * outside it. Error details go to the log, while the client sees a fixed body.
 */
#include "api/middleware/recovery.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"

namespace quarn::api {
namespace {

void answerGeneric(net::HttpResponse& resp) {
  resp.status = 500;
  resp.body = std::string(kGenericErrorBody);
  resp.stream = nullptr;
  resp.SetHeader("Content-Type", "application/json");
}

// The lock keeps lines from concurrent requests whole.
void writeStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ErrorHandler(net::Ctx& c, const Error& err) {
  log::Printf("[http-error] {} {}: {}", c.Method(), c.Path(), err.message);
  answerGeneric(c.Response());
}

// The caller sets resp.status beforehand; anything but 413 and 431 becomes 400.
void RefusalAnswer(const net::HttpRequest& partial, const std::string& why, net::HttpResponse& resp) {
  log::Printf("[http-error] {} {}: {}", partial.method, partial.Path(), why);
  // The client's own mistake, answered as such: no 5xx alarm for a request that was too big.
  switch (resp.status) {
    case 413:
      resp.body = R"x({"error":"request body too large (at most 4 MiB)","code":"BODY_TOO_LARGE"})x";
      break;
    case 431:
      resp.body = R"x({"error":"request header fields too large (at most 64 KiB)","code":"HEADERS_TOO_LARGE"})x";
      break;
    default:
      resp.status = 400;
      resp.body = R"({"error":"malformed request","code":"BAD_REQUEST"})";
  }
  resp.stream = nullptr;
  resp.SetHeader("Content-Type", "application/json");
}

// Turns an exception into a failed Status, which the steps further out handle like any returned
// error.
net::Step Recover() {
  return [](net::Ctx& c) -> Status {
    try {
      return c.Next();
    } catch (const std::exception& e) {
      return Fail(e.what());
    } catch (...) {
      return Fail("unknown exception");
    }
  };
}

// 999 gives "999ns", 1500 gives "1.5µs" and 12345678 gives "12.35ms".
std::string FormatLatency(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return fmt::format("{:.3g}µs", ns / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.4g}ms", ns / 1e6);
  return fmt::format("{:.4g}s", ns / 1e9);
}

net::Step RequestLog(std::function<void(std::string_view line)> sink) {
  if (!sink) sink = writeStdout;
  return [sink = std::move(sink)](net::Ctx& c) -> Status {
    auto start = std::chrono::steady_clock::now();
    std::string errText;
    // Captures by reference, so status and error text are read when the line is written; set both
    // before calling it.
    auto writeLine = [&] {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      sink(fmt::format("{:02}:{:02}:{:02} | {} | {} | {} | {} | {} | {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       c.Response().status, FormatLatency(latency), c.IP(), c.Method(), c.Path(), errText));
    };
    Status st;
    try {
      st = c.Next();
    } catch (const std::exception& e) {
      // the recovery step outside answers it; the line shows that answer
      errText = e.what();
      c.Response().status = 500;
      writeLine();
      throw;
    }
    if (!st) {
      errText = st.error().message;
      // Must come before writeLine, or the line would show the status from before the 500.
      ErrorHandler(c, st.error());
    }
    writeLine();
    // The error has been answered, so success is returned and no outer step answers it again.
    return {};
  };
}

}  // namespace quarn::api
