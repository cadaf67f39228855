// Tells whether a heap block still held a secret when it was freed.
//
// Uses the sanitizer allocator's free hook, which runs before the block is
// released, while its bytes are still readable: the test build (ASan, or
// TSan) has it; other builds report Available() false and the tests skip.
// The hook may run on any thread and must not allocate: the texts looked
// for live in fixed static storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
}

namespace qeb::test {

class FreedSecretWatch {
 public:
  static constexpr std::size_t kMaxNeedles = 8;
  static constexpr std::size_t kMaxNeedleLen = 64;

  static bool Available() {
    return __sanitizer_install_malloc_and_free_hooks != nullptr && __sanitizer_get_allocated_size != nullptr;
  }

  // Watches every block freed from now on for any of `needles` (each
  // 1..64 bytes); with `onlyBlock`, only that block.
  explicit FreedSecretWatch(const std::vector<std::string>& needles, const void* onlyBlock = nullptr) {
    State& s = state();
    s.count = 0;
    for (const auto& n : needles) {
      if (n.empty() || n.size() > kMaxNeedleLen || s.count == kMaxNeedles) continue;
      std::memcpy(s.needles[s.count], n.data(), n.size());
      s.lengths[s.count] = n.size();
      ++s.count;
    }
    s.found.store(0);
    s.block.store(onlyBlock);
    Install();
    s.active.store(true);
  }
  ~FreedSecretWatch() { state().active.store(false); }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  // The needles some freed block still held, in the order given.
  std::vector<std::string> Found() const {
    const State& s = state();
    std::vector<std::string> out;
    const unsigned bits = s.found.load();
    for (std::size_t i = 0; i < s.count; ++i) {
      if ((bits & (1u << i)) != 0) out.emplace_back(s.needles[i], s.lengths[i]);
    }
    return out;
  }

 private:
  struct State {
    std::atomic<bool> active{false};
    std::atomic<const void*> block{nullptr};
    std::atomic<unsigned> found{0};
    char needles[kMaxNeedles][kMaxNeedleLen] = {};
    std::size_t lengths[kMaxNeedles] = {};
    std::size_t count = 0;
  };

  static State& state() {
    static State s;
    return s;
  }

  static void Install() {
    // Hooks cannot be removed: install one for the whole run.
    static const bool installed = [] {
      // Both hooks must be given.
      return Available() && __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    }();
    (void)installed;
  }

  static void OnMalloc(const volatile void*, std::size_t) {}

  static void OnFree(const volatile void* p) {
    State& s = state();
    if (!s.active.load() || p == nullptr) return;
    const void* only = s.block.load();
    if (only != nullptr && only != const_cast<const void*>(p)) return;
    const std::size_t size = __sanitizer_get_allocated_size(p);
    const char* bytes = static_cast<const char*>(const_cast<const void*>(p));
    for (std::size_t i = 0; i < s.count; ++i) {
      if (size >= s.lengths[i] && memmem(bytes, size, s.needles[i], s.lengths[i]) != nullptr) {
        s.found.fetch_or(1u << i);
      }
    }
  }
};

}  // namespace qeb::test
