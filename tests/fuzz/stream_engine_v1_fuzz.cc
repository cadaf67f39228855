// Version-1 message readers on arbitrary bytes: fields read only when
// present, short maps filled with zeros, several window sizes.
#include <cstdint>
#include <cstdlib>

#include "stream_engine_message_fuzz.h"

using namespace qeb::engine;
using qeb::engine::fuzz::CheckMap;
using qeb::engine::fuzz::kWindows;
using qeb::engine::fuzz::RoundTrip;

// Every path returns 0. A failed check ends the run through std::abort, so input whose header does
// not parse is simply skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  MsgHeader h;
  if (!ReadHeaderV1(p, n, &h)) return 0;
  // min is the length the header's type requires. It is passed to each RoundTrip and also checked
  // against n after ReadRequest.
  const std::size_t min = v1::MinLength(h.type);

  RoundTrip<v1::Connect>(p, n, min, v1::ReadConnect, v1::WriteConnect);
  RoundTrip<v1::Accept>(p, n, min, v1::ReadAccept, v1::WriteAccept);
  RoundTrip<v1::Deny>(p, n, min, v1::ReadDeny, v1::WriteDeny);
  RoundTrip<v1::GetPeersList>(p, n, min, v1::ReadGetPeersList, v1::WriteGetPeersList);
  RoundTrip<v1::PeersList>(p, n, min, v1::ReadPeersList, v1::WritePeersList);
  RoundTrip<v1::StreamHeader>(p, n, min, v1::ReadStreamHeader, v1::WriteStreamHeader);
  RoundTrip<v1::PeerInfo>(p, n, min, v1::ReadPeerInfo, v1::WritePeerInfo);
  RoundTrip<v1::BlockDataFirst>(p, n, min, v1::ReadBlockDataFirst, v1::WriteBlockDataFirst);
  RoundTrip<v1::BlockDataNext>(p, n, min, v1::ReadBlockDataNext, v1::WriteBlockDataNext);
  // A request reader that accepts the bytes must never have accepted fewer than the type's
  // minimum.
  if (v1::ReadRequest(p, n, h.type) && n < min) std::abort();

  v1::Accept a;
  // has_peer_id must follow the length exactly: it is set once n reaches ACCEPT_SIZE and cleared
  // below it, so the optional field is read only when present.
  if (v1::ReadAccept(p, n, &a) && a.has_peer_id != (n >= v1::ACCEPT_SIZE)) std::abort();
  v1::PeersList list;
  // 14 bytes come before the addresses, and a partial trailing record does not count. For example,
  // n = 14 + 2 * PEER_ADDR_SIZE + 1 must give 2 peers, and any n below 14 gives 0.
  if (v1::ReadPeersList(p, n, &list) &&
      list.peers.size() != (n < 14 ? 0 : (n - 14) / PEER_ADDR_SIZE)) {
    std::abort();
  }

  // The window size is not in the bytes, so each block-map reader is run once for every size in
  // kWindows.
  for (std::uint32_t w : kWindows) {
    // Binding w gives these readers the same three-argument form as the readers passed to
    // RoundTrip above.
    auto info = [w](const std::uint8_t* q, std::size_t k, v1::BlockInfo* m) {
      return v1::ReadBlockInfo(q, k, w, m);
    };
    auto get = [w](const std::uint8_t* q, std::size_t k, v1::GetBlockData* m) {
      return v1::ReadGetBlockData(q, k, w, m);
    };
    auto cancel = [w](const std::uint8_t* q, std::size_t k, v1::CancelBlockData* m) {
      return v1::ReadCancelBlockData(q, k, w, m);
    };
    RoundTrip<v1::BlockInfo>(p, n, min, info, v1::WriteBlockInfo);
    RoundTrip<v1::GetBlockData>(p, n, min, get, v1::WriteGetBlockData);
    // Here only the cancel message adds MapBytes(w) to min; info and get are passed min alone.
    RoundTrip<v1::CancelBlockData>(p, n, min + MapBytes(w), cancel, v1::WriteCancelBlockData);
    v1::BlockInfo bi;
    // Only a map from a successful read is passed to CheckMap, with the same w it was read under.
    if (info(p, n, &bi)) CheckMap(bi.map, w);
    v1::GetBlockData gb;
    if (get(p, n, &gb)) CheckMap(gb.map, w);
  }
  return 0;
}
