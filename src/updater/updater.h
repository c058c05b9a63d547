#pragma once
// Replacing the running program with a downloaded release: fetch and verify the executable,
// put it in place in one rename, and stop (or restart) so the new image takes over.
#include <chrono>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace quarn::updater {

// GETs url into a new "quarn-update-*" file in the temporary directory while hashing it; the
// lower-case hex SHA-256 must equal expectedSHA256 exactly. Returns the file's path (mode 0755).
// Every failure after the file was made removes it.
Result<std::string> Download(const std::string& url, const std::string& expectedSHA256, std::stop_token stop = {});

// Moves downloaded to target + ".new" (copying when the rename fails, e.g. across file systems),
// then renames that over target, so a running process keeps its old image.
Status Install(const std::string& downloaded, const std::string& target);

// Install, then SIGTERM to this process once delay has passed, from a task of its own.
Status InstallAndSignal(const std::string& downloaded, const std::string& target, std::chrono::milliseconds delay);

// The running executable's real path, read from /proc/self/exe on the first call and kept: read
// it at start, before an update can replace (and so rename) the file.
Result<std::string> SelfExecutablePath();

// The directory for temporary files: $TMPDIR, else "/tmp".
std::string TempDir();

}  // namespace quarn::updater
