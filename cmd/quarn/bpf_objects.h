#pragma once
// Where the agent finds its compiled BPF objects when no flag names them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::cmd {

// The directories searched, in order, for an executable at exe: the installed tree beside it
// (<prefix>/bin/quarn and <prefix>/lib/quarn/bpf), the build tree it was built in (build/cmd/quarn/quarn
// and build/bpf), then the configured install directory.
std::vector<std::filesystem::path> BPFObjectDirs(const std::filesystem::path& exe);

// The first of those directories that holds name; when none does, name in the first of them,
// so the load error says where the object was expected.
std::string FindBPFObject(std::string_view name, const std::filesystem::path& exe);

// This process's executable (through /proc/self/exe); empty when it cannot be told.
std::filesystem::path RunningExecutable();

}  // namespace quarn::cmd
