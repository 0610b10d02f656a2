#include "pkg/db/fair_queue.h"

namespace sharesrv::db {

void FairQueue::List::PushFront(Line* l) {
  l->prev = nullptr;
  l->next = head;
  (head ? head->prev : tail) = l;
  head = l;
}

void FairQueue::List::PushBack(Line* l) {
  l->next = nullptr;
  l->prev = tail;
  (tail ? tail->next : head) = l;
  tail = l;
}

void FairQueue::List::Unlink(Line* l) {
  (l->prev ? l->prev->next : head) = l->next;
  (l->next ? l->next->prev : tail) = l->prev;
  l->prev = l->next = nullptr;
}

void FairQueue::Push(Node* n, std::string_view cls) {
  auto it = lines_.find(cls);
  if (it == lines_.end()) {
    it = lines_.emplace(std::string(cls), Line{}).first;
    it->second.cls = &it->first;
    waiting_.PushFront(&it->second);
  }
  // A class served this round keeps its place among the served.
  Line* line = &it->second;
  n->line = line;
  n->next = nullptr;
  n->prev = line->tail;
  (line->tail ? line->tail->next : line->head) = n;
  line->tail = n;
  ++size_;
}

void FairQueue::Remove(Node* n) {
  Line* line = n->line;
  Unlink(n);
  if (line->head == nullptr && !line->served) {
    waiting_.Unlink(line);
    Erase(line);
  }
  if (size_ == 0) NewRound();
}

FairQueue::Node* FairQueue::Pop() {
  return Pop(nullptr);
}

FairQueue::Node* FairQueue::Pop(const Filter& may_serve) {
  if (size_ == 0) return nullptr;
  Line* line = Find(may_serve);
  if (line == nullptr && served_.head != nullptr) {
    // Those held back keep their places in front of the next round.
    NewRound();
    line = Find(may_serve);
  }
  if (line == nullptr) return nullptr;
  Node* n = line->head;
  Unlink(n);
  waiting_.Unlink(line);
  line->served = true;
  served_.PushBack(line);
  if (size_ == 0) NewRound();
  return n;
}

bool FairQueue::Waits(const Filter& may_serve) const {
  if (Find(may_serve)) return true;
  for (Line* l = served_.head; l; l = l->next) {
    if (l->head && (!may_serve || may_serve(*l->cls))) return true;
  }
  return false;
}

// The first class not yet served this round that may be served.
FairQueue::Line* FairQueue::Find(const Filter& may_serve) const {
  for (Line* l = waiting_.head; l; l = l->next) {
    if (!may_serve || may_serve(*l->cls)) return l;
  }
  return nullptr;
}

void FairQueue::Unlink(Node* n) {
  Line* line = n->line;
  (n->prev ? n->prev->next : line->head) = n->next;
  (n->next ? n->next->prev : line->tail) = n->prev;
  n->prev = n->next = nullptr;
  n->line = nullptr;
  --size_;
}

void FairQueue::Erase(Line* l) {
  lines_.erase(lines_.find(*l->cls));
}

// Every class with waiters gets a turn again, in the order of the last
// round; those without are forgotten.
void FairQueue::NewRound() {
  while (Line* line = served_.head) {
    served_.Unlink(line);
    if (line->head == nullptr) {
      Erase(line);
    } else {
      line->served = false;
      waiting_.PushBack(line);
    }
  }
}

}  // namespace sharesrv::db
