/*
 * Makes click puzzles and checks the answers, keeping all state in a signed token. Generation
 * draws random bytes, picks a target and lays out the grid, then joins the random part, target
 * names, answer MAC and expiry, and signs the whole. Validation goes the other way: signature,
 * fields, expiry, then a mask rebuilt from the clicked cells, whose MAC must equal the stored one.
 * Both directions share the MAC helpers, so a change to a tag, the mask format or the field order
 * invalidates tokens already handed out.
 */
#include "engine/challenge/click_puzzle.h"

#include <charconv>
#include <cstdio>
#include <random>

#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::engine {
namespace {

// Domain tags for the two MACs of a puzzle: one over the whole token (the "sig" field), one
// over the random part and the answer mask (inside the token).
constexpr std::string_view kPuzzleTag = "qpuzzle1";
constexpr std::string_view kAnswerTag = "qanswer1";
// Both MACs use one key. Tags of equal length that differ keep a message of one kind from ever
// equalling a message of the other.
static_assert(kPuzzleTag.size() == 8 && kAnswerTag.size() == 8);

constexpr size_t kPuzzleRandomBytes = 16;

// Unbiased draw in [0, n) from the puzzle's own generator.
class PuzzleRandom {
 public:
  explicit PuzzleRandom(int64_t seed) : gen_(static_cast<uint64_t>(seed)) {}
  // Draws at or above the largest multiple of n are thrown away, so each remainder is equally
  // likely. For n = 9, UINT64_MAX % 9 is 6, and the top seven values are redrawn. n must be
  // positive.
  int Below(int n) {
    const uint64_t bound = static_cast<uint64_t>(n);
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t v = 0;
    do {
      v = gen_();
    } while (v >= limit);
    return static_cast<int>(v % bound);
  }

 private:
  std::mt19937_64 gen_;
};

// Takes the random part as the hex text found in the token, not as raw bytes. Cells 0 and 4 give
// mask 0x11, written "0011".
std::string answerMAC(const ChallengeKey& key, std::string_view random, unsigned mask) {
  char maskHex[8];
  std::snprintf(maskHex, sizeof maskHex, "%04x", mask & 0xffffu);
  std::string msg;
  msg.reserve(kAnswerTag.size() + random.size() + 5);
  msg += kAnswerTag;
  msg += random;
  msg += '|';
  msg += maskHex;
  return signHMAC(key, msg);
}

std::string tokenSignature(const ChallengeKey& key, std::string_view token) {
  std::string msg;
  msg.reserve(kPuzzleTag.size() + token.size());
  msg += kPuzzleTag;
  msg += token;
  return signHMAC(key, msg);
}

// Splits into at most n parts; the last part keeps any further separators.
size_t splitN(std::string_view text, char sep, std::string_view* parts, size_t n) {
  size_t count = 0;
  // One slot stays reserved for the rest: with n = 5 a sixth field ends up inside parts[4], where
  // the expiry parse refuses it.
  while (count + 1 < n) {
    size_t pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    parts[count++] = text.substr(0, pos);
    text.remove_prefix(pos + 1);
  }
  parts[count++] = text;
  return count;
}

// The selected cells as a bit mask; false when a piece is no cell number.
bool clickedMask(std::string_view clicked, unsigned& mask) {
  mask = 0;
  while (true) {
    // Without a comma, substr takes the whole rest. "4, 0,4" sets bits 4 and 0, so order and
    // repeats do not change the mask.
    size_t comma = clicked.find(',');
    std::string_view piece = common::TrimSpace(clicked.substr(0, comma));
    if (!piece.empty()) {
      int cell = -1;
      const char* first = piece.data();
      const char* last = first + piece.size();
      // from_chars takes no leading plus sign, so it is skipped here; a lone "+" leaves nothing to
      // parse and fails.
      if (*first == '+') ++first;
      auto [ptr, ec] = std::from_chars(first, last, cell);
      if (ec != std::errc() || ptr != last || cell < 0 || cell >= kPuzzleCells) return false;
      mask |= 1u << cell;
    }
    if (comma == std::string_view::npos) break;
    clicked.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

Result<ClickPuzzle> GenerateClickPuzzleToken(std::string_view secret, const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return Fail(effective.error());
  std::array<uint8_t, kPuzzleRandomBytes> bytes{};
  if (auto st = env.random(bytes); !st) return Fail(st.error());

  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | bytes[i];
  PuzzleRandom rng(static_cast<int64_t>(seed));

  const int color = rng.Below(static_cast<int>(kPuzzleColors.size()));
  const int shape = rng.Below(static_cast<int>(kPuzzleShapes.size()));
  const int targets = 1 + rng.Below(3);
  std::array<int, kPuzzleCells> order{};
  for (int i = 0; i < kPuzzleCells; ++i) order[i] = i;
  // Fisher-Yates shuffle; the first entries of order are then distinct cells, so exactly 1 to 3
  // targets get marked.
  for (int i = kPuzzleCells - 1; i > 0; --i) std::swap(order[i], order[rng.Below(i + 1)]);
  std::array<bool, kPuzzleCells> isTarget{};
  for (int i = 0; i < targets; ++i) isTarget[order[i]] = true;

  ClickPuzzle puzzle;
  unsigned mask = 0;
  for (int cell = 0; cell < kPuzzleCells; ++cell) {
    int s = shape;
    int c = color;
    if (isTarget[cell]) {
      mask |= 1u << cell;
    } else {
      // A decoy may share the target's colour or shape but not both, or a cell that looks right
      // would be missing from the mask.
      do {
        s = rng.Below(static_cast<int>(kPuzzleShapes.size()));
        c = rng.Below(static_cast<int>(kPuzzleColors.size()));
      } while (s == shape && c == color);
    }
    puzzle.Cells[cell] = ClickCell{std::string(kPuzzleShapes[s].Name), std::string(kPuzzleColors[c].Name)};
  }

  const int64_t expiry = UnixSeconds(env) + kClickPuzzleLifetimeSec;
  const std::string random =
      common::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto key = deriveChallengeHMACKey(*effective);

  // %llx prints no sign, so a minus is written separately to suit the signed parse in validation.
  // Expiry 1700000300 becomes "6553f22c".
  char expiryHex[24];
  if (expiry < 0) {
    std::snprintf(expiryHex, sizeof expiryHex, "-%llx", static_cast<unsigned long long>(-expiry));
  } else {
    std::snprintf(expiryHex, sizeof expiryHex, "%llx", static_cast<unsigned long long>(expiry));
  }
  puzzle.Token = random + "|" + std::string(kPuzzleColors[color].Name) + "|" + std::string(kPuzzleShapes[shape].Name) +
                 "|" + answerMAC(key, random, mask) + "|" + expiryHex;
  // Must follow the complete token, since the signature covers each field, expiry included.
  puzzle.Signature = tokenSignature(key, puzzle.Token);
  puzzle.Label = std::string(kPuzzleColors[color].Name) + " " + std::string(kPuzzleShapes[shape].Label);
  return puzzle;
}

bool ValidateClickPuzzleToken(std::string_view secret, std::string_view token, std::string_view signature,
                              std::string_view clicked, const ChallengeEnv& env) {
  auto effective = EffectiveChallengeSecret(secret);
  if (!effective) return false;
  const auto key = deriveChallengeHMACKey(*effective);
  // Checked before any parsing, so the code below reads only tokens signed with this key.
  if (!ConstantTimeEqual(tokenSignature(key, token), signature)) return false;

  std::string_view parts[5];
  if (splitN(token, '|', parts, 5) != 5) return false;

  int64_t expiry = 0;
  {
    std::string_view e = parts[4];
    const char* first = e.data();
    const char* last = first + e.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, expiry, 16);
    if (e.empty() || ec != std::errc() || ptr != last) return false;
  }
  // The token still counts during its expiry second.
  if (expiry < UnixSeconds(env)) return false;

  // No selection is never an answer: every puzzle has at least one target.
  if (clicked.empty()) return false;
  unsigned mask = 0;
  // Input such as "," passes here with mask 0, which then fails the comparison because a puzzle's
  // mask has at least one bit set.
  if (!clickedMask(clicked, mask)) return false;
  return ConstantTimeEqual(answerMAC(key, parts[0], mask), parts[3]);
}

}  // namespace quarn::engine
