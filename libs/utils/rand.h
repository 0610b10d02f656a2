#pragma once
// The process-wide pseudo-random source. One generator serves the whole
// process behind a mutex, so percentage draws, RandInt and the share/ad
// decision all draw from the same sequence; tests Seed it to make draws
// repeatable. It seeds itself from the clock on first use; start-up may
// seed it again with SeedFromClock. Tests that need exact draws script them
// with SetDrawForTest.

#include <cstdint>
#include <functional>

namespace libs::utils {

// Restarts the shared sequence from `seed`.
void Seed(uint64_t seed);

// Seeds with the current time in nanoseconds since the Unix epoch.
void SeedFromClock();

// A uniform integer in [0, n); 0 when n is not positive.
int64_t Int63n(int64_t n);
int Intn(int n);

// Replaces the draws of Int63n and Intn (so every percentage test too) by
// `draw`, which gets the bound n > 0 and must return a value in [0, n); an
// empty function restores the generator. Tests only.
void SetDrawForTest(std::function<int64_t(int64_t n)> draw);

// `a` when both bounds are equal, without touching the source. Otherwise
// the source is reseeded from the clock (nanoseconds) and a uniform integer
// is drawn from the smaller bound up to but excluding the larger.
int64_t RandInt(int64_t a, int64_t b);

}  // namespace libs::utils
