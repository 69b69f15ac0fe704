// Indexes for one pass over a list of rows, rows by uuid and positions by step id: open
// addressing (over views of the uuids, which must stay in place while the index is used), so
// that indexing a row costs no allocation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace corvalt::agent::stepresult {

// Row numbers by uuid; the first number given for a uuid is kept.
class UuidIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  void Reserve(size_t n) { Rehash(std::max<size_t>(16, std::bit_ceil(2 * n + 1))); }

  void Add(std::string_view uuid, uint32_t node) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    const size_t h = std::hash<std::string_view>{}(uuid);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.node == kNone) {
        s = Slot{h, uuid, node};
        ++size_;
        return;
      }
      if (s.hash == h && s.key == uuid) return;
    }
  }

  uint32_t Find(std::string_view uuid) const {
    if (slots_.empty()) return kNone;
    const size_t h = std::hash<std::string_view>{}(uuid);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.node == kNone) return kNone;
      if (s.hash == h && s.key == uuid) return s.node;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view key;
    uint32_t node = kNone;
  };

  void Rehash(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.node == kNone) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].node != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Positions by step id, the same way; the first position given for an id is kept.
class IdIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  void Reserve(size_t n) { Rehash(std::max<size_t>(16, std::bit_ceil(2 * n + 1))); }

  void Add(int64_t id, uint32_t pos) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = Hash(id) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s = Slot{id, pos};
        ++size_;
        return;
      }
      if (s.id == id) return;
    }
  }

  uint32_t Find(int64_t id) const {
    if (slots_.empty()) return kNone;
    for (size_t i = Hash(id) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kNone) return kNone;
      if (s.id == id) return s.pos;
    }
  }

 private:
  struct Slot {
    int64_t id = 0;
    uint32_t pos = kNone;
  };

  // Ids are often dense: mixed so that neighbours do not share a run of slots.
  static size_t Hash(int64_t id) {
    uint64_t x = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x ^ (x >> 29));
  }

  void Rehash(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.pos == kNone) continue;
      size_t i = Hash(s.id) & mask_;
      while (slots_[i].pos != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace corvalt::agent::stepresult
