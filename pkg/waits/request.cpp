/*
 * Sorts request time into log-scale histograms by class and figure. A Request puts itself on its
 * task's local pointer; Credit finds it there and adds MySQL and statement time, and the
 * destructor turns the sums into histogram counts. A class name claims a slot once and keeps it
 * for the life of the process, so readers scan without a lock. The index kClasses means "no slot"
 * throughout.
 */
#include "pkg/waits/request.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "pkg/task/local.h"

namespace sharesrv::waits {

namespace {

struct Histogram {
  std::array<std::atomic<uint64_t>, kBuckets> n{};
};

struct ClassSlot {
  std::string name;  // written once, before `used` publishes it
  std::array<Histogram, kFigures> figures;
};

// Slots are taken in order under `names_mu` and published by `used`;
// readers scan the published ones.
std::atomic<size_t> used{0};
std::mutex names_mu;

std::array<ClassSlot, kClasses>& Slots() {
  static auto* s = new std::array<ClassSlot, kClasses>();  // never freed: used until exit
  return *s;
}

size_t Find(std::string_view cls) {
  auto& s = Slots();
  const size_t n = used.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (s[i].name == cls) return i;
  }
  return kClasses;
}

// The lookup is repeated under the lock because another thread may have added the same name after
// the first miss; without it one class could take two slots. The name is assigned before the
// release store of `used`, so a reader that sees the new count also sees the whole name.
size_t SlotOf(std::string_view cls) {
  if (size_t i = Find(cls); i < kClasses) return i;
  std::lock_guard lock(names_mu);
  if (size_t i = Find(cls); i < kClasses) return i;
  const size_t n = used.load(std::memory_order_relaxed);
  if (n == kClasses) return kClasses;
  Slots()[n].name.assign(cls);
  used.store(n + 1, std::memory_order_release);
  return n;
}

// Callers must rule out `slot` == kClasses first, as it would index past the array.
void Record(size_t slot, Figure f, std::chrono::nanoseconds d) {
  Slots()[slot].figures[static_cast<size_t>(f)].n[BucketOf(d)].fetch_add(1,
                                                                         std::memory_order_relaxed);
}

}  // namespace

std::string_view FigureName(Figure f) {
  switch (f) {
    case Figure::kTotal:
      return "total";
    case Figure::kMySQL:
      return "mysql";
    case Figure::kOutsideMySQL:
      return "outside_mysql";
    case Figure::kOutsideStatement:
      return "outside_statement";
    case Figure::kStart:
      return "start";
    case Figure::kPool:
      return "pool";
  }
  return "unknown";
}

// 3 us gives floor(8 * 1.585) = 12. Zero, negative times and anything up to 1 us go to bucket 0,
// and the last bucket also takes all longer times.
size_t BucketOf(std::chrono::nanoseconds d) {
  const double us = static_cast<double>(d.count()) / 1e3;
  if (!(us > 1)) return 0;
  const double i = std::floor(8 * std::log2(us));
  return i >= kBuckets - 1 ? kBuckets - 1 : static_cast<size_t>(i);
}

// Bucket 7 ends at 2^(8/8) = 2 us, which is where bucket 8 starts.
std::chrono::nanoseconds BucketUpper(size_t i) {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::llround(1e3 * std::exp2(static_cast<double>(i + 1) / 8))));
}

Request::Request(std::string_view cls, std::chrono::steady_clock::time_point since)
    : slot_(SlotOf(cls)), since_(since), outer_(task::Local()) {
  task::SetLocal(this);
  if (slot_ != kClasses) Record(slot_, Figure::kStart, std::chrono::steady_clock::now() - since_);
}

Request::~Request() {
  // Comes before the early return, so that a request without a slot does not leave its pointer on
  // the task either.
  task::SetLocal(outer_);
  if (slot_ == kClasses) return;
  const auto total = std::chrono::nanoseconds(std::chrono::steady_clock::now() - since_);
  Record(slot_, Figure::kTotal, total);
  Record(slot_, Figure::kMySQL, mysql_);
  Record(slot_, Figure::kOutsideMySQL, total - mysql_);
  Record(slot_, Figure::kOutsideStatement, total - statement_);
  Record(slot_, Figure::kPool, mysql_ - statement_);
}

// With nested Requests only the innermost is credited.
void Credit(std::chrono::nanoseconds mysql, std::chrono::nanoseconds statement) {
  if (auto* r = static_cast<Request*>(task::Local())) {
    r->mysql_ += mysql;
    r->statement_ += statement;
  }
}

std::array<uint64_t, kBuckets> ReadFigure(std::string_view cls, Figure f) {
  std::array<uint64_t, kBuckets> out{};
  if (size_t i = Find(cls); i < kClasses) {
    const auto& h = Slots()[i].figures[static_cast<size_t>(f)];
    for (size_t b = 0; b < kBuckets; ++b) out[b] = h.n[b].load(std::memory_order_relaxed);
  }
  return out;
}

std::string RequestReport() {
  std::string out;
  const size_t n = used.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    for (size_t f = 0; f < kFigures; ++f) {
      auto counts = ReadFigure(Slots()[i].name, static_cast<Figure>(f));
      // Summed from the same snapshot as the buckets, so the printed count equals their sum.
      uint64_t total = 0;
      std::string buckets;
      for (size_t b = 0; b < kBuckets; ++b) {
        if (counts[b] == 0) continue;
        total += counts[b];
        buckets += fmt::format(" {}:{}", b, counts[b]);
      }
      if (total == 0) continue;
      out += fmt::format("request {} {} {}{}\n", Slots()[i].name,
                         FigureName(static_cast<Figure>(f)), total, buckets);
    }
  }
  return out;
}

}  // namespace sharesrv::waits
