// Broker message readers on arbitrary bytes (what a broker, or anyone
// posing as one, can send), plus the node-side messages for the fakes.
#include <cstdint>
#include <cstdlib>

#include "stream_engine_message_fuzz.h"

using namespace qeb::engine;
using qeb::engine::fuzz::RoundTrip;

// Inputs whose header does not read as a v2 header are skipped; `min` is the minimum length for
// the header's type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  MsgHeader h;
  if (!ReadHeaderV2(p, n, &h)) return 0;
  const std::size_t min = v2::MinLength(h.type);

  v2::BdPeersList list;
  // A peers list that reads must hold exactly one peer for each PEER_ADDR_SIZE bytes after the
  // first 20; for example, n = 20 + 2 × PEER_ADDR_SIZE gives 2 peers.
  if (v2::ReadBdPeersList(p, n, &list) && list.peers.size() != (n - 20) / PEER_ADDR_SIZE) {
    std::abort();
  }
  RoundTrip<v2::BdPeersList>(p, n, min, v2::ReadBdPeersList, v2::WriteBdPeersList);
  RoundTrip<v2::BdAccepted>(p, n, min, v2::ReadBdAccepted, v2::WriteBdAccepted);
  RoundTrip<v2::BdDeny>(p, n, min, v2::ReadBdDeny, v2::WriteBdDeny);
  // The quit reader and the get-peers-list reader both use the BdStreamPeer record.
  RoundTrip<v2::BdStreamPeer>(p, n, min, v2::ReadQuit, v2::WriteQuit);
  RoundTrip<v2::BdStreamPeer>(p, n, min, v2::ReadBdGetPeersList, v2::WriteBdGetPeersList);
  RoundTrip<v2::BdStartStream>(p, n, min, v2::ReadBdStartStream, v2::WriteBdStartStream);
  RoundTrip<v2::BdSetOriginator>(p, n, min, v2::ReadBdSetOriginator, v2::WriteBdSetOriginator);
  RoundTrip<v2::BdPeerInfo>(p, n, min, v2::ReadBdPeerInfo, v2::WriteBdPeerInfo);
  PeerAddrRec rec;
  // ReadPeerAddr must succeed exactly when the input is at least one address record long.
  if (ReadPeerAddr(p, n, &rec) != (n >= PEER_ADDR_SIZE)) std::abort();
  return 0;
}
