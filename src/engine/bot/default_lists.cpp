/*
 * Finds and reads the default block lists for JA3 fingerprints and bad-bot User-Agents. Candidate
 * paths are tried in order and the first file that opens supplies the whole list, even if it holds
 * no entries; files are not merged. The two Default...Blocklist functions keep their first result
 * in a static, so later changes to the files, the environment or the working directory do not
 * reach them. LoadDefaultList and DefaultListCandidates do their work anew on each call.
 */
#include "engine/bot/default_lists.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits.h>
#include <unordered_set>

#include "common/path.h"
#include "common/unicode.h"

namespace quarn::engine {
namespace {

struct ListFile {
  const char* envVar;
  std::string_view relativePath;
  // In bytes with the "\n" counted: 512 << 10 is 524288 and 4 << 20 is 4194304.
  size_t maxLine;
};

ListFile listFile(DefaultListKind kind) {
  if (kind == DefaultListKind::JA3) return {"QUARN_JA3_BLACKLIST_FILE", "security-data/ja3/ja3.txt", 512 << 10};
  return {"QUARN_UA_BAD_BOT_FILE", "security-data/user-agents/bot.txt", 4 << 20};
}

std::string joinPath(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string workingDir() {
  char buf[PATH_MAX];
  // An empty result makes candidates fall back to the bare relative path.
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/usr/bin/app" gives "/usr/bin"; a program directly under the root gives "/", not an empty
  // string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The entry a line contributes, or nothing for blanks, comments and empty fingerprints.
std::optional<std::string> entryOf(DefaultListKind kind, std::string_view line) {
  std::string_view trimmed = common::TrimSpace(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  // The whole line counts, since a User-Agent entry may contain spaces.
  if (kind == DefaultListKind::BadBotUA) return std::string(trimmed);
  // Only the first field is the fingerprint: "ABC123 some note" yields "abc123".
  std::string_view field = trimmed.substr(0, trimmed.find_first_of(" \t"));
  std::string lowered = common::ToLowerUnicode(field);
  std::string_view fp = common::TrimSpace(lowered);
  if (fp.empty()) return std::nullopt;
  return std::string(fp);
}

std::vector<std::string> readList(DefaultListKind kind, std::ifstream& in, size_t maxLine) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string line;
  // An over-long line or a read error stops the loop just as the end does, and the entries
  // gathered so far are kept.
  while (ReadListLine(in, line, maxLine) == ListLine::Line) {
    // The set takes a copy before the entry is moved out, so duplicates are dropped and the first
    // occurrence keeps its place.
    if (auto entry = entryOf(kind, line); entry && seen.insert(*entry).second) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<std::string> candidates(DefaultListKind kind, const std::optional<std::string>& envPath,
                                    std::string_view workDir, std::string_view exeDir) {
  const ListFile file = listFile(kind);
  std::vector<std::string> out;
  if (envPath && !envPath->empty()) out.push_back(common::CleanPath(*envPath));
  out.push_back(workDir.empty() ? std::string(file.relativePath) : joinPath(workDir, file.relativePath));
  if (!exeDir.empty()) out.push_back(joinPath(exeDir, file.relativePath));
  return out;
}

}  // namespace

ListLine ReadListLine(std::istream& in, std::string& line, size_t maxLine) {
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return ListLine::Line;
    // With maxLine 4, "abc" and its "\n" fit, but a fourth character is refused. The line then
    // holds the part read so far.
    if (line.size() + 1 >= maxLine) return ListLine::TooLong;
    line += c;
  }
  // Reaching the end also makes get fail, so bad() is what singles out a real read error.
  if (in.bad()) return ListLine::Failed;
  // A blank line inside the file was already returned as Line above, so empty text here can only
  // mean the end.
  return line.empty() ? ListLine::End : ListLine::Line;
}

size_t DefaultListMaxLine(DefaultListKind kind) { return listFile(kind).maxLine; }

std::vector<std::string> LoadDefaultList(DefaultListKind kind, const std::optional<std::string>& envPath,
                                         std::string_view workDir, std::string_view exeDir) {
  for (const auto& path : candidates(kind, envPath, workDir, exeDir)) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) continue;
    return readList(kind, in, listFile(kind).maxLine);
  }
  return {};
}

std::vector<std::string> DefaultListCandidates(DefaultListKind kind) {
  return candidates(kind, envValue(listFile(kind).envVar), workingDir(), executableDir());
}

const std::vector<std::string>& DefaultJA3Blocklist() {
  // Initialised once, even when several threads make the first call together.
  static const std::vector<std::string> list =
      LoadDefaultList(DefaultListKind::JA3, envValue(listFile(DefaultListKind::JA3).envVar), workingDir(),
                      executableDir());
  return list;
}

const std::vector<std::string>& DefaultBadBotUABlocklist() {
  static const std::vector<std::string> list =
      LoadDefaultList(DefaultListKind::BadBotUA, envValue(listFile(DefaultListKind::BadBotUA).envVar),
                      workingDir(), executableDir());
  return list;
}

}  // namespace quarn::engine
