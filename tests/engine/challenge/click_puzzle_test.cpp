/*
 * Generates click puzzles from seeded random bytes and checks both their make-up and which answers
 * are accepted. The token has five fields split by '|': random part, colour, shape, answer MAC and
 * expiry; a separate signature goes with it. The helpers read colour and shape back out of the
 * token, collect the cells that show them and join their indexes into the answer text. The tests
 * then vary the answer, the token, the signature, the secret or the clock and expect a refusal
 * unless the change has no meaning.
 */
#include "engine/challenge/click_puzzle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

#include "engine/challenge/test_env.h"

namespace quarn::engine {
namespace {

using testing::TestEnv;

constexpr std::string_view kPuzzleSecret = "puzzle-secret";

// Empty pieces are kept, so n separators give n + 1 parts: "a||b" gives "a", "" and "b", and empty
// text gives one empty part. The five-field check on the token relies on this.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The cells a person would pick: those showing the colour and shape the token names.
std::vector<int> targetsOf(const ClickPuzzle& p) {
  auto parts = split(p.Token, '|');
  std::vector<int> out;
  for (int i = 0; i < kPuzzleCells; ++i) {
    if (p.Cells[i].Color == parts[1] && p.Cells[i].Shape == parts[2]) out.push_back(i);
  }
  return out;
}

// The list {2, 5} becomes "2,5" and an empty list becomes empty text. The order is kept, which
// lets tests pass cells out of order on purpose.
std::string join(const std::vector<int>& cells) {
  std::string out;
  for (int c : cells) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

// Empty text is refused explicitly, since find_first_not_of would find nothing wrong in it.
bool isHex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(ClickPuzzleInvariants, HoldOverManySeeds) {
  // Indexed directly by the number of targets, 1 to 3, so slot 0 stays at zero. Over 3000 seeds an
  // even share is 1000 each, and the final check asks for more than 800.
  std::array<int, 4> targetCounts{};
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    TestEnv t(seed);
    auto env = t.Env();
    auto p = GenerateClickPuzzleToken(kPuzzleSecret, env);
    ASSERT_TRUE(p);
    auto parts = split(p->Token, '|');
    ASSERT_EQ(parts.size(), 5u) << p->Token;
    EXPECT_EQ(parts[0].size(), 32u);
    EXPECT_TRUE(isHex(parts[0]));
    EXPECT_EQ(parts[3].size(), 64u);  // the answer travels only as a MAC
    EXPECT_TRUE(isHex(parts[3]));
    // The expiry is lowercase hex without a prefix here, unlike the decimal of nonces and cookies:
    // 1800000300 is 6b49d32c.
    EXPECT_EQ(parts[4], fmt::format("{:x}", testing::kStartSec + 300));
    EXPECT_EQ(p->Signature.size(), 64u);

    auto targets = targetsOf(*p);
    // Both bounds must be fatal, because the size is used as an array index just below.
    ASSERT_GE(targets.size(), 1u) << seed;
    ASSERT_LE(targets.size(), 3u) << seed;
    ++targetCounts[targets.size()];

    bool colorKnown = std::any_of(kPuzzleColors.begin(), kPuzzleColors.end(), [&](auto& c) { return c.Name == parts[1]; });
    const PuzzleShape* shape = nullptr;
    for (const auto& s : kPuzzleShapes) {
      if (s.Name == parts[2]) shape = &s;
    }
    ASSERT_TRUE(colorKnown);
    ASSERT_NE(shape, nullptr);
    // The token carries the shape's Name while the label shows its plural Label, so the table
    // entry found above is needed to link the two.
    EXPECT_EQ(p->Label, parts[1] + " " + std::string(shape->Label));
    EXPECT_EQ(p->Label.back(), 's');
    for (const auto& cell : p->Cells) {
      EXPECT_TRUE(std::any_of(kPuzzleShapes.begin(), kPuzzleShapes.end(), [&](auto& s) { return s.Name == cell.Shape; }));
      EXPECT_TRUE(std::any_of(kPuzzleColors.begin(), kPuzzleColors.end(), [&](auto& c) { return c.Name == cell.Color; }));
    }

    EXPECT_TRUE(ValidateClickPuzzleToken(kPuzzleSecret, p->Token, p->Signature, join(targets), env)) << seed;
    EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, p->Token, p->Signature, "", env));
    // Any one cell more or less is wrong.
    for (int c = 0; c < kPuzzleCells; ++c) {
      // Flips cell c in the right answer. With targets 2 and 5, c = 2 gives "5" and c = 3 gives
      // "2,5,3".
      std::vector<int> other = targets;
      auto it = std::find(other.begin(), other.end(), c);
      if (it != other.end()) other.erase(it);
      else other.push_back(c);
      // Happens when the single target was removed; the empty answer has been checked before the
      // loop.
      if (other.empty()) continue;
      EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, p->Token, p->Signature, join(other), env)) << seed << " " << c;
    }
  }
  // All three target counts occur, roughly evenly.
  for (int n = 1; n <= 3; ++n) EXPECT_GT(targetCounts[n], 800) << n;
}

TEST(ClickPuzzleInvariants, SameRandomBytesSamePuzzle) {
  // Equal seeds give equal byte streams, so any difference between the puzzles would come from
  // something other than the env's random source.
  TestEnv a(7), b(7);
  auto pa = GenerateClickPuzzleToken(kPuzzleSecret, a.Env());
  auto pb = GenerateClickPuzzleToken(kPuzzleSecret, b.Env());
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->Token, pb->Token);
  EXPECT_EQ(pa->Label, pb->Label);
  for (int i = 0; i < kPuzzleCells; ++i) EXPECT_EQ(pa->Cells[i].Shape, pb->Cells[i].Shape);
}

TEST(ClickPuzzleRandomSource, FailureYieldsError) {
  TestEnv t;
  t.failRandom = true;
  EXPECT_FALSE(GenerateClickPuzzleToken(kPuzzleSecret, t.Env()));
}

// A fixed puzzle whose targets are known, for the clicked-text cases.
struct Fixture {
  // The order of these members matters, as they are initialised from top to bottom: env is made
  // from t, p from env and targets from p. The env also points at t's failRandom flag, so t has to
  // live as long as env is used.
  TestEnv t{11};
  ChallengeEnv env = t.Env();
  ClickPuzzle p = *GenerateClickPuzzleToken(kPuzzleSecret, env);
  std::vector<int> targets = targetsOf(p);
};

TEST(ClickPuzzleClicked, OrderBlanksRepeatsAndTrailingCommaDoNotMatter) {
  // Find a seed with at least two targets so that order matters.
  uint64_t seed = 1;
  std::unique_ptr<Fixture> f;
  for (;; ++seed) {
    f = std::make_unique<Fixture>();
    // The new TestEnv brings its own clock and generator. The env must be taken again afterwards,
    // then the puzzle and its targets, or they would still belong to the previous seed.
    f->t = TestEnv(seed);
    f->env = f->t.Env();
    f->p = *GenerateClickPuzzleToken(kPuzzleSecret, f->env);
    f->targets = targetsOf(f->p);
    if (f->targets.size() >= 2) break;
  }
  std::vector<int> rev(f->targets.rbegin(), f->targets.rend());
  // The clicked text is read as a set of cells: blanks and tabs around a number are dropped, empty
  // pieces between commas are skipped and a repeated cell counts once.
  const std::string variants[] = {
      join(f->targets),
      join(rev),
      " " + join(rev) + " ",
      join(f->targets) + ",",
      "," + join(f->targets) + ",,",
      join(f->targets) + "," + std::to_string(f->targets[0]),
      std::to_string(f->targets[0]) + " ,\t" + join(f->targets),
  };
  for (const auto& v : variants) {
    EXPECT_TRUE(ValidateClickPuzzleToken(kPuzzleSecret, f->p.Token, f->p.Signature, v, f->env)) << v;
  }
  // One bad piece spoils an otherwise right answer: "1.5" and "0x1" must not be cut down to the
  // number they begin with. The last entry names one target where the puzzle has at least two.
  const std::string wrong[] = {
      "",
      join(f->targets) + ",9",
      join(f->targets) + ",-1",
      join(f->targets) + ",x",
      join(f->targets) + ",1.5",
      join(f->targets) + ",0x1",
      "9",
      "-1",
      std::to_string(f->targets[0]),
  };
  for (const auto& v : wrong) {
    EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, f->p.Token, f->p.Signature, v, f->env)) << v;
  }
}

TEST(ClickPuzzleTampering, EveryOneCharacterEditOfTokenOrSignatureFails) {
  Fixture f;
  const std::string answer = join(f.targets);
  ASSERT_TRUE(ValidateClickPuzzleToken(kPuzzleSecret, f.p.Token, f.p.Signature, answer, f.env));
  // Every branch yields a character other than the one it replaces, so no edit leaves the text
  // unchanged. The value is taken by copy, which keeps the puzzle intact for the next position.
  auto edit = [](std::string v, size_t i) {
    char c = v[i];
    v[i] = c == 'a' ? 'b' : (c == '0' ? '1' : (c == '|' ? 'x' : 'a'));
    return v;
  };
  for (size_t i = 0; i < f.p.Token.size(); ++i) {
    EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, edit(f.p.Token, i), f.p.Signature, answer, f.env)) << i;
  }
  for (size_t i = 0; i < f.p.Signature.size(); ++i) {
    EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, f.p.Token, edit(f.p.Signature, i), answer, f.env)) << i;
  }
  EXPECT_FALSE(ValidateClickPuzzleToken("another-secret", f.p.Token, f.p.Signature, answer, f.env));
}

TEST(ClickPuzzleTampering, AnswerFieldFromAnotherPuzzleFails) {
  // Pasting the answer MAC of a puzzle the client solved into a new one does not help.
  Fixture f;
  TestEnv other(12);
  auto q = *GenerateClickPuzzleToken(kPuzzleSecret, other.Env());
  auto fp = split(f.p.Token, '|');
  auto qp = split(q.Token, '|');
  // Four fields stay with the first puzzle and the answer MAC alone comes from the other. The
  // signature still belongs to the unspliced token, so neither puzzle's cells may pass.
  std::string spliced = fp[0] + "|" + fp[1] + "|" + fp[2] + "|" + qp[3] + "|" + fp[4];
  EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, spliced, f.p.Signature, join(targetsOf(q)), f.env));
  EXPECT_FALSE(ValidateClickPuzzleToken(kPuzzleSecret, spliced, f.p.Signature, join(f.targets), f.env));
}

struct PuzzleExpiryCase {
  int64_t advanceSec;
  bool valid;
};

class ClickPuzzleExpiry : public ::testing::TestWithParam<PuzzleExpiryCase> {};

// The clock moves after the puzzle was issued and is shared with f.env. Second 300 still passes
// and 301 does not, the same edge as for nonces.
TEST_P(ClickPuzzleExpiry, RightCellsCountOnlyUntilTheExpirySecond) {
  Fixture f;
  f.t.Advance(GetParam().advanceSec);
  EXPECT_EQ(ValidateClickPuzzleToken(kPuzzleSecret, f.p.Token, f.p.Signature, join(f.targets), f.env), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Boundary, ClickPuzzleExpiry,
                         ::testing::Values(PuzzleExpiryCase{0, true}, PuzzleExpiryCase{299, true},
                                           PuzzleExpiryCase{300, true}, PuzzleExpiryCase{301, false}));

TEST(ClickPuzzleVocabulary, TablesInOrder) {
  // The sizes are fatal checks because the lines below index up to the last entry of both tables.
  ASSERT_EQ(kPuzzleColors.size(), 5u);
  ASSERT_EQ(kPuzzleShapes.size(), 4u);
  EXPECT_EQ(kPuzzleColors[0].Name, "red");
  EXPECT_EQ(kPuzzleColors[0].Fill, "#ef4444");
  EXPECT_EQ(kPuzzleColors[4].Fill, "#8b5cf6");
  EXPECT_EQ(kPuzzleShapes[3].Label, "stars");
}

}  // namespace
}  // namespace quarn::engine
