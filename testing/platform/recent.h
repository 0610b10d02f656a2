#pragma once
// A bounded record of calls: the most recent `keep` items in arrival order
// and a count of every item ever added, so that a stand-in serving load for
// hours holds a fixed amount of memory. Not synchronised: the owner guards
// it (the stand-ins with their mutex).

#include <cstddef>
#include <deque>
#include <vector>

namespace sharesrv::testkit {

template <typename T>
class Recent {
 public:
  // Default bound of every stand-in's record, per method.
  static constexpr size_t kDefaultKeep = 1000;

  explicit Recent(size_t keep = kDefaultKeep) : keep_(keep) {}

  void Add(T item) {
    ++total_;
    if (keep_ == 0) return;
    if (items_.size() == keep_) items_.pop_front();
    items_.push_back(std::move(item));
  }
  // Keeps at most `keep` items from now on, dropping the oldest.
  void SetKeep(size_t keep) {
    keep_ = keep;
    while (items_.size() > keep_) items_.pop_front();
  }

  // The kept items, oldest first.
  std::vector<T> Items() const { return {items_.begin(), items_.end()}; }
  // Every item ever added, kept or not.
  size_t Total() const { return total_; }

 private:
  size_t keep_;
  std::deque<T> items_;
  size_t total_ = 0;
};

}  // namespace sharesrv::testkit
