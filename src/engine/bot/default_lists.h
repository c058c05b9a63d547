#pragma once
// The system-wide default block lists, read once per process from the security data files
// (or the files named by QUARN_JA3_BLACKLIST_FILE and QUARN_UA_BAD_BOT_FILE). The returned
// lists are shared and must not be changed.
#include <istream>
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

// The candidate files of a list, in the order they are tried, for this process's environment,
// working directory and executable.
std::vector<std::string> DefaultListCandidates(DefaultListKind kind);
// The longest line a list file may hold.
size_t DefaultListMaxLine(DefaultListKind kind);

enum class ListLine { Line, End, TooLong, Failed };
// The next line of a list file, without its "\n", read a byte at a time so that an over-long
// line is refused without first being held whole. A last line without "\n" is still a Line.
ListLine ReadListLine(std::istream& in, std::string& line, size_t maxLine);

}  // namespace quarn::engine
