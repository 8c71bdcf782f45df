// One source of random draws for the pauses that keep agents apart.
#pragma once

#include <random>

namespace quillfeed::platform {

// A number drawn uniformly from [0, 1), from a generator seeded once per
// thread from the system's random source.
inline double random_unit() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace quillfeed::platform
