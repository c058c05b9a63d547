/*
 * Matches each request against one ordered list of entries and runs the steps of those that fit.
 * Serve() sets up a Ctx and calls next(), which runs the first step of the first matching entry; a
 * step that calls Ctx::Next() comes back into next(), which goes on from the position kept in
 * entry_ and step_. The steps therefore nest as ordinary calls, and a returned error travels back
 * through them. Per-request state sits in the Ctx, while items_ is only read during serving, so
 * registration has to be finished before the first request.
 */
#include "net/router.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/ip.h"
#include "common/log.h"
#include "common/path.h"
#include "common/thread_pool.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::net {
namespace {

constexpr size_t kNoEntry = std::numeric_limits<size_t>::max();

std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Literal parts lower-cased, parameter names kept; a leading slash, no trailing one.
std::string normalizePattern(std::string_view pattern) {
  std::string out;
  if (pattern.empty() || pattern.front() != '/') out.push_back('/');
  bool inParam = false;
  for (char c : pattern) {
    // A parameter name runs from ':' to the next '/', so "/API/:UserId/Edit/" ends up as
    // "/api/:UserId/edit". Param() compares names with their case, which is why it is kept.
    if (c == ':') inParam = true;
    else if (c == '/') inParam = false;
    out.push_back(inParam ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return std::string(trimTrailingSlashes(out));
}

std::string_view contentTypeFor(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  std::string ext = common::ToLowerASCII(file.extension().string());
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace

// One registered middleware or route; use marks a match by prefix with any method. steps is never
// empty, since Use() and Add() drop empty chains and Static() supplies one step; next() and
// Trace() rely on that when they read the first step.
struct Router::Item {
  bool use = false;
  std::string method;
  std::string pattern;
  Chain steps;
};

// ASCII lower-casing keeps every byte in its place, so an offset in this text is also valid in the
// trimmed raw path; matches() cuts parameters that way.
std::string MatchPath(std::string_view rawPath) { return common::ToLowerASCII(trimTrailingSlashes(rawPath)); }

// ---- Ctx

std::string_view Ctx::Param(std::string_view name) const {
  // The view points into params_, which next() replaces when another entry matches, so a step that
  // needs the value after Next() must copy it first.
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::string Ctx::Query(std::string_view key) const {
  auto parsed = common::ParseQuery(req_.Query());
  auto it = parsed.values.find(std::string(key));
  if (it == parsed.values.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Ctx::IP() const {
  if (req_.peer.unixSocket) return {};
  auto hp = common::SplitHostPort(req_.peer.address);
  std::string host = hp.host.empty() ? req_.peer.address : hp.host;
  if (auto ip = common::ParseIP(host)) return ip->Unmap().ToString();
  return host;
}

void Ctx::SetLocal(std::string_view key, std::string value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::string(key), std::move(value));
}

std::string_view Ctx::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return v;
  return {};
}

void Ctx::AddToHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : resp_.headers) {
    if (!common::EqualFoldASCII(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (common::EqualFoldASCII(item, value)) return;
      // npos + 1 would wrap to 0 and remove nothing, so without this break the last item would be
      // checked forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    v.append(v.empty() ? "" : ", ").append(value);
    return;
  }
  resp_.headers.emplace_back(std::string(name), std::string(value));
}

Status Ctx::SendStatus(int status) {
  resp_.status = status;
  return {};
}

Status Ctx::Send(int status, std::string body, std::string_view contentType) {
  resp_.status = status;
  resp_.body = std::move(body);
  if (!contentType.empty()) resp_.SetHeader("Content-Type", std::string(contentType));
  return {};
}

Status Ctx::SendFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) return Fail("open " + path + ": no such file");
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": read error");
  return Send(200, std::move(data).str(), contentTypeFor(path));
}

void Ctx::Stream(std::string_view contentType, std::function<void(BufferedStreamWriter&)> fn) {
  resp_.status = 200;
  resp_.SetHeader("Content-Type", std::string(contentType));
  // The Ctx is gone by the time this runs, so fn must own what it needs and not refer to the Ctx.
  resp_.stream = [fn = std::move(fn)](StreamWriter& w) {
    BufferedStreamWriter buffered(w);
    fn(buffered);
    buffered.Flush();
  };
}

Status Ctx::Next() { return router_->next(*this); }

// ---- Group

Group Group::Sub(std::string_view path, Chain middleware) {
  // The parts are simply joined: "/api" with "users" gives "/apiusers", so path has to bring its
  // own slash.
  std::string prefix = prefix_ + std::string(path);
  if (!middleware.empty()) router_.Use(prefix, std::move(middleware));
  return Group(router_, std::move(prefix));
}

void Group::Get(std::string_view path, Chain steps) { router_.Add("GET", prefix_ + std::string(path), std::move(steps)); }
void Group::Post(std::string_view path, Chain steps) { router_.Add("POST", prefix_ + std::string(path), std::move(steps)); }
void Group::Put(std::string_view path, Chain steps) { router_.Add("PUT", prefix_ + std::string(path), std::move(steps)); }
void Group::Patch(std::string_view path, Chain steps) {
  router_.Add("PATCH", prefix_ + std::string(path), std::move(steps));
}
void Group::Delete(std::string_view path, Chain steps) {
  router_.Add("DELETE", prefix_ + std::string(path), std::move(steps));
}

// ---- Router

Router::Router(ErrorHandler onError) : onError_(std::move(onError)) {}
// Defined here because Item is complete only in this file, and destroying items_ needs the full
// type.
Router::~Router() = default;

void Router::Use(std::string_view prefix, Chain steps) {
  if (steps.empty()) return;
  items_.push_back(Item{true, "", normalizePattern(prefix), std::move(steps)});
}

void Router::Add(std::string_view method, std::string_view pattern, Chain steps) {
  if (steps.empty()) return;
  items_.push_back(Item{false, std::string(method), normalizePattern(pattern), std::move(steps)});
}

Group Router::Sub(std::string_view prefix, Chain middleware) {
  Group root(*this, "");
  return root.Sub(prefix, std::move(middleware));
}

void Router::Static(std::string_view prefix, std::string dir) {
  std::string base = normalizePattern(prefix);
  size_t skip = base == "/" ? 0 : base.size();
  Step serve = [skip, dir = std::move(dir)](Ctx& c) -> Status {
    // The prefix is cut from the raw path, which keeps the letter case of file names:
    // "/assets/js/App.js" under "/assets" skips 7 bytes and leaves "/js/App.js". Decoding comes
    // before the cleaning below, so an escaped ".." reaches it as plain dots.
    auto decoded = common::PathUnescape(c.Path().substr(std::min(skip, c.Path().size())));
    if (!decoded || decoded->find('\0') != std::string::npos) return c.Next();
    // cleaned as a rooted path, so ".." cannot climb out of dir
    std::string file = dir + common::CleanPath("/" + *decoded);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) file += "/index.html";
    if (!std::filesystem::is_regular_file(file, ec)) return c.Next();
    return c.SendFile(file);
  };
  // Trace() knows this entry by the step name "static", so the two must change together. HEAD
  // requests get here through the GET rule in matches().
  items_.push_back(Item{false, "GET", base == "/" ? "/*" : base + "/*", Chain{{"static", std::move(serve)}}});
}

// Walks the pattern (i) and the path (j) together. For "/users/:id" and "/users/Ab7" the literal
// part brings both to 7, and id takes bytes 7 to 9 of rawPath, "Ab7". matchPath and rawPath must
// be the same path, trimmed alike. On false, params may hold leftovers that the caller must
// ignore.
bool Router::matches(const Item& item, std::string_view method, std::string_view matchPath, std::string_view rawPath,
                     std::vector<std::pair<std::string, std::string>>* params) const {
  if (!item.use && item.method != method && !(item.method == "GET" && method == "HEAD")) return false;
  std::string_view pat = item.pattern;
  size_t i = 0, j = 0;
  params->clear();
  while (i < pat.size()) {
    char pc = pat[i];
    if (pc == ':') {
      size_t end = pat.find('/', i);
      if (end == std::string_view::npos) end = pat.size();
      std::string_view name = pat.substr(i + 1, end - i - 1);
      size_t vend = matchPath.find('/', j);
      if (vend == std::string_view::npos) vend = matchPath.size();
      if (vend == j) return false;  // a parameter needs at least one character
      params->emplace_back(std::string(name), std::string(rawPath.substr(j, vend - j)));
      i = end;
      j = vend;
    } else if (pc == '*') {
      params->emplace_back("*", std::string(rawPath.substr(std::min(j, rawPath.size()))));
      i++;
      j = matchPath.size();
    } else {
      if (j >= matchPath.size() || matchPath[j] != pc) {
        // "/x/*" also matches "/x" itself
        if (j == matchPath.size() && pc == '/' && i + 2 == pat.size() && pat[i + 1] == '*') {
          params->emplace_back("*", "");
          return true;
        }
        return false;
      }
      i++;
      j++;
    }
  }
  // Middleware is satisfied once its pattern is used up, so "/api" also takes "/api/x". A route
  // must use up the path as well: there "/api" stops at 4 of 6 bytes and does not match.
  return item.use || j == matchPath.size();
}

Status Router::next(Ctx& c) const {
  if (c.entry_ < items_.size()) {
    const Item& cur = items_[c.entry_];
    // step_ moves on before the call, because the step may call Next() and re-enter here; it must
    // then find the step after its own.
    if (c.step_ < cur.steps.size()) return cur.steps[c.step_++].fn(c);
  }
  std::string_view raw = trimTrailingSlashes(c.Path());
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = c.entry_ == kNoEntry ? 0 : c.entry_ + 1; i < items_.size(); ++i) {
    if (!matches(items_[i], c.Method(), c.matchPath_, raw, &params)) continue;
    c.entry_ = i;
    c.step_ = 1;
    c.params_ = std::move(params);
    return items_[i].steps[0].fn(c);
  }
  // Past the end, another Next() on this request finds neither steps nor entries and fails the
  // same way.
  c.entry_ = items_.size();
  return Fail("Cannot " + std::string(c.Method()) + " " + std::string(c.Path()));
}

void Router::Serve(HttpRequest& req, HttpResponse& resp) const {
  Ctx c(req, resp);
  c.router_ = this;
  // Set explicitly because entry_ starts at 0, which would make next() run the first entry without
  // matching it.
  c.entry_ = kNoEntry;
  c.matchPath_ = MatchPath(req.Path());
  auto st = next(c);
  if (!st && onError_) onError_(c, st.error());
}

std::vector<Router::Entry> Router::Entries() const {
  std::vector<Entry> out;
  for (const auto& it : items_) {
    Entry e{it.use, it.method, it.pattern, {}};
    for (const auto& s : it.steps) e.steps.push_back(s.name);
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<std::vector<std::string>, int> Router::Trace(std::string_view method, std::string_view path) const {
  std::string mp = MatchPath(path);
  std::string_view raw = trimTrailingSlashes(path);
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> names;
  // Uses the same order and the same matches() as next(), but runs no step. The returned index
  // counts middleware too, so it fits the list from Entries().
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!matches(items_[i], method, mp, raw, &params)) continue;
    for (const auto& s : items_[i].steps) names.push_back(s.name);
    // A static entry passes a request on when no file fits, and that is not looked up here, so it
    // counts like middleware.
    bool passesOn = items_[i].use || items_[i].steps.front().name == "static";
    if (!passesOn) return {names, static_cast<int>(i)};
  }
  return {names, -1};
}

// req and resp are held by reference until a worker has run the job, so they must live until done
// is called. done comes after the try block, once resp is final, whether or not the router threw.
AsyncHandler Offloaded(const Router& router, common::ThreadPool& workers) {
  return [&router, &workers](HttpRequest& req, HttpResponse& resp, std::function<void()> done) {
    workers.Post([&router, &req, &resp, done = std::move(done)] {
      try {
        router.Serve(req, resp);
      } catch (const std::exception& e) {
        log::Printf("http handler failed: {}", e.what());
        // Drops whatever the steps had already put in, headers and stream included, so that only
        // the bare 500 remains.
        resp = HttpResponse{};
        resp.status = 500;
      } catch (...) {
        log::Line("http handler failed");
        resp = HttpResponse{};
        resp.status = 500;
      }
      done();
    });
  };
}

// ---- BufferedStreamWriter

bool BufferedStreamWriter::Write(std::string_view chunk) {
  // Nothing is sent here, so a lost client shows only after a Flush() has failed; from then on
  // text is refused.
  if (failed_) return false;
  buffer_.append(chunk);
  return true;
}

// With nothing buffered the empty write goes through all the same: the server's writer then asks
// whether the client is still there, which a stream waiting for its next event wants to know.
bool BufferedStreamWriter::Flush() {
  if (failed_) return false;
  // Writes of "a" and "b" leave here as a single "ab". One failure is final: both methods return
  // false afterwards.
  failed_ = !out_.Write(buffer_);
  buffer_.clear();
  return !failed_;
}

}  // namespace quarn::net
