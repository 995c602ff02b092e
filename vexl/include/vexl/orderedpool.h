// A few sessions working through the items of a list at once, each on a
// thread of its own, with the results taken in the list's order: the
// installer's downloads and "vexl get" of many files.
//
//   items    0 1 2 3 4 5 6 7 8 9 ...
//            ^taken  ^^^^^^^ in work (at most `ahead` past the one taken next)
//
// Each session takes the next item that no session has taken; Take waits
// for the result of the next item in order. A result that ends the run
// (ends(result)) lets no session begin another item; Stop (or the
// destructor) lets none begin either, tells the items in work that the run
// has ended and waits for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexl {

template <class Result>
class OrderedPool {
 public:
  // Runs on session's thread; ended() turns true once the run wants no more.
  using Work = std::function<Result(int session, std::size_t index, const std::function<bool()>& ended)>;
  using Ends = std::function<bool(const Result&)>;
  // Runs first on each session's thread; false: that session takes no item
  // (it cannot log in, say) and the others do its share.
  using Join = std::function<bool(int session)>;

  OrderedPool(std::size_t items, int sessions, Work work, Ends ends, std::size_t ahead, Join join = nullptr)
      : FItems(items), FWork(std::move(work)), FEnds(std::move(ends)), FAhead(std::max<std::size_t>(ahead, 1)),
        FJoin(std::move(join)) {
    for (int k = 0; k < sessions; ++k) FThreads.emplace_back([this, k] { Run(k); });
  }
  ~OrderedPool() { Stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // The result of item index (the one after the last taken), once it is
  // there; false when stillWanted turned false first (asked again at least
  // every 50 ms, so that it may also redraw a progress line).
  bool Take(std::size_t index, Result& into, const std::function<bool()>& stillWanted) {
    std::unique_lock lock(FLock);
    while (index >= FFirst + FDone.size() || !FDone[index - FFirst]) {
      if (stillWanted && !stillWanted()) return false;
      FReady.wait_for(lock, std::chrono::milliseconds(50));
    }
    into = std::move(*FDone.front());
    FDone.pop_front();
    ++FFirst;
    FMoved.notify_all();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(FLock);
      FStopped = true;
      FEnded = true;
    }
    FMoved.notify_all();
    for (std::thread& t : FThreads)
      if (t.joinable()) t.join();
  }

 private:
  void Run(int session) {
    if (FJoin && !FJoin(session)) return;
    const std::function<bool()> ended = [this] { return FEnded.load(); };
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(FLock);
        FMoved.wait(lock, [&] { return FStopped || FNext >= FItems || FNext < FFirst + FAhead; });
        if (FStopped || FNext >= FItems) return;
        index = FNext++;
        FDone.resize(std::max(FDone.size(), index - FFirst + 1));
      }
      auto result = std::make_unique<Result>(FWork(session, index, ended));
      std::lock_guard lock(FLock);
      if (FEnds && FEnds(*result)) FStopped = true;
      FDone[index - FFirst] = std::move(result);
      FReady.notify_all();
      FMoved.notify_all();
    }
  }

  const std::size_t FItems;
  const Work FWork;
  const Ends FEnds;
  const std::size_t FAhead;
  const Join FJoin;
  std::mutex FLock;
  std::condition_variable FReady, FMoved;
  std::atomic<bool> FStopped{false};             // no session begins another item
  std::atomic<bool> FEnded{false};               // the run wants no more: work in progress may end early
  std::size_t FNext = 0;                         // the next item a session takes
  std::size_t FFirst = 0;                        // the item FDone begins with
  std::deque<std::unique_ptr<Result>> FDone;     // from FFirst on; empty while in work
  std::vector<std::thread> FThreads;             // last: started once the rest is ready
};

}  // namespace vexl
