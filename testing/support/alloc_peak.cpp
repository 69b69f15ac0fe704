/*
 * Every replaced operator new and delete goes through Allocate and Release, which keep a running
 * total of requested bytes and its highest value. A reset copies the total into the baseline and
 * the peak, and the reader returns their difference. The counters are shared by all threads, so a
 * measurement includes what other threads allocate meanwhile.
 */
#include "testing/support/alloc_peak.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace corvalt::testing {
namespace {

// Each block carries its size in front, kept at the strictest fundamental alignment.
constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};
std::atomic<size_t> base{0};

void* Allocate(size_t n) {
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = n;
  // fetch_add returns the old total, hence the second + n.
  size_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop stops once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kHeader;
}

// Only for pointers from Allocate: the size is read from the header in front.
void Release(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  held.fetch_sub(*static_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void ResetAllocationPeak() {
  size_t now = held.load();
  base.store(now);
  peak.store(now);
}

size_t AllocationPeakSinceReset() {
  size_t p = peak.load();
  size_t b = base.load();
  // Held 1000 at the reset and 1500 at most gives 500; the comparison keeps the unsigned
  // difference from wrapping.
  return p > b ? p - b : 0;
}

}  // namespace corvalt::testing

using corvalt::testing::Allocate;
using corvalt::testing::Release;

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
