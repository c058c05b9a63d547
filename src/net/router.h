#pragma once
// A router over the HTTP server: one ordered list of middleware and routes, walked in the order
// they were registered.
//
// - Use(prefix, steps) runs its steps for every request whose path begins with prefix (a plain
//   text prefix, so "/api" covers "/apix"; ":name" in it matches one path segment). It runs for
//   routes registered after it, and for requests that no earlier route ends.
// - Add(method, pattern, steps) answers one method on one pattern (":name" matches one
//   segment, "*" the rest of the path); GET routes also answer HEAD.
// - Matching ignores ASCII letter case and trailing slashes; parameters keep the case sent.
// - A step answers, or calls Next() to pass the request on; an error it returns goes back
//   through the steps before it, and what leaves the first one reaches the error handler.
// - A request that nothing ends fails with a not-found error ("Cannot GET /x").
//
// Serve runs the whole chain on the calling thread, so steps may block (storage, password
// hashing): run it on a worker thread, never on the server's I/O threads (see Offloaded).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/http.h"

namespace quarn::common {
class ThreadPool;
}

namespace quarn::net {

class BufferedStreamWriter;
class Ctx;
class Router;
using Step = std::function<Status(Ctx&)>;

// A step with the name the route listing shows.
struct NamedStep {
  std::string name;
  Step fn;
};
using Chain = std::vector<NamedStep>;

// One request on its way through the router.
class Ctx {
 public:
  Ctx(HttpRequest& req, HttpResponse& resp) : req_(req), resp_(resp) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  HttpRequest& Request() { return req_; }
  HttpResponse& Response() { return resp_; }
  const HttpRequest& Request() const { return req_; }

  std::string_view Method() const { return req_.method; }
  std::string_view Path() const { return req_.Path(); }  // as received, without the query
  std::string_view Header(std::string_view name) const { return req_.Header(name); }
  std::string_view Body() const { return req_.body; }
  // The route parameter of that name ("*" for a wildcard) as sent; empty when absent.
  std::string_view Param(std::string_view name) const;
  // The first value of a query key, decoded; empty when absent or malformed.
  std::string Query(std::string_view key) const;
  // The address of the connection's peer without port (IPv4-mapped IPv6 shown as IPv4).
  std::string IP() const;

  // Values that steps hand to the steps after them; a missing one reads as empty text.
  void SetLocal(std::string_view key, std::string value);
  std::string_view Local(std::string_view key) const;

  void SetHeader(std::string name, std::string value) { resp_.SetHeader(std::move(name), std::move(value)); }
  // Appends to a comma-separated header ("Vary") unless the value is already listed.
  void AddToHeader(std::string_view name, std::string_view value);
  Status SendStatus(int status);
  Status Send(int status, std::string body, std::string_view contentType);
  Status SendJSON(int status, std::string json) { return Send(status, std::move(json), "application/json"); }
  // Sends a file's bytes with a content type from its extension; fails when it cannot be read.
  Status SendFile(const std::string& path);
  // Streams the body: fn runs after the chain has ended, on a thread of its own. What it writes
  // reaches the client when it calls Flush (and when it returns).
  void Stream(std::string_view contentType, std::function<void(BufferedStreamWriter&)> fn);

  // Passes the request to the next matching step.
  Status Next();

 private:
  friend class Router;
  HttpRequest& req_;
  HttpResponse& resp_;
  const Router* router_ = nullptr;
  std::string matchPath_;  // lower-cased, trailing slashes removed
  size_t entry_ = 0;       // entry whose steps run now
  size_t step_ = 0;        // next step inside it
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> locals_;
};

// A path prefix under which routes and middleware are registered.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  // A sub-group; its middleware (if any) is registered now, as Use(prefix + path).
  Group Sub(std::string_view path, Chain middleware = {});
  void Get(std::string_view path, Chain steps);
  void Post(std::string_view path, Chain steps);
  void Put(std::string_view path, Chain steps);
  void Patch(std::string_view path, Chain steps);
  void Delete(std::string_view path, Chain steps);
  const std::string& Prefix() const { return prefix_; }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  using ErrorHandler = std::function<void(Ctx&, const Error&)>;
  explicit Router(ErrorHandler onError);
  ~Router();

  void Use(std::string_view prefix, Chain steps);
  void Add(std::string_view method, std::string_view pattern, Chain steps);
  Group Sub(std::string_view prefix, Chain middleware = {});
  // Files under dir for GET and HEAD below prefix; a directory serves its index.html; a path
  // that names no file passes the request on. Paths cannot climb out of dir.
  void Static(std::string_view prefix, std::string dir);

  // Runs the request through the router on the calling thread.
  void Serve(HttpRequest& req, HttpResponse& resp) const;

  // The registered entries, in order (for listings and tests).
  struct Entry {
    bool use = false;          // middleware by prefix
    std::string method;        // routes: "GET", "POST", ...; "GET" also serves HEAD
    std::string pattern;       // as matched: lower-case, no trailing slash
    std::vector<std::string> steps;
  };
  std::vector<Entry> Entries() const;
  // The names of the steps a request would pass if every middleware passed it on and the
  // first matching route ended it; the index of that route, or -1 when none matches.
  std::pair<std::vector<std::string>, int> Trace(std::string_view method, std::string_view path) const;

 private:
  friend class Ctx;
  struct Item;
  bool matches(const Item& item, std::string_view method, std::string_view matchPath, std::string_view rawPath,
               std::vector<std::pair<std::string, std::string>>* params) const;
  Status next(Ctx& c) const;

  ErrorHandler onError_;
  std::vector<Item> items_;
};

// The lower-cased path without trailing slashes that routes are matched against.
std::string MatchPath(std::string_view rawPath);

// A server handler that runs the router on the pool's workers, keeping blocking steps off the
// server's I/O threads. The router and the pool must outlive the server.
AsyncHandler Offloaded(const Router& router, common::ThreadPool& workers);

// Buffers a streamed body between flushes so that one event leaves as one chunk.
class BufferedStreamWriter : public StreamWriter {
 public:
  explicit BufferedStreamWriter(StreamWriter& out) : out_(out) {}
  bool Write(std::string_view chunk) override;  // false once the client has gone
  bool Flush();

 private:
  StreamWriter& out_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace quarn::net
