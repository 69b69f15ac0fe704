// Indexes for one pass over a list of rows, rows by uuid, positions by step id and values by uuid:
// open addressing (over views of the uuids, which must stay in place while the index is used),
// so that indexing a row costs no allocation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvalt::agent::stepresult {

// Row numbers by uuid; the first number given for a uuid is kept.
class UuidIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  void Reserve(size_t n) { Rehash(std::max<size_t>(16, std::bit_ceil(2 * n + 1))); }

  static size_t HashOf(std::string_view uuid) { return std::hash<std::string_view>{}(uuid); }

  // Returns the number kept for the uuid: `node`, or the one given first.
  uint32_t Add(std::string_view uuid, uint32_t node) { return Add(uuid, node, HashOf(uuid)); }
  // The same with the uuid's HashOf made already.
  uint32_t Add(std::string_view uuid, uint32_t node, size_t h) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.node == kNone) {
        s = Slot{h, uuid, node};
        ++size_;
        return node;
      }
      if (s.hash == h && s.key == uuid) return s.node;
    }
  }

  // Asks the processor for the slot of a uuid (or of its HashOf) ahead of a use; only a hint.
  void Prefetch(std::string_view uuid) const { PrefetchHash(HashOf(uuid)); }
  void PrefetchHash(size_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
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

  // False when the id was given before (its first position stays).
  bool Add(int64_t id, uint32_t pos) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = Hash(id) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == kNone) {
        s = Slot{id, pos};
        ++size_;
        return true;
      }
      if (s.id == id) return false;
    }
  }

  // Asks the processor for the id's slot ahead of an Add or Find of it; only a hint.
  void Prefetch(int64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Hash(id) & mask_]);
  }

  bool empty() const { return size_ == 0; }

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

// Values by a view of a uuid, the same way; a value given again for a key replaces the earlier.
template <typename V>
class ViewMap {
 public:
  void Reserve(size_t n) { Rehash(std::max<size_t>(16, std::bit_ceil(2 * n + 1))); }

  V* Find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    const size_t h = std::hash<std::string_view>{}(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == h && s.key == key) return &s.value;
    }
  }
  const V* Find(std::string_view key) const { return const_cast<ViewMap*>(this)->Find(key); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // The key's value, a value-initialised one added when the key is new.
  V& operator[](std::string_view key) {
    if (2 * (size_ + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
    const size_t h = std::hash<std::string_view>{}(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.hash = h;
        s.key = key;
        s.value = V{};
        ++size_;
        return s.value;
      }
      if (s.hash == h && s.key == key) return s.value;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view key;
    V value{};
    bool used = false;
  };

  void Rehash(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Calls add(i, h) for each i in [0, n) in turn, h being Index::HashOf(key_of(i)), and asks for
// the slot of each key in `index` a few keys ahead of its add: filling an index far larger than
// the processor's caches is otherwise a trip to main memory per key.
template <typename Index, typename KeyOf, typename AddFn>
void AddAhead(const Index& index, size_t n, const KeyOf& key_of, const AddFn& add) {
  constexpr size_t kAhead = 8;
  size_t ring[kAhead];
  for (size_t i = 0; i < std::min(n, kAhead); ++i) {
    ring[i] = Index::HashOf(key_of(i));
    index.PrefetchHash(ring[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    size_t& slot = ring[i % kAhead];
    const size_t h = slot;
    if (i + kAhead < n) {
      slot = Index::HashOf(key_of(i + kAhead));
      index.PrefetchHash(slot);
    }
    add(i, h);
  }
}

// A set of keys (uuid views or step ids) for the rows of one loop pass, which are mostly few:
// looked through while short, indexed once it grows. Emptied for the next pass without giving up
// its memory while short.
template <typename K, typename Index>
class PassSet {
 public:
  void Add(K key) {
    if (big_) {
      Put(key);
      return;
    }
    items_.push_back(key);
    if (items_.size() > kShort) {
      big_ = true;
      for (const K& k : items_) Put(k);
    }
  }
  bool Contains(K key) const {
    if (big_) return index_.Contains(key);
    return std::find(items_.begin(), items_.end(), key) != items_.end();
  }
  void Clear() {
    items_.clear();
    if (big_) {
      index_ = Index();
      big_ = false;
    }
  }

 private:
  static constexpr size_t kShort = 24;
  void Put(const K& key) { index_[key] = true; }

  std::vector<K> items_;
  Index index_;
  bool big_ = false;
};

// Step ids, the same way.
class IdFlags {
 public:
  bool Contains(int64_t id) const { return index_.Find(id) != IdIndex::kNone; }
  bool& operator[](int64_t id) {
    index_.Add(id, 0);
    return unused_;
  }

 private:
  IdIndex index_;
  bool unused_ = true;
};

using PassUuids = PassSet<std::string_view, ViewMap<bool>>;
using PassIds = PassSet<int64_t, IdFlags>;

// The uuid of each step's row in one pass (the last row of a step wins). Emptied for the next
// pass without giving up its memory: a loop of many short passes fills it once per pass, and a
// map made per pass costs a few allocations each time, which in a large document is a trip to
// main memory each. Looked through while short, indexed once it grows.
class StepUuids {
 public:
  void Clear() {
    size_ = 0;
    index_.clear();
  }
  void Set(int64_t step, std::string_view uuid) {
    if (const size_t at = Position(step); at != kMissing) {
      items_[at].second = uuid;
      return;
    }
    if (size_ == items_.size()) items_.emplace_back();
    items_[size_].first = step;
    items_[size_].second = uuid;  // into the memory of an earlier pass's uuid
    ++size_;
    if (size_ == kShort + 1) {
      for (size_t i = 0; i < size_; ++i) index_[items_[i].first] = i;
    } else if (size_ > kShort + 1) {
      index_[step] = size_ - 1;
    }
  }
  // The uuid of `step`, null when it has none.
  const std::string* Find(int64_t step) const {
    const size_t at = Position(step);
    return at == kMissing ? nullptr : &items_[at].second;
  }

 private:
  static constexpr size_t kShort = 24;
  static constexpr size_t kMissing = static_cast<size_t>(-1);
  size_t Position(int64_t step) const {
    if (size_ > kShort) {
      auto it = index_.find(step);
      return it == index_.end() ? kMissing : it->second;
    }
    for (size_t i = 0; i < size_; ++i) {
      if (items_[i].first == step) return i;
    }
    return kMissing;
  }
  std::vector<std::pair<int64_t, std::string>> items_;
  size_t size_ = 0;
  std::unordered_map<int64_t, size_t> index_;  // once longer than kShort
};

}  // namespace corvalt::agent::stepresult
