// The pool of sessions that works through a list at once: results come in
// the list's order whatever order the sessions finish in, a result that ends
// the run lets no session begin another item, and Stop waits for the items
// in work and lets no other begin. The order of the sessions'
// work is forced with gates (conditions), never with sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vexl/orderedpool.h"

namespace vexl {
namespace {

// Items that wait until they are opened.
class Gates {
 public:
  void Open(std::size_t item) {
    std::lock_guard lock(FLock);
    FOpen.insert(item);
    FWake.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(FLock);
    FAll = true;
    FWake.notify_all();
  }
  // Waits until item is open (or everything is); records that it began.
  void Pass(std::size_t item) {
    std::unique_lock lock(FLock);
    FBegun.insert(item);
    FWake.notify_all();
    FWake.wait(lock, [&] { return FAll || FOpen.count(item) > 0; });
  }
  bool WaitBegun(std::size_t count) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, std::chrono::seconds(30), [&] { return FBegun.size() >= count; });
  }
  std::set<std::size_t> Begun() {
    std::lock_guard lock(FLock);
    return FBegun;
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::set<std::size_t> FOpen, FBegun;
  bool FAll = false;
};

TEST(OrderedPool, ResultsComeInTheListsOrderWhateverOrderTheSessionsFinishIn) {
  Gates gates;
  OrderedPool<std::string> pool(
      6, 3,
      [&](int, std::size_t index, const std::function<bool()>&) {
        gates.Pass(index);
        return "item " + std::to_string(index);
      },
      nullptr, 6);
  // Three sessions each inside an item; the last of them finishes first.
  ASSERT_TRUE(gates.WaitBegun(3));
  EXPECT_EQ(gates.Begun(), (std::set<std::size_t>{0, 1, 2}));
  gates.Open(2);
  ASSERT_TRUE(gates.WaitBegun(4));  // its session went on to the next item
  gates.OpenAll();
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < 6; ++i) {
    std::string r;
    ASSERT_TRUE(pool.Take(i, r, [] { return true; }));
    taken.push_back(r);
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"item 0", "item 1", "item 2", "item 3", "item 4", "item 5"}));
}

TEST(OrderedPool, AResultThatEndsTheRunLetsNoSessionBeginAnotherItem) {
  Gates gates;
  std::mutex lock;
  std::condition_variable wake;
  bool endedRun = false;
  OrderedPool<int> pool(
      20, 2,
      [&](int, std::size_t index, const std::function<bool()>&) {
        gates.Pass(index);
        return index == 1 ? -1 : int(index);
      },
      [&](const int& r) {
        std::lock_guard hold(lock);
        if (r < 0) endedRun = true;
        wake.notify_all();
        return r < 0;
      },
      20);
  ASSERT_TRUE(gates.WaitBegun(2));
  gates.Open(1);  // item 1 ends the run while item 0 is still in work
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(wake.wait_for(hold, std::chrono::seconds(30), [&] { return endedRun; }));
  }
  gates.Open(0);
  int r = 0;
  ASSERT_TRUE(pool.Take(0, r, [] { return true; }));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(pool.Take(1, r, [] { return true; }));
  EXPECT_EQ(r, -1);
  pool.Stop();
  EXPECT_EQ(gates.Begun(), (std::set<std::size_t>{0, 1}));
}

TEST(OrderedPool, StopWaitsForTheItemsInWorkAndBeginsNoOther) {
  Gates gates;
  std::atomic<int> finished{0};
  auto pool = std::make_unique<OrderedPool<int>>(
      10, 3,
      [&](int, std::size_t index, const std::function<bool()>&) {
        gates.Pass(index);
        ++finished;
        return int(index);
      },
      nullptr, 3);
  ASSERT_TRUE(gates.WaitBegun(3));
  // Not wanted any more: Take gives up, asking at least once.
  int r = 0;
  int asked = 0;
  EXPECT_FALSE(pool->Take(0, r, [&] { return ++asked < 2; }));
  EXPECT_EQ(asked, 2);
  std::thread stopper([&] { pool->Stop(); });
  gates.OpenAll();
  stopper.join();
  EXPECT_EQ(gates.Begun(), (std::set<std::size_t>{0, 1, 2})) << "an item began after the stop";
  EXPECT_EQ(finished, 3) << "Stop did not wait for the items in work";
}

}  // namespace
}  // namespace vexl
