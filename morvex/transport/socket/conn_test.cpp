/*
 * Drives pairs of connected Conns over loopback TCP and checks what arrives, in which order, and
 * when reading or writing stops. Each test builds a Pair, whose own thread runs the event loop, so
 * frame callbacks run on that thread while the test thread sends, waits and asserts. Results cross
 * back through promises, a mutex or an atomic. The accepted side reads nothing until a test calls
 * Start on it, and several tests delay that call to let frames pile up in the socket or in the
 * sender's queue. Polling loops and waits carry deadlines, so a lost wakeup shows up as a failed
 * expectation instead of a hang.
 */
#include "morvex/transport/socket/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace morvex::socket {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two connected Conns on one event loop.
struct Pair {
  // Port 0 lets the system pick a free port. The members are initialized in declaration order, so
  // io exists before the work guard and the acceptor that use it.
  Pair()
      : work(asio::make_work_guard(io)),
        acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The loop has to run before Dial below: Dial blocks this plain thread, and its completion is
    // handled on io.
    loop = std::thread([this] { io.run(); });
    std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // The blocking accept gets a thread of its own because Dial occupies this one; accepted.get()
    // later joins the two ends.
    auto accepted = std::async(std::launch::async, [this] {
      Tcp::socket s(io);
      acceptor.accept(s);
      return s;
    });
    auto [c, err] = Conn::Dial(io, addr, Clock::now() + 2s);
    EXPECT_FALSE(err) << err.Text();
    client = c;
    // The server side is left unstarted, so a test decides when the peer begins to read.
    server = std::make_shared<Conn>(accepted.get());
  }
  // Both ends are closed first so that their pending operations finish. Dropping the work guard
  // then lets io.run() return once no handlers are left, and the join must come before io is
  // destroyed.
  ~Pair() {
    client->Close();
    server->Close();
    work.reset();
    loop.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Tcp::acceptor acceptor;
  std::thread loop;
  std::shared_ptr<Conn> client, server;
};

// The payload length follows from the sequence number (seq 200 gives 200 bytes, seq 5000 gives
// none), so a receiver can check a frame's size from its header alone.
std::unique_ptr<bufferpool::Buffer> Frame(uint64_t seq, std::string service) {
  Message m;
  m.header.Seq = seq;
  m.header.Service = std::move(service);
  m.Data = std::string(seq % 5000, 'x');
  auto buf = bufferpool::DefaultPool().Get();
  // AppendFrame returns an error, so false means the frame was encoded.
  EXPECT_FALSE(tcp::AppendFrame(m, *buf));
  return buf;
}

// Four senders share one connection, and each marks its frames with its own service name. Order is
// promised per sender only, so the receiver sorts sequence numbers by service and compares each
// list with 1 to 200.
TEST(Conn, FramesFromManyThreadsArriveWholeAndInOrderPerSender) {
  Pair p;
  std::mutex mu;
  std::map<std::string, std::vector<uint64_t>> got;
  std::promise<errors::Error> ended;
  p.server->Start(
      [&](Message& m) {
        EXPECT_EQ(m.Data.size(), m.header.Seq % 5000);
        std::lock_guard lock(mu);
        got[m.header.Service].push_back(m.header.Seq);
      },
      [&](const errors::Error& why) { ended.set_value(why); });
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (uint64_t i = 1; i <= 200; ++i)
        ASSERT_TRUE(p.client->Send(Frame(i, "s" + std::to_string(t))));
    });
  }
  for (auto& s : senders) s.join();
  // Fewer than one waiting buffer means an empty queue. This has to precede Close, which drops
  // frames not yet written.
  ASSERT_TRUE(p.client->WaitRoom(1, Clock::now() + 2s)) << "everything written";
  p.client->Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), tcp::ErrEndOfStream);
  std::vector<uint64_t> want;
  for (uint64_t i = 1; i <= 200; ++i) want.push_back(i);
  // got is read without the mutex here: the end of reading came after the last frame, and the
  // future makes those writes visible.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(got["s" + std::to_string(t)], want) << t;
  EXPECT_FALSE(p.client->Send(Frame(1, "late"))) << "nothing is queued after Close";
}

// A frame the socket cannot take at once (the peer is not reading yet) is
// written in part by the sender and finished by the event loop; frames sent
// meanwhile wait behind it, and everything arrives whole and in order.
TEST(Conn, FramesBeyondTheSocketBufferArriveWholeAndInOrder) {
  Pair p;
  auto big = [](uint64_t seq) {
    Message m;
    m.header.Seq = seq;
    m.header.Service = "big";
    // Each large frame has its own fill letter, 'b' for seq 1 and 'd' for seq 3, so bytes mixed
    // between frames would show in the comparison.
    m.Data = std::string(4 << 20, static_cast<char>('a' + seq));
    auto buf = bufferpool::DefaultPool().Get();
    EXPECT_FALSE(tcp::AppendFrame(m, *buf));
    return buf;
  };
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  ASSERT_TRUE(p.client->Send(big(1)));
  ASSERT_TRUE(p.client->Send(Frame(2, "big")));
  ASSERT_TRUE(p.client->Send(big(3)));
  ASSERT_TRUE(p.client->Send(Frame(4, "big")));
  EXPECT_FALSE(p.client->WaitRoom(1, Clock::now() + 100ms)) << "the peer has not read yet";

  std::mutex mu;
  std::vector<uint64_t> got;
  std::promise<void> all;
  p.server->Start(
      [&](Message& m) {
        // Odd numbers are the 4 MiB frames; even ones come from Frame and carry just 2 and 4
        // bytes.
        if (m.header.Seq % 2 == 1) {
          EXPECT_EQ(m.Data, std::string(4 << 20, static_cast<char>('a' + m.header.Seq)));
        } else {
          EXPECT_EQ(m.Data.size(), m.header.Seq % 5000);
        }
        std::lock_guard lock(mu);
        got.push_back(m.header.Seq);
        if (got.size() == 4) all.set_value();
      },
      [](const errors::Error&) {});
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(p.client->WaitRoom(1, Clock::now() + 2s)) << "everything written";
}

// Frames that arrived together are handed out a few at a time: a handler
// queued on the loop meanwhile (another connection's frame, a ready task)
// runs after at most one turn's frames, not after the whole read. The 200
// small frames are all in the socket before the server starts reading.
TEST(Conn, ABurstOfFramesLeavesTheLoopToOthersBetweenTurns) {
  Pair p;
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  constexpr uint64_t kFrames = 200;
  for (uint64_t i = 1; i <= kFrames; ++i) {
    // No service and no payload keeps the frames tiny, so the client can finish writing all 200
    // while the server is not reading.
    Message m;
    m.header.Seq = i;
    auto buf = bufferpool::DefaultPool().Get();
    ASSERT_FALSE(tcp::AppendFrame(m, *buf));
    ASSERT_TRUE(p.client->Send(std::move(buf)));
  }
  ASSERT_TRUE(p.client->WaitRoom(1, Clock::now() + 2s)) << "everything written";
  std::vector<uint64_t> got;  // the loop's thread only
  size_t other_ran_after = 0;
  std::promise<void> all, other;
  p.server->Start(
      [&](Message& m) {
        got.push_back(m.header.Seq);
        if (got.size() == 1) {
          // Posted from inside the first frame's callback, this handler joins the loop's queue
          // while the rest of the burst is still to be handed out. It runs on the same single
          // thread, so got needs no lock.
          asio::post(p.io, [&] {
            other_ran_after = got.size();
            other.set_value();
          });
        }
        if (got.size() == kFrames) all.set_value();
      },
      [](const errors::Error&) {});
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  std::vector<uint64_t> want;
  for (uint64_t i = 1; i <= kFrames; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
  EXPECT_GE(other_ran_after, 1u);
  // A turn hands out at most 16 frames, so 32 allows two turns; without turns the count would
  // reach 200.
  EXPECT_LE(other_ran_after, 32u) << "the other handler waited for the whole burst";
}

// A connection that once read a large frame goes back to a small read
// buffer instead of keeping that frame's size while idle.
TEST(Conn, ReadBufferShrinksAfterALargeFrame) {
  Pair p;
  std::promise<void> both;
  int seen = 0;
  p.server->Start(
      [&](Message&) {
        if (++seen == 2) both.set_value();
      },
      [](const errors::Error&) {});
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  Message big;
  big.header.Seq = 1;
  big.Data = std::string(8 << 20, 'x');
  auto buf = bufferpool::DefaultPool().Get();
  ASSERT_FALSE(tcp::AppendFrame(big, *buf));
  ASSERT_TRUE(p.client->Send(std::move(buf)));
  ASSERT_TRUE(p.client->Send(Frame(2, "small")));
  ASSERT_EQ(both.get_future().wait_for(60s), std::future_status::ready);
  auto end = Clock::now() + 2s;
  // The promise is set from within the second frame's callback, when the buffer may not have
  // shrunk yet, so the size is polled.
  while (p.server->ReadBufferBytes() > tcp::kKeptReadBuffer && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_LE(p.server->ReadBufferBytes(), tcp::kKeptReadBuffer);
}

// Reading pauses while leases are over their bound and resumes when they
// are given back; a lingering connection stays open for its leases after
// the peer's end of stream, writes what they send, then closes.
TEST(Conn, LeasesPauseReadingAndKeepALingeringConnectionOpen) {
  Pair p;
  std::mutex mu;
  std::vector<Conn::Lease> held;
  std::promise<errors::Error> ended;
  std::promise<void> closed;
  // The lease is taken inside the callback, so it counts before the next frame is considered. With
  // max_leases at 2, the five frames come out as 2, 2 and 1. The byte limit stays zero, meaning no
  // bound.
  p.server->Start(
      [&](Message& m) {
        std::lock_guard lock(mu);
        held.push_back(p.server->Take(m.Data.size()));
      },
      [&](const errors::Error& why) { ended.set_value(why); }, {},
      Conn::Limits{.max_leases = 2, .linger = true, .on_closed = [&] { closed.set_value(); }});
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(p.client->Send(Frame(i, "s")));
  auto lease_count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  auto end = Clock::now() + 2s;
  while (!p.server->ReadPaused() && Clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(p.server->ReadPaused());
  // Leaves time for a wrongly released third frame to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lease_count(), 2u) << "no frame is handed out while paused";

  // Giving leases back hands out the frames still waiting.
  std::vector<Conn::Lease> first;
  {
    // The leases are swapped out under the lock and destroyed after it, because giving them back
    // restarts reading and the frame callback takes the same mutex.
    std::lock_guard lock(mu);
    first.swap(held);
  }
  first.clear();  // gives two back: reading resumes
  end = Clock::now() + 2s;
  while (lease_count() < 2 && Clock::now() < end) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(lease_count(), 2u);
  {
    std::lock_guard lock(mu);
    first.swap(held);
  }
  first.clear();
  end = Clock::now() + 2s;
  while (lease_count() < 1 && Clock::now() < end) std::this_thread::sleep_for(2ms);
  // Four of the five frames have been released, so one lease remains to hold the connection open.
  ASSERT_EQ(lease_count(), 1u);
  // The peer's end of stream ends reading but not the connection.
  p.client->Close();
  auto ef = ended.get_future();
  ASSERT_EQ(ef.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ef.get(), tcp::ErrEndOfStream);
  EXPECT_FALSE(p.server->Closed()) << "a lease still holds it";
  {
    std::lock_guard lock(mu);
    held.clear();
  }
  // Three seconds exceeds kLingerTime, the one second a lingering close may spend draining.
  ASSERT_EQ(closed.get_future().wait_for(3s), std::future_status::ready)
      << "closed once the last lease is gone";
}

// A local Close is reported as ErrClosed, unlike the peer's clean close, which gives
// ErrEndOfStream.
TEST(Conn, LocalCloseEndsReadingWithErrClosed) {
  Pair p;
  std::promise<errors::Error> ended;
  p.client->Start([](Message&) {}, [&](const errors::Error& why) { ended.set_value(why); });
  p.client->Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrClosed);
  EXPECT_TRUE(p.client->Closed());
  // The queue is empty, yet the wait fails, because closing takes precedence over room.
  EXPECT_FALSE(p.client->WaitRoom(1, Clock::now() + 1s)) << "a closed connection has no room";
}

// The bytes not yet written bound SendBounded until the peer reads them.
TEST(Conn, SendBoundedCountsBytesUntilWritten) {
  Pair p;
  p.client->Start([](Message&) {}, [](const errors::Error&) {});
  Message m;
  m.header.Seq = 1;
  m.Data = std::string(8 << 20, 'b');
  auto big = bufferpool::DefaultPool().Get();
  ASSERT_FALSE(tcp::AppendFrame(m, *big));
  // The size is noted before sending, since an accepted buffer no longer belongs to the caller.
  const size_t big_size = big->size();
  ASSERT_EQ(p.client->SendBounded(big, 100, 1 << 20), Conn::Queued::kYes)
      << "alone in an empty queue it fits";
  // A partly written buffer counts in full until its last byte is written, so the bytes the socket
  // already took are not subtracted.
  EXPECT_EQ(p.client->UnsentBytes(), big_size) << "the peer has not read yet";
  auto small = Frame(2, "s");
  const size_t small_size = small->size();
  // The default deadline lies in the past, so this returns at once: more than 8 MiB is waiting
  // against a 1 MiB bound.
  EXPECT_EQ(p.client->SendBounded(small, 100, 1 << 20), Conn::Queued::kFull);
  auto start = Clock::now();
  EXPECT_EQ(p.client->SendBounded(small, 100, 1 << 20, Clock::now() + 100ms), Conn::Queued::kFull);
  EXPECT_GE(Clock::now() - start, 100ms) << "waits for room until the deadline";
  ASSERT_NE(small, nullptr) << "a refused buffer stays with the caller";
  // Both bounds are met exactly: one waiting buffer is fewer than two, and the byte total may
  // equal the maximum.
  EXPECT_EQ(p.client->SendBounded(small, 2, big_size + small_size), Conn::Queued::kYes);
  EXPECT_EQ(p.client->UnsentBytes(), big_size + small_size);
  auto third = Frame(3, "s");
  // 64 MiB leaves ample bytes, so only the frame bound refuses here: two waiting is not fewer than
  // two.
  EXPECT_EQ(p.client->SendBounded(third, 2, 64 << 20), Conn::Queued::kFull) << "two frames wait";

  // The peer reads: room again, and the count goes back to zero.
  std::atomic<int> got{0};
  p.server->Start([&](Message&) { ++got; }, [](const errors::Error&) {});
  EXPECT_EQ(p.client->SendBounded(third, 2, 64 << 20, Clock::now() + 5s), Conn::Queued::kYes);
  auto end = Clock::now() + 5s;
  // Both conditions are polled because the receiver's count and the sender's unsent bytes are
  // updated on different connections.
  while ((got.load() < 3 || p.client->UnsentBytes() != 0) && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(p.client->UnsentBytes(), 0u);
  p.client->Close();
  auto late = Frame(4, "s");
  EXPECT_EQ(p.client->SendBounded(late, 100, 1 << 20), Conn::Queued::kClosed);
}

// Malformed addresses fail before any connection is tried: a host name is not resolved, a port
// must be present, and port 0 is rejected. The exact error texts are part of what is checked.
TEST(Conn, DialFailures) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  EXPECT_EQ(Conn::Dial(io, "localhost:1", Clock::now() + 1s).second.Text(),
            "dial tcp localhost:1: invalid IP address localhost");
  EXPECT_EQ(Conn::Dial(io, "127.0.0.1", Clock::now() + 1s).second.Text(),
            "dial tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(Conn::Dial(io, "127.0.0.1:0", Clock::now() + 1s).second.Text(),
            "dial tcp 127.0.0.1:0: invalid port");
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace morvex::socket
