// Fetching and verifying a release executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/unicode.h"
#include "net/http_stream.h"
#include "updater/fetch.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

// "quarn-update-" and a random string of digits, opened exclusively so nothing else's file is
// taken over.
Result<std::pair<int, std::string>> createTemp() {
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd() ^ uint64_t(::getpid()));
  std::string dir = TempDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/quarn-update-" + std::to_string(rng() % 10'000'000'000ULL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    // Only a name already taken is worth another try; other errors, such as a missing directory,
    // would come back for the next name too.
    if (errno != EEXIST) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return Fail("open " + dir + "/quarn-update-*: too many files of that name");
}

// write may take fewer bytes than asked, so the loop moves on by what was taken: if 40,000 of
// 65,536 bytes go out, the next call gets the remaining 25,536. An interrupted call wrote nothing
// and is repeated.
Status writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    data += w;
    n -= size_t(w);
  }
  return {};
}

// Finishes the digest, so call it once per context and after the last update. The two-digit format
// keeps leading zeros (byte 10 becomes "0a"), which gives SHA-256 its full 64 digits.
std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

}  // namespace

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are cut, "/var/tmp//" to "/var/tmp", but a
  // lone "/" stays.
  std::string dir = t && *t ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::unique_ptr<net::ClientStream>> OpenGet(const std::string& url, const FetchOptions& options) {
  if (options.HTTPSOnly && !common::ToLowerASCII(url.substr(0, 8)).starts_with("https://"))
    return Fail("not an https address (plain http is refused unless updates.allow_http is set)");
  net::StreamRequest req;
  req.httpsOnly = options.HTTPSOnly;
  req.url = url;
  req.caFile = options.CAFile;
  req.timeout = options.Timeout;
  req.stop = options.Stop;
  return net::ClientStream::Open(req);
}

Result<std::string> Download(const std::string& url, const std::string& expectedSHA256, const FetchOptions& options) {
  auto body = OpenGet(url, options);
  if (!body) return Fail(fmt::format("download {}: {}", url, body.error().message));
  // Checked before the temporary file is made, so an error page is never written to disk and
  // nothing needs removing.
  if ((*body)->Status() != 200) return Fail(fmt::format("download returned {} for {}", (*body)->Status(), url));

  auto temp = createTemp();
  if (!temp) return Fail("create temp: " + temp.error().message);
  auto [fd, path] = *temp;
  // Removes the file on every early return; released once the path is handed out.
  auto cleanup = [fd = fd, path = path](bool removeFile) {
    if (fd >= 0) ::close(fd);
    if (removeFile) ::unlink(path.c_str());
  };

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    cleanup(true);
    return Fail("write temp: sha256 unavailable");
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*body)->Read(buf.data(), buf.size());
    if (!n) {
      cleanup(true);
      return Fail("write temp: " + n.error().message);
    }
    if (*n == 0) break;
    // The hash takes the same buffer that is written next, so the file need not be read again to
    // verify it.
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (auto w = writeAll(fd, buf.data(), *n); !w) {
      cleanup(true);
      return Fail("write temp: " + w.error().message);
    }
  }
  std::string got = hexDigest(md.get());
  // A plain text comparison: an expected value that is empty or in upper case does not match.
  if (got != expectedSHA256) {
    cleanup(true);
    return Fail(fmt::format("sha256 mismatch: got {}, want {}", got, expectedSHA256));
  }
  // The file was created with mode 0600 and becomes executable only here, after its hash has
  // matched.
  if (::fchmod(fd, 0755) != 0) {
    // Taken before cleanup, whose close and unlink may overwrite errno.
    std::string why = std::strerror(errno);
    cleanup(true);
    return Fail("chmod: " + why);
  }
  // a full disk may only show at close
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    // cleanup is not used here because close has already been called on the descriptor; closing
    // the number again could hit a file another thread has just opened.
    return Fail("write temp: " + why);
  }
  return path;
}

}  // namespace quarn::updater
