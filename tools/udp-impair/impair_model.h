// How udp-impair spoils datagrams: loss per direction, duplicates, a
// reorder window and a delay with jitter, every choice drawn from one
// seeded generator. The model keeps no clock of its own: the proxy feeds
// it real time, tests feed it a clock they step, so a test's verdict does
// not depend on how fast the machine runs.
//
// Not thread-safe: one thread admits, releases and takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <utility>

namespace qeb::impair {

struct ImpairSettings {
  double drop = 0;      // loss forward (0.05 = 5 %)
  double dropBack = 0;  // loss of the way back
  double dup = 0;       // share of datagrams that come twice
  int reorder = 0;      // datagrams held back and let go in random order
  double delayMs = 0;   // one-way delay ...
  double jitterMs = 0;  // ... give or take up to this much
  double maxHoldMs = 30;  // longest a datagram waits in the reorder window
};

struct ImpairCounters {
  unsigned long admitted = 0, dropped = 0, duplicated = 0;
};

// Directions: 0 forward, 1 back. Times are microseconds on the caller's
// clock.
template <class Datagram>
class ImpairModel {
 public:
  ImpairModel(const ImpairSettings& s, std::uint64_t seed) : s_(s), rng_(seed) {}

  // A datagram enters the link.
  void admit(int dir, Datagram d, std::uint64_t nowUs) {
    ++counters_.admitted;
    if (uni_(rng_) < (dir == 0 ? s_.drop : s_.dropBack)) {
      ++counters_.dropped;
      return;
    }
    const int copies = uni_(rng_) < s_.dup ? 2 : 1;
    if (copies == 2) ++counters_.duplicated;
    for (int c = 0; c < copies; ++c) {
      if (s_.reorder <= 0) {
        schedule(d, nowUs);
        continue;
      }
      hold_[dir].push_back({d, nowUs});
      if (static_cast<int>(hold_[dir].size()) > s_.reorder) {
        std::uniform_int_distribution<std::size_t> pick(0, hold_[dir].size() - 1);
        release(dir, pick(rng_), nowUs);
      }
    }
  }

  // Held datagrams that waited longer than the longest hold go on.
  void releaseStale(std::uint64_t nowUs) {
    const auto maxHoldUs = static_cast<std::uint64_t>(s_.maxHoldMs * 1000);
    for (int dir = 0; dir < 2; ++dir) {
      while (!hold_[dir].empty() && nowUs - hold_[dir].front().second > maxHoldUs) {
        release(dir, 0, nowUs);
      }
    }
  }

  // The next datagram whose time has come, in order of those times.
  std::optional<Datagram> takeDue(std::uint64_t nowUs) {
    if (pending_.empty() || pending_.begin()->first > nowUs) return std::nullopt;
    Datagram d = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    return d;
  }

  // When the next scheduled datagram is due, if any.
  std::optional<std::uint64_t> nextDue() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.begin()->first;
  }

  // Datagrams held or scheduled, not yet taken.
  std::size_t inFlight() const { return pending_.size() + hold_[0].size() + hold_[1].size(); }

  const ImpairCounters& counters() const { return counters_; }

 private:
  void schedule(Datagram d, std::uint64_t nowUs) {
    double ms = s_.delayMs + (s_.jitterMs > 0 ? s_.jitterMs * (2 * uni_(rng_) - 1) : 0.0);
    if (ms < 0) ms = 0;
    pending_.emplace(nowUs + static_cast<std::uint64_t>(ms * 1000), std::move(d));
  }
  void release(int dir, std::size_t index, std::uint64_t nowUs) {
    auto it = hold_[dir].begin() + static_cast<std::ptrdiff_t>(index);
    Datagram d = std::move(it->first);
    hold_[dir].erase(it);
    schedule(std::move(d), nowUs);
  }

  ImpairSettings s_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  std::deque<std::pair<Datagram, std::uint64_t>> hold_[2];  // datagram, when held
  std::multimap<std::uint64_t, Datagram> pending_;          // by due time
  ImpairCounters counters_;
};

}  // namespace qeb::impair
