// Requests and streamed writes of the downloader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/path.h"
#include "setup/fetch_steps.h"

namespace quarn::setup {

namespace {

std::string errnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The stream's transport errors are already named by the request.
ReadFn streamReader(net::ClientStream& s) {
  return [&s](char* buf, size_t n) { return s.Read(buf, n); };
}

net::StreamRequest requestFor(const domain::Context& ctx, const FetchConfig& cfg, const char* method,
                              const std::string& url, std::chrono::milliseconds timeout) {
  net::StreamRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = timeout;
  req.caFile = cfg.Sources.CABundle;
  req.stop = ctx.stop;
  req.deadline = ctx.deadline;
  return req;
}

}  // namespace

std::string dataPath(const FetchConfig& cfg, std::string_view rel) {
  std::string base = cfg.Dir.empty() ? std::string(kDefaultDir) : cfg.Dir;
  return common::CleanPath(base + "/" + std::string(rel));
}

// Trailing slashes go because callers append paths that begin with one.
std::string sourceBase(const std::string& configured, std::string_view fallback) {
  std::string b = configured.empty() ? std::string(fallback) : configured;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

TimePoint now(const FetchConfig& cfg) {
  return cfg.Sources.Now ? cfg.Sources.Now() : std::chrono::system_clock::now();
}

std::string utcStamp(const FetchConfig& cfg) {
  std::time_t t = std::chrono::system_clock::to_time_t(now(cfg));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

Status mkdirAll(const std::string& path) {
  std::string p = common::CleanPath(path);
  // Each prefix that ends before a slash is created in turn: "/a/b" gives "/a" at i = 2 and "/a/b"
  // at i = 4. Starting at 1 keeps a leading slash from producing an empty name.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errnoText("mkdir", part, errno));
  }
  struct stat st {};
  // EEXIST is accepted above even when the name is a plain file, so the final path is checked
  // here. stat follows links, so a link to a directory passes.
  if (::stat(p.c_str(), &st) != 0) return Fail(errnoText("mkdir", p, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + p + ": not a directory");
  return {};
}

std::optional<int64_t> keptSize(const FetchConfig& cfg, const std::string& path) {
  if (cfg.Force) return std::nullopt;
  struct stat st {};
  // An empty file, or anything that isn't a regular file, counts as absent and is fetched again.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string keptLine(std::string_view shownName) {
  return fmt::format("  \u2713 {} \u2014 already exists (use --force to re-download)", shownName);
}

// r.Path must be set first. On false, r is untouched and the caller goes on to download.
bool keepExisting(const FetchConfig& cfg, FetchResult& r, std::string_view shownName) {
  auto kept = keptSize(cfg, r.Path);
  if (!kept) return false;
  cfg.log(keptLine(shownName));
  r.Skipped = true;
  r.Size = *kept;
  return true;
}

// Success means a response came back, not that it was a good one: callers check the status
// themselves before they touch the body.
Result<std::unique_ptr<net::ClientStream>> httpGet(const domain::Context& ctx, const FetchConfig& cfg,
                                                   const std::string& url, const std::string& displayURL) {
  auto req = requestFor(ctx, cfg, "GET", url, cfg.Sources.GetTimeout);
  req.displayURL = displayURL;
  return net::ClientStream::Open(req);
}

bool probeURL(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url) {
  auto resp = net::ClientStream::Open(requestFor(ctx, cfg, "HEAD", url, cfg.Sources.ProbeTimeout));
  return resp && (*resp)->Status() == 200;
}

// Fills path + ".tmp" and renames it over path once the source has ended and the file has closed
// without error. A failure on the way deletes the temporary file and leaves path as it was. The
// parent directory must exist, and one path must not be written by two calls at once, since they
// would share the temporary name.
Result<int64_t> writeFromReader(const std::string& path, const ReadFn& source, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(errnoText("open", tmp, errno));
  auto abandon = [&](std::string why) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(why));
  };
  std::string buf(64 << 10, '\0');
  int64_t total = 0;
  for (;;) {
    auto r = source(buf.data(), buf.size());
    if (!r) return abandon(r.error().message);
    if (*r == 0) break;
    size_t off = 0;
    // write may take less than asked: of 65536 bytes it may accept 40000, and the next turn sends
    // the other 25536 from offset 40000.
    while (off < *r) {
      ssize_t w = ::write(fd, buf.data() + off, *r - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(errnoText("write", tmp, errno));
      }
      off += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(*r);
  }
  int rc = ::close(fd);
  // Cleared so that abandon doesn't close the number a second time, when it may already belong to
  // another file.
  fd = -1;
  // Some file systems report a failed write only at close, so this result is checked before the
  // rename.
  if (rc != 0) return abandon(errnoText("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errnoText("rename", tmp, errno));
  return total;
}

Result<int64_t> downloadText(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                             const std::string& path) {
  auto resp = httpGet(ctx, cfg, url);
  if (!resp) return Fail(resp.error());
  // Checked before the write so that an error page doesn't replace the list.
  if ((*resp)->Status() != 200) return Fail(fmt::format("HTTP {}", (*resp)->Status()));
  return writeFromReader(path, streamReader(**resp));
}

Result<int64_t> downloadGunzip(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                               const std::string& path) {
  auto resp = httpGet(ctx, cfg, url);
  if (!resp) return Fail(resp.error());
  if ((*resp)->Status() != 200) return Fail(fmt::format("HTTP {}", (*resp)->Status()));
  // Open reads the gzip header, so a body that isn't gzip fails before a temporary file is made.
  auto gz = GunzipReader::Open(streamReader(**resp));
  if (!gz) return Fail(gz.error().Wrap("gzip"));
  GunzipReader& g = **gz;
  return writeFromReader(path, [&g](char* buf, size_t n) { return g.Read(buf, n); });
}

Result<int64_t> downloadMaxMindMMDB(const domain::Context& ctx, const FetchConfig& cfg, const std::string& url,
                                    const std::string& displayURL, const std::string& path,
                                    const std::string& memberSuffix) {
  auto resp = httpGet(ctx, cfg, url, displayURL);
  if (!resp) return Fail(resp.error());
  int status = (*resp)->Status();
  if (status == 401 || status == 403) return Fail(fmt::format("HTTP {} \u2014 invalid MaxMind license key", status));
  if (status != 200) return Fail(fmt::format("HTTP {}", status));
  auto gz = GunzipReader::Open(streamReader(**resp));
  if (!gz) return Fail(gz.error().Wrap("gzip"));
  GunzipReader& g = **gz;
  TarReader tar([&g](char* buf, size_t n) { return g.Read(buf, n); });
  for (;;) {
    // Entries are matched by the end of their name, so "dir/GeoLite2-City.mmdb" fits the suffix
    // "GeoLite2-City.mmdb" whatever the directory is called. The first match is written and ends
    // the search.
    auto e = tar.Next();
    if (!e) return Fail(e.error().Wrap("tar"));
    if (!*e) return Fail(memberSuffix + " not found in MaxMind archive");
    // only a regular file holds the database: a link of that name would write an empty file
    if ((*e)->kind != TarReader::Kind::File || !(*e)->name.ends_with(memberSuffix)) continue;
    return writeFromReader(path, [&tar](char* buf, size_t n) { return tar.Read(buf, n); });
  }
}

}  // namespace quarn::setup
