// The Core Rule Set release: extracted beside the current tree and swapped in only when the
// archive was read to its end, so a broken download never leaves half a rule set.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/path.h"
#include "setup/fetch_format.h"
#include "setup/fetch_steps.h"

namespace quarn::setup {

namespace {

// Shared by makeStaging and removeStaleStaging, so that leftovers can be found again by name.
constexpr std::string_view kStagingPrefix = ".coreruleset-new-";

// Uses lstat, so a symbolic link counts as existing even when it points nowhere.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Best effort: the error goes into ec and is dropped. remove_all deletes a link itself and leaves
// its target alone.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool skippedPath(std::string_view rel) {
  return rel.starts_with("util/") || rel.starts_with("tests/") || rel.starts_with(".");
}

// The archive entry's place under the tree, or empty when the entry is not extracted: the
// archive's top directory dropped, the test and tooling trees, hidden entries and anything
// whose cleaned path leaves the tree left out.
std::string entryPath(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view rest = name.substr(slash + 1);
  if (rest.empty() || skippedPath(rest)) return "";
  std::string clean = common::CleanPath(rest);
  while (clean.starts_with("/")) clean.erase(0, 1);
  // The filter runs again because cleaning can bring a skipped tree to the front:
  // "top/rules/../util/x" passes the first test as "rules/../util/x" and is caught here as
  // "util/x". A name that climbs out, such as "top/rules/../../x", cleans to "../x" and is
  // dropped.
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") || skippedPath(clean)) return "";
  return clean;
}

// Goes through writeFromReader, so the destination appears only once the whole copy is written.
// The source descriptor is closed before the result is checked, on success and failure alike.
Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail("open " + from + ": " + std::strerror(errno));
  auto r = writeFromReader(to, [in](char* buf, size_t n) -> Result<size_t> {
    ssize_t got;
    do {
      got = ::read(in, buf, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(std::string("read: ") + std::strerror(errno));
    return static_cast<size_t>(got);
  }, mode);
  ::close(in);
  if (!r) return Fail(r.error());
  return {};
}

struct Extracted {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Totals come back only when Next reports the end of the archive; an error from Next ends the loop
// at once. Links and other special entries are passed over.
Result<Extracted> extract(TarReader& tar, const std::string& into) {
  Extracted out;
  for (;;) {
    auto e = tar.Next();
    if (!e) return Fail(e.error().Wrap("tar"));
    if (!*e) return out;
    const auto& entry = **e;
    std::string rel = entryPath(entry.name);
    if (rel.empty()) continue;
    // The joined path holds a slash, so the rfind below finds the parent: "S/rules/a.conf" gives
    // "S/rules". It is made for each file, whether or not the archive listed that directory
    // earlier.
    std::string dest = into + "/" + rel;
    if (entry.kind == TarReader::Kind::Directory) {
      (void)mkdirAll(dest);
    } else if (entry.kind == TarReader::Kind::File) {
      (void)mkdirAll(dest.substr(0, dest.rfind('/')));
      auto n = writeFromReader(dest, [&tar](char* buf, size_t len) { return tar.Read(buf, len); });
      if (n) {
        out.bytes += *n;
        out.files++;
      }
    }
  }
}

// Puts the staged tree at target; the tree it replaces is removed.
Status swapIn(const std::string& staged, const std::string& target) {
  if (!exists(target)) {
    if (::rename(staged.c_str(), target.c_str()) != 0)
      return Fail("rename " + staged + ": " + std::strerror(errno));
    return {};
  }
  // A plain rename can't replace a directory that has files in it. The exchange swaps both names
  // in one step, so target names a complete tree before and after.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return Fail("rename " + staged + ": " + std::strerror(errno));
  removeTree(staged);  // now the previous tree
  return {};
}

// Staging trees of runs that died before their swap.
void removeStaleStaging(const std::string& crsDir) {
  DIR* d = ::opendir(crsDir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kStagingPrefix)) removeTree(crsDir + "/" + e->d_name);
  }
  ::closedir(d);
}

// A fresh sibling of the tree (0755 before the umask, like every directory written here).
Result<std::string> makeStaging(const std::string& crsDir) {
  std::random_device rd;
  // mkdir succeeds only if the name was free, so the returned directory was made by this call. A
  // taken name gets a new random suffix, up to 16 tries in all.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = fmt::format("{}/{}{}-{:08x}", crsDir, kStagingPrefix, ::getpid(), rd());
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return Fail("mkdir " + path + ": " + std::strerror(errno));
  }
  return Fail("mkdir " + crsDir + ": no free staging name");
}

}  // namespace

FetchResult fetchCRS(const domain::Context& ctx, const FetchConfig& cfg) {
  FetchResult r;
  r.Component = "crs";
  r.Path = dataPath(cfg, "crs/coreruleset");
  // The example file inside the tree is the sign of an installed rule set; a bare directory
  // doesn't count and is replaced.
  if (!cfg.Force && exists(r.Path + "/crs-setup.conf.example")) {
    cfg.log(keptLine("coreruleset/"));
    r.Skipped = true;
    return r;
  }
  auto fail = [&](Error e) {
    cfg.log(fmt::format("  \u2717 CRS: {}", e.message));
    r.Err = std::move(e);
    return r;
  };
  std::string tag = cfg.CRSVersion.empty() ? std::string(kDefaultCRSVersion) : cfg.CRSVersion;
  cfg.log(fmt::format("  \u2193 coreruleset {} from GitHub...", tag));
  std::string url = fmt::format("{}/coreruleset/coreruleset/archive/refs/tags/{}.tar.gz",
                                sourceBase(cfg.Sources.CRS, "https://github.com"), tag);
  auto resp = httpGet(ctx, cfg, url);
  if (!resp) return fail(resp.error());
  if ((*resp)->Status() != 200) return fail(Error(fmt::format("HTTP {} (unknown version \"{}\"?)", (*resp)->Status(), tag)));

  std::string crsDir = dataPath(cfg, "crs");
  if (auto st = mkdirAll(crsDir); !st) return fail(st.error());
  net::ClientStream& body = **resp;
  // Each reader borrows the one before it: tar pulls from g, and g from body. resp and gz
  // therefore have to outlive tar.
  auto gz = GunzipReader::Open([&body](char* buf, size_t n) { return body.Read(buf, n); });
  if (!gz) return fail(gz.error().Wrap("gzip"));
  GunzipReader& g = **gz;

  // Runs before makeStaging because it deletes by prefix and would take the new directory too.
  removeStaleStaging(crsDir);
  auto staging = makeStaging(crsDir);
  if (!staging) return fail(staging.error());
  const std::string& staged = *staging;

  TarReader tar([&g](char* buf, size_t n) { return g.Read(buf, n); });
  auto done = extract(tar, staged);
  // An archive whose entries were all filtered out reads to its end without error; without this
  // test an empty tree would replace the installed one.
  if (done && done->files == 0) done = Fail("the archive holds no rule set files");
  if (!done) {
    removeTree(staged);
    return fail(done.error());
  }

  bool created = false;
  // Configuration copies go into the staged tree before the swap, because the swap deletes the old
  // tree. A failed copy of the example does not stop the install; created just stays false.
  if (!exists(staged + "/crs-setup.conf"))
    created = static_cast<bool>(copyFile(staged + "/crs-setup.conf.example", staged + "/crs-setup.conf", 0644));
  // an operator's edits would be lost with the old tree
  bool keptPrevious = exists(r.Path + "/crs-setup.conf") &&
                      copyFile(r.Path + "/crs-setup.conf", staged + "/crs-setup.conf.previous", 0644);
  if (auto st = swapIn(staged, r.Path); !st) {
    removeTree(staged);
    return fail(st.error());
  }
  r.Size = done->bytes;
  cfg.log(fmt::format("  \u2713 coreruleset/ \u2192 {} ({} files, {})", r.Path, done->files, fmtSize(done->bytes)));
  if (created) cfg.log("  \u2713 crs-setup.conf created from .example");
  if (keptPrevious) cfg.log("  \u2713 previous crs-setup.conf kept as crs-setup.conf.previous");
  return r;
}

}  // namespace quarn::setup
