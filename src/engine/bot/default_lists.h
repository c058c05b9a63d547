#pragma once
// The system-wide default block lists, read once per process from the security data files
// (or the files named by QUARN_JA3_BLACKLIST_FILE and QUARN_UA_BAD_BOT_FILE). The returned
// lists are shared and must not be changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

const std::vector<std::string>& DefaultJA3Blocklist();
const std::vector<std::string>& DefaultBadBotUABlocklist();

enum class DefaultListKind { JA3, BadBotUA };

// The loading steps behind the two functions above, without the once-only cache: the
// candidate files in order (the variable's file, then under the working directory, then under
// the executable's directory) and the first that opens is read.
std::vector<std::string> LoadDefaultList(DefaultListKind kind, const std::optional<std::string>& envPath,
                                         std::string_view workDir, std::string_view exeDir);

}  // namespace quarn::engine
