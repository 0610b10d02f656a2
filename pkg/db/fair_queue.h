#pragma once
// Callers waiting for a pooled connection, grouped by class (see
// pkg/task/class.h: a request's RPC method or HTTP route), served in
// rounds: each class with waiters is served once per round, first come
// first served within a class. A class not yet served in the round goes
// before those that were, the last to arrive first, so a class with one
// waiter is served next however long another class's line is, and a burst
// of one request method cannot hold up the others. A class served in the
// round that comes back in the same round waits for the next one, so a
// class that keeps leaving and coming back cannot starve a long line.
// The owner may hold a class back (it is at its cap on connections): Pop
// then skips it, and it keeps its place in the round until it may be
// served again.
//
//   FairQueue q;                 // guarded by the owner's mutex
//   q.Push(&me, task::Class());  // `me` lives on the waiter's stack
//   ...
//   if (FairQueue::Node* next = q.Pop()) ...  // hand it what was freed
//
// Bound: one node per waiting caller, kept by the caller, and one entry
// per class that has a waiter or was served in the current round (all
// dropped whenever no one waits). The callers are bounded by the servers'
// caps on requests in flight. Not thread-safe: the owner's mutex guards
// every call.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sharesrv::db {

class FairQueue {
 public:
  struct Line;
  // One waiter. Queued between Push and Pop or Remove.
  struct Node {
    bool Queued() const { return line != nullptr; }

    Node* prev = nullptr;
    Node* next = nullptr;
    Line* line = nullptr;
  };

  FairQueue() = default;
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues `n` (not queued) at the back of its class's line.
  void Push(Node* n, std::string_view cls);
  // Takes `n` (queued) out of its line.
  void Remove(Node* n);
  // Takes the front waiter of the class whose turn it is; null when none
  // waits.
  Node* Pop();
  // Likewise among the classes `may_serve` accepts; null when none of
  // them waits. A round ends once every class it accepts was served.
  // Cost: linear in the classes remembered.
  using Filter = std::function<bool(std::string_view cls)>;
  Node* Pop(const Filter& may_serve);
  // Whether a class `may_serve` accepts has a waiter.
  bool Waits(const Filter& may_serve) const;

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  // Classes remembered: with waiters, or served in the current round.
  size_t Classes() const { return lines_.size(); }

  // The waiters of one class in arrival order, and its place in the round.
  struct Line {
    Node* head = nullptr;
    Node* tail = nullptr;
    Line* prev = nullptr;  // in its list: not yet served, or served
    Line* next = nullptr;
    bool served = false;               // in the current round
    const std::string* cls = nullptr;  // the key of its entry in lines_
  };

 private:
  struct List {
    Line* head = nullptr;
    Line* tail = nullptr;
    void PushFront(Line* l);
    void PushBack(Line* l);
    void Unlink(Line* l);
  };

  void Unlink(Node* n);
  void Erase(Line* l);
  void NewRound();
  Line* Find(const Filter& may_serve) const;

  std::map<std::string, Line, std::less<>> lines_;
  List waiting_;  // not yet served this round; each has a waiter
  List served_;   // served this round, in the order served; maybe empty
  size_t size_ = 0;
};

}  // namespace sharesrv::db
