#pragma once

#include <cstdint>

// A portable generator of non-negative 31-bit integers: the same seed gives
// the same draws on every build (unlike the C library's rand()).
class PseudoRandom {
 public:
  explicit PseudoRandom(std::uint32_t seed) : state_(seed) {}

  std::uint32_t Next() {
    // Knuth's MMIX linear congruential step; the high bits are the good ones.
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};
