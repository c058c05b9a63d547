#pragma once
// Replacing the running program with a downloaded release: read the release feed's manifest,
// fetch and verify the executable, put it in place in one rename, and stop (or restart) so the
// new image takes over.
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quarn::updater {

struct BinaryInfo {
  std::string URL;
  std::string SHA256;  // 64 lower-case hex digits
};

// The feed's "/latest.json". Versions are compared byte for byte, never parsed.
struct VersionManifest {
  std::string Version;
  std::string ReleasedAt;
  std::string Changelog;
  std::optional<std::map<std::string, BinaryInfo>> Binaries;  // none: absent or null in the feed
};

// How the feed and the downloads are reached.
struct FetchOptions {
  std::string CAFile;                          // PEM bundle of trusted CAs; empty: the system's store
  std::chrono::milliseconds Timeout{600'000};  // the whole exchange; 0: none
  // Plain http refused, also as the target of a redirect: what is fetched gets installed and
  // run, so nothing on the way may swap it.
  bool HTTPSOnly = false;
  std::stop_token Stop{};
};

// Reads a manifest document: other keys are ignored, missing or null ones read as empty, a key
// with a value of another type fails.
Result<VersionManifest> ParseManifest(std::string_view body);

// GETs feedURL + "/latest.json" and decodes it.
Result<VersionManifest> CheckLatest(const std::string& feedURL, const FetchOptions& options = {});

// GETs url into a new "quarn-update-*" file in the temporary directory while hashing it; the
// lower-case hex SHA-256 must equal expectedSHA256 exactly. Returns the file's path (mode 0755).
// Every failure after the file was made removes it.
Result<std::string> Download(const std::string& url, const std::string& expectedSHA256,
                             const FetchOptions& options = {});

// Moves downloaded to target + ".new" (copying when the rename fails, e.g. across file systems),
// then renames that over target, so a running process keeps its old image.
Status Install(const std::string& downloaded, const std::string& target);

// Install, then SIGTERM to this process once delay has passed, from a task of its own.
Status InstallAndSignal(const std::string& downloaded, const std::string& target, std::chrono::milliseconds delay);

// Install over the running executable (its real path), then, once delay has passed and from a
// task of its own, replace this process's image with the installed file.
Status InstallAndExec(const std::string& downloaded, std::chrono::milliseconds delay);

// Replaces this process with path, run with the process's own arguments and environment and with
// the signal mask and handlers a new process starts with. Returns only on failure, and then with
// the handlers and mask as they were.
Status ExecImage(const std::string& path);

// The running executable's real path, read from /proc/self/exe on the first call and kept: read
// it at start, before an update can replace (and so rename) the file.
Result<std::string> SelfExecutablePath();

// The directory for temporary files: $TMPDIR, else "/tmp".
std::string TempDir();

}  // namespace quarn::updater
