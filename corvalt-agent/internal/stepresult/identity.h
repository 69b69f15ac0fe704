// Uuids of the rows that restructuring makes (block, FOR and WHILE loop headers, FOR loop
// iterations and the placeholders inside them), kept from render to render. Every live render
// builds these rows again from the stored rows; with a new uuid each time every page holding one
// (and every body row naming it as parent) would differ from the previous version and be sent
// again. A made row is known by what it is made from: its kind, its step and the uuid of the row
// it starts with (the first member of a block, the first row of a loop or of a pass) or, for a
// placeholder inside an iteration, of the iteration it hangs under. Each such row keeps the random
// uuid it was first given.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/record.h"

namespace corvalt::agent::stepresult {

class RowIdentities {
 public:
  enum class Kind : char {
    kBlockHeader = 'b',
    kForHeader = 'h',
    kForIteration = 'i',
    kForPlaceholder = 'p',
    kWhileHeader = 'w',
  };

  // The uuid of the `kind` row of `step` made from the row `anchor`: made with `env` the first
  // time, and written into `uuid` (whose memory is used again). Safe to use from several renders
  // at once.
  void Get(Kind kind, int64_t step, std::string_view anchor, const Env& env, ShortText& uuid);

  // The metadata of the `kind` row of `step` made from `anchor` (a row Get has named), made by
  // `make` from the definition `source`, the row's `index` and `name`: kept with the row's uuid,
  // so that a render that makes the same row again shares it, and its JSON text, instead of
  // building it. Made again when any of them changed. Safe to use from several renders at once.
  // `make` is called under the lock.
  template <typename Make>
  Shared<Metadata> KeptMetadata(Kind kind, int64_t step, std::string_view anchor,
                                const std::shared_ptr<const StepEntityLite>& source, int64_t index,
                                std::string_view name, const Make& make) {
    std::lock_guard lock(mu_);
    const uint32_t at = Lookup(View{kind, step, anchor});
    if (at == kNoEntry || !source) return Shared<Metadata>(make());
    // The metadata of the entry a few made rows from now: copying it writes to its box, which
    // in a large document lies anywhere in memory.
    uint32_t ahead = at;
    for (int k = 0; k < 4 && ahead != kNoEntry; ++k) ahead = entries_[ahead].next;
    if (ahead != kNoEntry) entries_[ahead].metadata.PrefetchBox();
    Entry& e = entries_[at];
    if (!e.metadata || e.source != source || e.index != index || e.name != name) {
      e.source = source;
      e.index = index;
      e.name = std::string(name);
      e.metadata = Shared<Metadata>(make());
    }
    return e.metadata;
  }

 private:
  struct View {
    Kind kind;
    int64_t step;
    std::string_view anchor;
  };
  // The anchor and uuid are held in the entry itself: a render reads them for every made row,
  // and the entries are read in order, where a string's heap memory is a trip to memory each.
  struct Key {
    Kind kind;
    int64_t step;
    ShortText anchor;
    operator View() const { return {kind, step, anchor}; }  // NOLINT: lookups by view
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const View& v) const {
      size_t h = std::hash<std::string_view>{}(v.anchor);
      h ^= std::hash<int64_t>{}(v.step) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      return h ^ static_cast<size_t>(v.kind);
    }
    size_t operator()(const Key& k) const { return (*this)(View(k)); }
  };
  struct Eq {
    using is_transparent = void;
    static bool Same(const View& a, const View& b) {
      return a.kind == b.kind && a.step == b.step && a.anchor == b.anchor;
    }
    bool operator()(const View& a, const View& b) const { return Same(a, b); }
    bool operator()(const Key& a, const View& b) const { return Same(a, b); }
    bool operator()(const View& a, const Key& b) const { return Same(a, b); }
    bool operator()(const Key& a, const Key& b) const { return Same(a, b); }
  };

  // A kept row: its key and uuid, and the row asked for right after it last time.
  struct Entry {
    Key key;
    ShortText uuid;
    uint32_t next = kNoEntry;
    // What KeptMetadata made for the row, and from what (held: a new definition never matches).
    std::shared_ptr<const StepEntityLite> source;
    int64_t index = 0;
    std::string name;
    Shared<Metadata> metadata;
  };
  static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

  // Renders ask for the rows in the same order each time: the row that followed the previous
  // one last time is tried before the index, which for a large document is far larger than the
  // processor's caches. Concurrent renders only make the guess miss more often.
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::unordered_map<Key, uint32_t, Hash, Eq> by_key_;
  uint32_t last_ = kNoEntry;

  // The entry of the key, or kNoEntry; the last one asked for is tried first. Under mu_.
  uint32_t Lookup(const View& view) const;
};

// The uuid of a made row, written into `uuid`: kept in `ids` when there is one and the row has
// an anchor; otherwise a new one.
inline void MadeRowUuid(RowIdentities* ids, RowIdentities::Kind kind, int64_t step,
                        std::string_view anchor, const Env& env, ShortText& uuid) {
  if (!ids || anchor.empty()) {
    uuid = env.new_uuid();
    return;
  }
  ids->Get(kind, step, anchor, env, uuid);
}

}  // namespace corvalt::agent::stepresult
