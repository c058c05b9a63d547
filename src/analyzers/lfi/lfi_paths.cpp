// Path values that name a system file without any "../": an absolute path into the system's
// own tree (/etc, /proc, /var, a Windows directory), a configuration, log, credential or shell
// history file anywhere, and the same written in base64 or in compatibility forms of "." and "/".
// A text is such a value when it is a path and nothing else: a sentence that mentions
// /etc/passwd reads no file.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "analyzers/lfi/lfi_analyzer.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

constexpr std::string_view kSignalUnix = "sensitive_unix";
constexpr std::string_view kSignalProc = "sensitive_proc";
constexpr std::string_view kSignalLog = "sensitive_log";
constexpr std::string_view kSignalConfig = "sensitive_config";
constexpr std::string_view kSignalWindows = "sensitive_windows";

// A path value into the system's tree counts a little below the listed files it may name.
constexpr double kSystemConfidence = 0.85;
constexpr double kSystemWeight = 2.0;

// Top directories of a Unix system that no web route shares and that hold what an attacker
// reads: configuration, process and kernel state, logs and spools, the administrator's home.
constexpr std::array<std::string_view, 6> kSystemRoots = {"etc", "proc", "sys", "var", "root", "boot"};

// Directories under /usr that hold the system's programs, libraries, spools and local servers
// (not /usr/share, whose documentation paths honest texts quote).
constexpr std::array<std::string_view, 9> kSystemUsrDirs = {"sbin", "bin", "lib", "lib64", "libexec", "local", "etc",
                                                            "spool", "ports"};

// Directories of a Windows installation and of the server bundles installed on it.
constexpr std::array<std::string_view, 13> kWindowsRoots = {
    "windows", "winnt",  "inetpub", "xampp", "wamp",  "wamp64", "appserv", "program files", "program files (x86)",
    "documents and settings", "boot.ini", "php", "apache"};

// Those of them no web route shares, which name a Windows tree without a drive letter.
constexpr std::array<std::string_view, 8> kWindowsInstallRoots = {
    "inetpub", "xampp", "wamp", "wamp64", "appserv", "program files", "program files (x86)", "documents and settings"};

// Files whose names say what they hold, wherever they lie: credentials, shell histories and
// start-up files, server logs.
constexpr std::array<std::string_view, 26> kSensitiveNames = {
    "passwd",        "shadow",        "master.passwd", "sudoers",       ".htpasswd",    ".passwd",
    ".netrc",        ".rhosts",       ".shosts",       ".pgpass",       "id_rsa",       "id_dsa",
    "id_ecdsa",      "id_ed25519",    "authorized_keys", "known_hosts", ".bash_history", ".bashrc",
    ".bash_profile", ".profile",      ".ksh_history",  ".zsh_history",  ".sh_history",  ".mysql_history",
    ".history",      ".viminfo"};

// Extensions of configuration files.
constexpr std::array<std::string_view, 6> kConfigExtensions = {".conf", ".cnf", ".ini", ".cfg", ".pdb", ".asa"};

// Directories that hold a server's configuration or logs.
constexpr std::array<std::string_view, 5> kServerDirs = {"conf", "etc", "logs", "log", "conf.d"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isLogName(std::string_view name) {
  if (name.ends_with(".log") || name.ends_with("_log")) return true;
  return name.ends_with("log") && (name.starts_with("access") || name.starts_with("error"));  // "accesslog"
}

bool isConfigName(std::string_view name) {
  return std::any_of(kConfigExtensions.begin(), kConfigExtensions.end(), [&](std::string_view e) {
    return name.size() > e.size() && name.ends_with(e);
  });
}

struct PathFinding {
  std::string_view signal;  // empty: nothing
};

// The signal for a path, decoded, lower-cased and with "/" as its only separator.
PathFinding classifyPath(std::string_view path) {
  // leading blanks, quotes and NULs that close the value the path was put in
  while (!path.empty() && (path.front() == '\'' || path.front() == '"' || path.front() == '\0' || path.front() == ' '))
    path.remove_prefix(1);
  while (!path.empty() && (path.back() == '\'' || path.back() == '"' || path.back() == '\0' || path.back() == ' '))
    path.remove_suffix(1);
  if (path.empty()) return {};
  bool drive = path.size() >= 2 && path[1] == ':' && path[0] >= 'a' && path[0] <= 'z';
  if (!drive && path.size() >= 3 && path[0] == '/' && path[2] == ':' && path[1] >= 'a' && path[1] <= 'z') {
    path.remove_prefix(1);  // "/C:/inetpub/..."
    drive = true;
  }
  if (drive) path.remove_prefix(2);
  bool absolute = drive || path.starts_with('/');
  bool blanks = path.find_first_of(" \t\r\n") != std::string_view::npos;

  boost::container::small_vector<std::string_view, 12> segments;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      absolute = true;  // climbs to the root, where the rest of the path lies
    } else if (!seg.empty() && seg != "." && seg != "...") {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  if (segments.empty()) return {};
  // blanks belong to Windows directory names ("Program Files") only
  if (blanks && !drive && !in(kWindowsRoots, segments.front())) return {};
  // a mounted volume holds a system tree of its own ("/Volumes/HD/usr/local/..."), and macOS keeps
  // /etc and /var under /private ("/private/photos" is a site's route)
  if (absolute && segments.size() >= 3 && segments.front() == "volumes") segments.erase(segments.begin(), segments.begin() + 2);
  if (absolute && segments.size() >= 2 && segments.front() == "private" && (segments[1] == "etc" || segments[1] == "var"))
    segments.erase(segments.begin());
  std::string_view name = segments.back();
  if (drive || (absolute && in(kWindowsInstallRoots, segments.front()))) {
    if (in(kWindowsRoots, segments.front())) return {kSignalWindows};
    if (isConfigName(name) || isLogName(name) || in(kSensitiveNames, name)) return {kSignalWindows};
    return {};
  }
  bool systemRoot = in(kSystemRoots, segments.front()) ||
                    (segments.front() == "usr" && segments.size() >= 2 && in(kSystemUsrDirs, segments[1]));
  if (absolute && segments.size() >= 2 && systemRoot) {
    std::string_view root = segments.front();
    if (root == "proc" || root == "sys") return {kSignalProc};
    if (root == "var" && (segments[1] == "log" || segments[1] == "adm" || isLogName(name))) return {kSignalLog};
    return {kSignalUnix};
  }
  // anywhere else only a file that says what it holds, in a path of its own ("admin/access_log",
  // "/opt/xampp/etc/php.ini"), not a bare name that a page could be called
  if (segments.size() < 2 && !absolute) return {};
  if (in(kSensitiveNames, name)) return {kSignalUnix};
  if (isLogName(name) || ((name == "log" || name == "logs") && segments.size() >= 3)) return {kSignalLog};
  // a configuration file deep in a tree, or one of the servers' own ("/php5/php.ini")
  bool serverDir = std::any_of(segments.begin(), segments.end() - 1, [](std::string_view s) { return in(kServerDirs, s); });
  bool serverConfig = name == "php.ini" || name == "httpd.conf" || name == "my.cnf";
  if ((isConfigName(name) && (segments.size() >= 3 || serverConfig)) || (serverDir && segments.size() >= 3))
    return {kSignalConfig};
  return {};
}

}  // namespace

// The compatibility forms of ".", "/" and "\" that NFKC turns into them ("‥／" is "../").
bool hasCompatibilityDotOrSlash(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kForms = {
      "\xE2\x80\xA4", "\xE2\x80\xA5", "\xE2\x80\xA6", "\xEF\xB9\x92",   // ․ ‥ … ﹒
      "\xEF\xBC\x8E", "\xEF\xBC\x8F", "\xEF\xBC\xBC", "\xEF\xB9\xA8"};  // ． ／ ＼ ﹨
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != 0xE2 && c != 0xEF) continue;
    std::string_view at = text.substr(i, 3);
    if (std::find(kForms.begin(), kForms.end(), at) != kForms.end()) return true;
  }
  return false;
}

namespace {

enum ShapeByte : uint8_t { kQueryByte = 1, kSeparatorByte = 2, kHighByte = 4, kEqualsByte = 8, kPercentByte = 16 };

constexpr std::array<uint8_t, 256> kShapeBytes = [] {
  std::array<uint8_t, 256> t{};
  t['?'] = t['&'] = kQueryByte;
  t['='] = kEqualsByte;
  t['%'] = kPercentByte;
  t['/'] = t['\\'] = kSeparatorByte;
  t[0xE2] = t[0xEF] = kHighByte;  // the lead bytes of the compatibility forms
  return t;
}();

// "=" anywhere but in the padding at the end of a base64 token: a parameter's.
bool equalsInside(std::string_view text) {
  return text.substr(0, text.find_last_not_of('=') + 1).find('=') != std::string_view::npos;
}

}  // namespace

PathShape pathShapeOf(std::string_view text) {
  PathShape shape;
  uint8_t seen = 0;
  for (char ch : text) seen |= kShapeBytes[static_cast<unsigned char>(ch)];
  shape.query = (seen & kQueryByte) != 0;
  shape.equals = (seen & kEqualsByte) != 0;
  shape.percent = (seen & kPercentByte) != 0;
  shape.separator = (seen & kSeparatorByte) != 0;
  shape.compatibility = (seen & kHighByte) != 0 && hasCompatibilityDotOrSlash(text);
  return shape;
}

bool mayNameSystemPath(std::string_view text) { return mayNameSystemPath(text, pathShapeOf(text)); }

bool mayNameSystemPath(std::string_view text, const PathShape& shape) {
  // a query string is no path value; its parameters are judged one by one
  if (text.size() < 4 || shape.query || (shape.equals && equalsInside(text))) return false;
  char c = text[0];
  // a path, a drive, a quote or NUL before one, or an escape of either
  if (c == '/' || c == '\\' || c == '%' || c == '\'' || c == '"' || c == '\0' ||
      (text[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))))
    return true;
  // a relative path with a separator, a base64 token, or the compatibility forms
  return shape.separator || shape.compatibility || looksLikeBase64Token(text);
}

bool mayHoldParameterPath(const PathShape& shape) { return shape.equals && (shape.separator || shape.percent); }

namespace {

// Whether a word holds a "/", "\\" or "%" byte, or one above 0x7F.
bool wordHoldsPathBytes(uint64_t w) {
  constexpr uint64_t kEach = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasByte = [&](unsigned char c) {
    uint64_t v = w ^ (kEach * c);
    return ((v - kEach) & ~v & kHigh) != 0;
  };
  return (w & kHigh) != 0 || hasByte('/') || hasByte('\\') || hasByte('%');
}

}  // namespace

bool holdsPathBytes(std::string_view text) {
  const size_t n = text.size();
  if (n < 8) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      return c == '/' || c == '\\' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
    });
  }
  // eight bytes at a time, the tail as one more (overlapping) word
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (wordHoldsPathBytes(w)) return true;
  }
  std::memcpy(&w, text.data() + n - 8, 8);
  return wordHoldsPathBytes(w);
}

bool mayHoldPathValue(std::string_view text) {
  if (holdsPathBytes(text)) return true;
  if (text.size() < 4) return false;
  char c = text[0];
  // a drive ("c:WINDOWS"), a quote or NUL before a path, or a base64 token
  return c == '\'' || c == '"' || c == '\0' || (text[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
         looksLikeBase64Token(text);
}

bool mayHoldPathValue(std::string_view text, const PathShape& shape) {
  if (shape.separator || shape.percent || shape.compatibility) return true;
  if (text.size() < 4) return false;
  char c = text[0];
  // a drive ("c:WINDOWS"), a quote or NUL before a path, or a base64 token
  return c == '\'' || c == '"' || c == '\0' || (text[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
         looksLikeBase64Token(text);
}

bool looksLikeBase64Token(std::string_view text) {
  if (text.size() < 8 || text.size() > 4096 || text.size() % 4 != 0) return false;
  size_t end = text.size();
  while (end > text.size() - 2 && text[end - 1] == '=') --end;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string foldCompatibilityForms(std::string_view text) {
  if (!hasCompatibilityDotOrSlash(text)) return std::string(text);
  return common::NFKC(text);
}

std::vector<LFISemanticEvidence> collectLFISystemPathEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  // most values need no decoding: no escape, no back-slash, nothing beyond ASCII
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c != '%' && c != '\\' && c != '+' && static_cast<unsigned char>(c) < 0x80;
  });
  std::string decoded = common::ToLowerASCII(plain ? text : std::string_view(foldCompatibilityForms(decodeForPath(text))));
  PathFinding f = classifyPath(decoded);
  if (!f.signal.empty()) out.push_back(newLFIEvidence(f.signal, kSystemConfidence, kSystemWeight, location, text));
  return out;
}

std::vector<LFISemanticEvidence> collectLFIParameterPathEvidence(std::string_view text, std::string_view location) {
  std::vector<LFISemanticEvidence> out;
  for (size_t eq = text.find('='); eq != std::string_view::npos && out.empty(); eq = text.find('=', eq + 1)) {
    // only a value that begins as a path or a drive can be one ("q=/etc/issue", "f=c:\\boot.ini")
    if (eq + 4 >= text.size()) break;
    char c = text[eq + 1];
    if (c != '/' && c != '\\' && c != '%' && text[eq + 2] != ':') continue;
    std::string_view value = text.substr(eq + 1);
    value = value.substr(0, value.find_first_of("&\n"));
    if (mayNameSystemPath(value)) out = collectLFISystemPathEvidence(value, location);
  }
  return out;
}

std::optional<std::string> decodeBase64Path(std::string_view text) {
  if (!looksLikeBase64Token(text)) return std::nullopt;
  auto decoded = common::Base64Decode(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  // a path is printable text; tokens, keys and images are not
  bool printable = std::all_of(decoded->begin(), decoded->end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (!printable || decoded->find_first_of("/\\") == std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace quarn::analyzers
