// Pickle streams of protocol 4 and 5 name their callable with length-prefixed strings and the
// STACK_GLOBAL opcode instead of the "c<module>\n<name>\n" line the text patterns read, and a
// pickle often travels base64-encoded in a cookie or a field. These read both forms.
#include "analyzers/python/py_pickle.h"

#include <array>

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_tables.h"
#include "common/encoding.h"

namespace quarn::analyzers {
namespace {

// The modules the protocol 0 import pattern names: a callable from them runs a command or code.
constexpr std::array<std::string_view, 5> kDangerousModules = {"os", "nt", "posix", "builtins", "__builtin__"};

constexpr unsigned char kStackGlobal = 0x93;
constexpr unsigned char kMemoize = 0x94;
constexpr unsigned char kShortBinUnicode = 0x8c;
constexpr unsigned char kBinUnicode8 = 0x8d;
// Base64 runs decoded per text; a pickle is one of the first few.
constexpr int kMaxBase64Runs = 8;

// Where a base64 run begins that decodes to a pickle header (0x80 and protocol 2 to 5) or to a
// protocol 0 import line of one of those modules.
const StartupPattern pyBase64PickleStart(
    "py_base64_pickle_start",
    R"((?:^|[^A-Za-z0-9+/_-])(gA[I-X]|Y29zC|Y250C|Y3Bvc2l4C|Y2J1aWx0aW5zC|Y19fYnVpbHRpbl9fC)[A-Za-z0-9+/_-]{8})");

unsigned char at(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }

uint64_t littleEndian(std::string_view b, size_t from, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(at(b, from + k)) << (8 * k);
  return v;
}

// Reads a string opcode at pos: the text it pushes and the position after it.
bool readString(std::string_view b, size_t pos, std::string_view& text, size_t& next) {
  if (pos >= b.size()) return false;
  size_t lenBytes = 0;
  switch (at(b, pos)) {
    case kShortBinUnicode:
    case 'U': lenBytes = 1; break;  // SHORT_BINUNICODE, SHORT_BINSTRING
    case 'X':
    case 'T': lenBytes = 4; break;  // BINUNICODE, BINSTRING
    case kBinUnicode8: lenBytes = 8; break;
    case 'V': {  // UNICODE: raw text up to a line feed
      size_t nl = b.find('\n', pos + 1);
      if (nl == std::string_view::npos) return false;
      text = b.substr(pos + 1, nl - pos - 1);
      next = nl + 1;
      return true;
    }
    default: return false;
  }
  if (pos + 1 + lenBytes > b.size()) return false;
  const uint64_t len = littleEndian(b, pos + 1, lenBytes);
  const size_t start = pos + 1 + lenBytes;
  if (len > b.size() - start) return false;
  text = b.substr(start, static_cast<size_t>(len));
  next = start + static_cast<size_t>(len);
  return true;
}

// MEMOIZE, BINPUT n and LONG_BINPUT n may follow each pushed string.
size_t skipMemo(std::string_view b, size_t pos) {
  while (pos < b.size()) {
    if (at(b, pos) == kMemoize) {
      ++pos;
    } else if (at(b, pos) == 'q' && pos + 1 < b.size()) {
      pos += 2;
    } else if (at(b, pos) == 'r' && pos + 4 < b.size()) {
      pos += 5;
    } else {
      break;
    }
  }
  return pos;
}

bool isDangerousModule(std::string_view module) {
  for (std::string_view m : kDangerousModules) {
    if (module == m) return true;
  }
  return false;
}

bool stackGlobalImportIn(std::string_view b) {
  for (size_t pos = 0; pos < b.size(); ++pos) {
    std::string_view module, name;
    size_t next = 0;
    if (!readString(b, pos, module, next) || !isDangerousModule(module)) continue;
    if (!readString(b, skipMemo(b, next), name, next) || name.empty()) continue;
    next = skipMemo(b, next);
    if (next < b.size() && at(b, next) == kStackGlobal) return true;
  }
  return false;
}

// A stream carried as text (a JSON string, a form field read as Latin-1) holds each byte from
// 0x80 up as a two-byte UTF-8 character; the opcodes and lengths are those code points.
std::string latin1View(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = at(text, i);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() && (at(text, i + 1) & 0xC0) == 0x80) {
      out += static_cast<char>(((c & 0x03) << 6) | (at(text, i + 1) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// Every start the pattern knows begins with "gA" (a protocol 2 to 5 header) or "Y" (a protocol 0
// import line); most texts hold neither, and two byte searches cost less than the pattern.
bool mayHoldBase64Pickle(std::string_view text) {
  return text.find("gA") != std::string_view::npos || text.find('Y') != std::string_view::npos;
}

}  // namespace

bool pyPickleStackGlobalImport(std::string_view bytes) {
  if (bytes.find(static_cast<char>(kStackGlobal)) == std::string_view::npos) return false;
  if (stackGlobalImportIn(bytes)) return true;
  return bytes.find('\xC2') != std::string_view::npos && stackGlobalImportIn(latin1View(bytes));
}

bool pyPickleImportsDangerous(std::string_view bytes) {
  std::string scratch;
  return RE2::PartialMatch(pyPatternText(bytes, scratch), pyPicklePatterns[1].re.get()) ||
         pyPickleStackGlobalImport(bytes);
}

bool pyHasBase64PickleStart(std::string_view text) {
  return mayHoldBase64Pickle(text) && RE2::PartialMatch(text, *pyBase64PickleStart);
}

bool pyBase64PickleImport(std::string_view text) {
  if (!mayHoldBase64Pickle(text)) return false;
  re2::StringPiece input(text.data(), text.size()), run;
  for (int k = 0; k < kMaxBase64Runs && RE2::FindAndConsume(&input, *pyBase64PickleStart, &run); ++k) {
    // The pattern finds where a run starts; the run goes on over every base64 character.
    size_t from = static_cast<size_t>(run.data() - text.data());
    size_t end = from;
    while (end < text.size() && isBase64Char(text[end])) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    std::string_view chunk = text.substr(from, end - from);
    const bool urlSafe = chunk.find_first_of("-_") != std::string_view::npos;
    const auto alphabet = urlSafe ? common::Base64Alphabet::URL : common::Base64Alphabet::Standard;
    const bool padded = chunk.ends_with('=') || chunk.size() % 4 == 0;
    auto decoded = common::Base64Decode(chunk, alphabet, padded);
    if (decoded && pyPickleImportsDangerous(*decoded)) return true;
  }
  return false;
}

}  // namespace quarn::analyzers
