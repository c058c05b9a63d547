/*
 * Gives the challenge tests an env whose time and random bytes are set by the test, with equal
 * seeds giving equal bytes.
 */
#pragma once
// A challenge environment with a hand-moved clock and a repeatable random source.
#include <cstring>
#include <memory>
#include <random>

#include "engine/challenge/challenge_tokens.h"

namespace quarn::engine::testing {

inline constexpr int64_t kStartSec = 1'800'000'000;

struct TestEnv {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(kStartSec)));
  std::shared_ptr<std::mt19937_64> gen = std::make_shared<std::mt19937_64>(42);
  bool failRandom = false;

  explicit TestEnv(uint64_t seed = 42) { gen->seed(seed); }

  ChallengeEnv Env() {
    ChallengeEnv env;
    auto c = clock;
    env.clock = [c] { return c->Now(); };
    auto g = gen;
    // The clock and generator are shared with the env, but this flag is reached by address. It can
    // be switched after Env() returns, and the TestEnv must outlive the env's use.
    bool* fail = &failRandom;
    env.random = [g, fail](std::span<uint8_t> out) -> Status {
      if (*fail) return Fail("read random bytes: entropy source unavailable");
      for (auto& b : out) b = static_cast<uint8_t>((*g)() & 0xff);
      return {};
    };
    return env;
  }

  void Advance(int64_t seconds) { clock->Advance(std::chrono::seconds(seconds)); }
};

}  // namespace quarn::engine::testing
