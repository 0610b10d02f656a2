#include "pkg/db/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sharesrv::db {
namespace {

struct Named : FairQueue::Node {
  std::string name;
};

// "A1" is of class "A"; "_1" of the empty class.
std::string ClassOf(const std::string& name) {
  std::string cls = name.substr(0, name.find_first_of("0123456789"));
  return cls == "_" ? "" : cls;
}

// Runs a script of steps on a queue: "A1" queues a waiter named A1 in class
// "A" (its letters; "_" is the empty class), "-A1" takes it out, "." serves
// one, "!A" holds class A back (its waiters are skipped), "+A" lets it be
// served again. Then lets every class go and serves the rest. Returns the
// names in the order served.
std::string Serve(const std::vector<std::string>& steps, size_t* classes_left = nullptr) {
  FairQueue q;
  std::map<std::string, std::unique_ptr<Named>> nodes;
  std::vector<std::string> served;
  std::set<std::string, std::less<>> held;
  FairQueue::Filter may_serve = [&](std::string_view cls) { return !held.contains(cls); };
  auto serve = [&] {
    bool servable = false;
    for (const auto& [name, n] : nodes) servable |= n->Queued() && !held.contains(ClassOf(name));
    EXPECT_EQ(q.Waits(may_serve), servable);
    auto* n = static_cast<Named*>(held.empty() ? q.Pop() : q.Pop(may_serve));
    if (n == nullptr) {
      served.push_back("none");
      return;
    }
    EXPECT_FALSE(n->Queued());
    served.push_back(n->name);
  };
  for (const std::string& step : steps) {
    if (step == ".") {
      serve();
    } else if (step[0] == '!') {
      held.insert(step.substr(1));
    } else if (step[0] == '+') {
      held.erase(step.substr(1));
    } else if (step[0] == '-') {
      Named* n = nodes.at(step.substr(1)).get();
      q.Remove(n);
      EXPECT_FALSE(n->Queued());
    } else {
      auto& n = nodes[step];
      n = std::make_unique<Named>();
      n->name = step;
      q.Push(n.get(), ClassOf(step));
      EXPECT_TRUE(n->Queued());
    }
  }
  if (classes_left) *classes_left = q.Classes();
  held.clear();
  while (!q.Empty()) serve();
  EXPECT_EQ(q.Classes(), 0u);
  EXPECT_EQ(q.Pop(), nullptr);
  std::ostringstream out;
  for (size_t i = 0; i < served.size(); ++i) out << (i ? " " : "") << served[i];
  return out.str();
}

TEST(FairQueueTest, ServesClassesInRoundsAndEachClassInArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* want;
  };
  const Case cases[] = {
      {"one class is first come first served", {"A1", "A2", "A3"}, "A1 A2 A3"},
      {"a class with one waiter goes next, not after another's line",
       {"A1", "A2", "A3", "A4", "A5", "B1"},
       "B1 A1 A2 A3 A4 A5"},
      {"a class arriving while another is being served",
       {"A1", "A2", "A3", ".", ".", "B1"},
       "A1 A2 B1 A3"},
      {"each class once a round", {"A1", "A2", "A3", "B1", "B2", "C1"}, "C1 B1 A1 B2 A2 A3"},
      {"the class without a name is one class", {"_1", "A1", "_2", "_3"}, "A1 _1 _2 _3"},
      {"a class served this round that comes back waits for the next round",
       {"A1", "A2", "A3", "B1", ".", "B2"},
       "B1 A1 B2 A2 A3"},
      {"a waiter leaving keeps the others' order", {"A1", "A2", "A3", "B1", "-A2"}, "B1 A1 A3"},
      {"the last waiter of a class leaving ends its turn",
       {"A1", "B1", "C1", "C2", "-B1"},
       "C1 A1 C2"},
      {"a served class whose last waiter leaves keeps its place",
       {"A1", "A2", "B1", "B2", ".", "-B2", "B3"},
       "B1 A1 B3 A2"},
      {"serving an empty queue", {".", "A1"}, "none A1"},
      {"a class held back is skipped",
       {"A1", "A2", "B1", "B2", "!B", ".", ".", "."},
       "A1 A2 none B1 B2"},
      {"a class held back keeps its turn for when it is let go",
       {"A1", "A2", "B1", "B2", "C1", "!B", ".", "+B", ".", "."},
       "C1 B1 A1 B2 A2"},
      {"the round ends once every class not held back was served",
       {"A1", "A2", "A3", "B1", "C1", "!C", ".", ".", ".", "+C"},
       "B1 A1 A2 C1 A3"},
      {"only held classes wait", {"A1", "!A", ".", "B1", ".", "+A", "."}, "none B1 A1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serve(c.steps), c.want);
  }
}

TEST(FairQueueTest, ClassesAreRememberedOnlyWhileNeeded) {
  size_t classes = 0;
  // C was served this round; A and D wait; B left unserved.
  EXPECT_EQ(Serve({"A1", "B1", "C1", "-B1", ".", "D1"}, &classes), "C1 D1 A1");
  EXPECT_EQ(classes, 3u);
  // Once no one waits, nothing is kept (Serve checks the end state).
  EXPECT_EQ(Serve({"A1", "B1", ".", ".", "A2"}, &classes), "B1 A1 A2");
  EXPECT_EQ(classes, 1u);
}

// Closed loops of other classes, each back in the queue as soon as it was
// served, still leave the long line one turn in every round.
TEST(FairQueueTest, ReturningClassesCannotStarveALongLine) {
  FairQueue q;
  constexpr int kLine = 200;
  std::vector<Named> line(kLine);
  for (auto& n : line) {
    n.name = "A";
    q.Push(&n, "A");
  }
  Named g, h;
  g.name = "G";
  h.name = "H";
  q.Push(&g, "G");
  q.Push(&h, "H");
  int since_a = 0, worst = 0, served_a = 0;
  for (int i = 0; i < 150; ++i) {
    auto* n = static_cast<Named*>(q.Pop());
    ASSERT_NE(n, nullptr);
    if (n->name == "A") {
      ++served_a;
      since_a = 0;
    } else {
      worst = std::max(worst, ++since_a);
      q.Push(n, n->name);  // straight back
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_GE(served_a, 49);
}

}  // namespace
}  // namespace sharesrv::db
