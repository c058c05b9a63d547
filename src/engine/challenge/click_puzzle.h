#pragma once
// The click puzzle: a 3x3 grid of coloured shapes; the visitor selects every cell that shows
// the target colour and shape. The token names the target and carries, instead of the answer,
// an HMAC over its random part and the answer mask, so the server can check a selection
// without storing anything and a client cannot read the answer from the token.
#include <array>
#include <string>
#include <string_view>

#include "engine/challenge/challenge_tokens.h"

namespace quarn::engine {

struct ClickCell {
  std::string Shape;
  std::string Color;
};

struct PuzzleColor {
  std::string_view Name;
  std::string_view Fill;
};

struct PuzzleShape {
  std::string_view Name;
  std::string_view Label;  // plural, as shown in the instruction
};

inline constexpr std::array<PuzzleColor, 5> kPuzzleColors{{
    {"red", "#ef4444"},
    {"blue", "#3b82f6"},
    {"green", "#10b981"},
    {"yellow", "#f59e0b"},
    {"purple", "#8b5cf6"},
}};

inline constexpr std::array<PuzzleShape, 4> kPuzzleShapes{{
    {"circle", "circles"},
    {"square", "squares"},
    {"triangle", "triangles"},
    {"star", "stars"},
}};

inline constexpr int kPuzzleCells = 9;

struct ClickPuzzle {
  std::string Token;      // "R|colour|shape|answer-mac|expiry-hex"
  std::string Signature;  // the "sig" form field
  std::string Label;      // "red circles"
  std::array<ClickCell, kPuzzleCells> Cells;
};

Result<ClickPuzzle> GenerateClickPuzzleToken(std::string_view secret,
                                             const ChallengeEnv& env = DefaultChallengeEnv());

// clicked: cell numbers joined by "," (blanks and empty pieces ignored, repeats allowed).
bool ValidateClickPuzzleToken(std::string_view secret, std::string_view token, std::string_view signature,
                              std::string_view clicked, const ChallengeEnv& env = DefaultChallengeEnv());

}  // namespace quarn::engine
