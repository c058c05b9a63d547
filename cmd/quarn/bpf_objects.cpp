/*
 * Locates compiled BPF objects from the running executable's link target: a duplicate-free list of
 * directories is derived from it and the first one holding a regular file of that name wins.
 */
#include "cmd/quarn/bpf_objects.h"

#include <algorithm>

namespace quarn::cmd {

namespace fs = std::filesystem;

std::vector<fs::path> BPFObjectDirs(const fs::path& exe) {
  std::vector<fs::path> candidates;
  if (!exe.empty()) {
    candidates.push_back(exe.parent_path() / QUARN_BPF_INSTALLED_FROM_BIN);
    candidates.push_back(exe.parent_path() / QUARN_BPF_BUILT_FROM_BIN);
  }
  candidates.emplace_back(QUARN_BPF_INSTALL_DIR);
  std::vector<fs::path> dirs;
  for (const auto& d : candidates) {
    fs::path clean = d.lexically_normal();
    // Compared after normalising, so different spellings of one directory are searched once, in
    // first-seen order.
    if (std::find(dirs.begin(), dirs.end(), clean) == dirs.end()) dirs.push_back(clean);
  }
  return dirs;
}

std::string FindBPFObject(std::string_view name, const fs::path& exe) {
  auto dirs = BPFObjectDirs(exe);
  std::error_code ec;
  for (const auto& d : dirs) {
    if (fs::is_regular_file(d / name, ec)) return (d / name).string();
  }
  // dirs is never empty: the install directory is added even without an executable path.
  return (dirs.front() / name).string();
}

fs::path RunningExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace quarn::cmd
