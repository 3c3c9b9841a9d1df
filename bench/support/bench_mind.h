// A home directory whose mind is at the list caps: 600 memories, 200
// procedures of 10 steps with recorded runs, and 200 journal entries, made
// from a fixed seed so every run measures the same data. Shared by the
// benchmarks of the mind and of the job loop.
#pragma once

#include <filesystem>

#include "mind/mind.h"

namespace velmor::bench {

struct BenchMind {
  std::filesystem::path dir;  // the home; the mind is in dir / "memory"
  mind::Mind mind{""};

  BenchMind();
  ~BenchMind();
  BenchMind(const BenchMind&) = delete;
  BenchMind& operator=(const BenchMind&) = delete;
};

// One per process, made on first use.
BenchMind& bench_mind();

}  // namespace velmor::bench
