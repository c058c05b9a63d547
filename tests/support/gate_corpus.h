#pragma once
// Texts for checking that an analyzer's cheap gate is a necessary condition of its costly one:
// every payload of the quality fixtures and of Debian's wfuzz injection lists, each also
// percent-encoded, upper-cased and spliced into a query string, and random texts built from the
// keywords, metacharacters, escapes and non-ASCII bytes the gates turn on.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testsupport {

inline void AppendLines(const std::filesystem::path& path, std::vector<std::string>& out) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
}

inline std::string PercentEncodeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// words: extra tokens (an analyzer's keywords) mixed into the random texts.
inline std::vector<std::string> GateCorpus(const std::vector<std::string>& words) {
  std::vector<std::string> base;
  for (const char* dir : {QUARN_SOURCE_DIR "/tests/fixtures/quality", "/usr/share/wfuzz/wordlist/Injections"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".txt") AppendLines(entry.path(), base);
  }
  AppendLines(QUARN_SOURCE_DIR "/tests/fixtures/cmd/benign_sentences.txt", base);
  AppendLines(QUARN_SOURCE_DIR "/tests/fixtures/python/benign_corpus.txt", base);

  std::vector<std::string> out;
  for (const auto& t : base) {
    out.push_back(t);
    out.push_back(PercentEncodeAll(t));
    std::string upper = t;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(upper);
    out.push_back("/search?page=2&q=" + t + "&sort=new");
  }

  std::vector<std::string> tokens = words;
  for (const char* t : {" ", "  ", "\t", "\n", "\r\n", "a", "x", "id", "os", "cat", "42", "/", "/etc/passwd", "-", "=",
                        "&", "?", ".", ",", ":", "_", "__", "(", ")", "{", "}", "[", "]", "<", ">", "$", "`", "'", "\"",
                        ";", "|", "!", "@", "#", "*", "~", "%", "%0a", "%0D", "%25", "%28", "%2e", "\\", "\\n", "\\x28",
                        "\\050", "\\u0028", "\\u{28}", "\\U00000028", "Y", "gA", "gAS", "\x80", "\x93", "\xc2\x93",
                        "\xc5\xbf", "\xe2\x84\xaa", "\xc3\xa9", "\xff"})
    tokens.emplace_back(t);
  tokens.emplace_back(std::string_view("\0", 1));
  std::mt19937 rng(20261217);
  for (int n = 0; n < 40000; ++n) {
    std::string t;
    const size_t pieces = 1 + rng() % 6;
    for (size_t k = 0; k < pieces; ++k) {
      std::string piece = tokens[rng() % tokens.size()];
      if (rng() % 3 == 0)
        for (char& c : piece)
          if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 'a' + 'A');
      t += piece;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quarn::testsupport
