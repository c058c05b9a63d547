#pragma once
// Shared pieces of the downloader's suites: one CA and loopback HTTPS server per process, a
// run configuration pointing every source at it, and archive builders.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "setup/fetcher.h"
#include "support/compress.h"
#include "support/test_support.h"
#include "setup/fixture_server.h"

namespace quarn::setup::testing {

using quarn::testing::Certs;
using quarn::testing::FixtureReply;
using quarn::testing::FixtureRequest;
using quarn::testing::FixtureServer;
using quarn::testing::Gzip;
using quarn::testing::ReadFile;
using quarn::testing::TempDir;
using quarn::testing::WriteFile;

// The object is allocated once and not deleted, so it stays valid while other static objects are
// destroyed at exit. Initialisation of a local static is thread-safe.
inline Certs& sharedCerts() {
  static Certs* c = new Certs();
  return *c;
}

// One server for the whole test binary; each test clears its routes first.
inline FixtureServer& server() {
  static FixtureServer* s = new FixtureServer(sharedCerts());
  return *s;
}

// Collects the progress lines of a run.
struct Lines {
  // The list is held by shared pointer because sink() hands a copy of that pointer to the logger.
  // The logger stays valid after this object is gone, and copies of Lines see the same lines.
  std::shared_ptr<std::vector<std::string>> all = std::make_shared<std::vector<std::string>>();
  LogFunc sink() const {
    auto a = all;
    return [a](std::string_view l) { a->emplace_back(l); };
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : *all) out += l + "\n";
    return out;
  }
};

inline FetchConfig configFor(const std::string& dir, const Lines& lines) {
  FetchConfig cfg;
  cfg.Dir = dir;
  cfg.Log = lines.sink();
  std::string base = server().base();
  cfg.Sources.MaxMind = cfg.Sources.DBIP = cfg.Sources.CRS = cfg.Sources.Raw = cfg.Sources.SSLBL = base;
  cfg.Sources.BadBot = base + "/owner";
  // The server's certificate comes from the test CA, so the client needs this bundle to verify it.
  cfg.Sources.CABundle = sharedCerts().path("ca.pem");
  cfg.Sources.GetTimeout = std::chrono::seconds(20);
  cfg.Sources.ProbeTimeout = std::chrono::seconds(5);
  return cfg;
}

// The default values allow short forms: {name, '5'} is a directory, and a link gives an empty body
// before its target.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' directory, '2' symlink, '1' hard link
  std::string body{};
  std::string link{};
};

// An uncompressed tar archive (pax format) of the entries, written by libarchive.
inline std::string MakeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // A value of 1 turns off the padding of the last block, so the output is not filled up to the
  // full block size.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive hands over finished blocks through this callback and takes the return value as the
  // number of bytes consumed, so it must return n. The callback appends to out, which has to live
  // until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // A fixed time keeps the clock out of the archive.
    archive_entry_set_mtime(en, 1'700'000'000, 0);
    switch (e.type) {
      case '5':
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case '2':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        archive_entry_set_perm(en, 0777);
        break;
      case '1':
        // A hard link is a regular entry that names its target and carries no data, so no size is
        // set.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        archive_entry_set_perm(en, 0644);
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // The size belongs in the header, so it has to be known before archive_write_header.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.body.size()));
    }
    archive_write_header(a, en);
    if (e.type == '0' && !e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive into out, so it has to come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) { return Gzip(MakeTar(entries)); }

// symlink_status looks at the link itself, so a symbolic link whose target is missing still counts
// as existing.
inline bool existsPath(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Every path under root, relative, sorted; directories end with "/".
inline std::vector<std::string> treeOf(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // A missing root gives an empty list; the iterator below would throw on it.
  if (!std::filesystem::exists(root)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    // is_directory follows links, so a link to a directory is also listed with "/", though the
    // iterator does not descend into it.
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Paths ending in ".tmp" anywhere under root.
inline std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& p : treeOf(root))
    if (p.ends_with(".tmp")) out.push_back(p);
  return out;
}

inline std::string fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, printed as four
  // octal digits such as 0644.
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

}  // namespace quarn::setup::testing
