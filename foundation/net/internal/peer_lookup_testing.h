// For tests only: the look-ups every judgement of a caller uses (the servers', the mock proxy's,
// a connection's judged on its first request), replaced for as long as an object lives.
#pragma once

#include "foundation/net/peer.h"

namespace corvalt::net::internal {

// Puts `lookup` in the system's place (null: the system's again); the one it replaces.
PeerLookup* SwapSystemPeerLookup(PeerLookup* lookup);

// `lookup` judges every caller while this lives; the one before it again after.
class ScopedPeerLookup {
 public:
  explicit ScopedPeerLookup(PeerLookup& lookup) : before_(SwapSystemPeerLookup(&lookup)) {}
  ~ScopedPeerLookup() { SwapSystemPeerLookup(before_); }
  ScopedPeerLookup(const ScopedPeerLookup&) = delete;
  ScopedPeerLookup& operator=(const ScopedPeerLookup&) = delete;

 private:
  PeerLookup* before_;
};

}  // namespace corvalt::net::internal
