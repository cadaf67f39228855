// Version-2 peer message readers on arbitrary bytes, over several window
// sizes for the messages that carry a block map.
#include <cstdint>
#include <cstdlib>

#include "stream_engine_message_fuzz.h"

using namespace qeb::engine;
using qeb::engine::fuzz::CheckMap;
using qeb::engine::fuzz::kWindows;
using qeb::engine::fuzz::RoundTrip;

// Every path returns 0, and a failed check ends the run through std::abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  MsgHeader h;
  // Bytes without a readable version-2 header go no further.
  if (!ReadHeaderV2(p, n, &h)) return 0;
  // min comes from the header's type. It is reused by every RoundTrip call and by the ReadRequest
  // check.
  const std::size_t min = v2::MinLength(h.type);

  RoundTrip<v2::Connect>(p, n, min, v2::ReadConnect, v2::WriteConnect);
  RoundTrip<v2::Accept>(p, n, min, v2::ReadAccept, v2::WriteAccept);
  RoundTrip<v2::Deny>(p, n, min, v2::ReadDeny, v2::WriteDeny);
  RoundTrip<v2::GetHeaderBySeq>(p, n, min, v2::ReadGetHeaderBySeq, v2::WriteGetHeaderBySeq);
  RoundTrip<v2::StreamHeader>(p, n, min, v2::ReadStreamHeader, v2::WriteStreamHeader);
  RoundTrip<v2::PeersList>(p, n, min, v2::ReadPeersList, v2::WritePeersList);
  RoundTrip<v2::PeerInfo>(p, n, min, v2::ReadPeerInfo, v2::WritePeerInfo);
  RoundTrip<v2::GetBlockData2>(p, n, min, v2::ReadGetBlockData2, v2::WriteGetBlockData2);
  RoundTrip<v2::PutPeerMaster>(p, n, min, v2::ReadPutPeerMaster, v2::WritePutPeerMaster);
  RoundTrip<v2::BlockDataFirst>(p, n, min, v2::ReadBlockDataFirst, v2::WriteBlockDataFirst);
  RoundTrip<v2::BlockDataFirst2>(p, n, min, v2::ReadBlockDataFirst2, v2::WriteBlockDataFirst2);
  RoundTrip<v2::BlockDataNext>(p, n, min, v2::ReadBlockDataNext, v2::WriteBlockDataNext);
  // A request reader that accepts the bytes must never have accepted fewer than the type's
  // minimum.
  if (v2::ReadRequest(p, n, h.type) && n < min) std::abort();

  // The window size is not in the bytes, so the readers of messages that carry a block map run
  // once for every size in kWindows.
  for (std::uint32_t w : kWindows) {
    // need adds the map length for window w to the type's minimum. All three map-carrying messages
    // below use it, so each round trip is held to the larger bound.
    const std::size_t need = min + MapBytes(w);
    // Binding w gives these readers the same three-argument form as the readers passed to
    // RoundTrip above.
    auto info = [w](const std::uint8_t* q, std::size_t k, v2::BlockInfo* m) {
      return v2::ReadBlockInfo(q, k, w, m);
    };
    auto get = [w](const std::uint8_t* q, std::size_t k, v2::GetBlockData* m) {
      return v2::ReadGetBlockData(q, k, w, m);
    };
    auto cancel = [w](const std::uint8_t* q, std::size_t k, v2::CancelBlockData* m) {
      return v2::ReadCancelBlockData(q, k, w, m);
    };
    RoundTrip<v2::BlockInfo>(p, n, need, info, v2::WriteBlockInfo);
    RoundTrip<v2::GetBlockData>(p, n, need, get, v2::WriteGetBlockData);
    RoundTrip<v2::CancelBlockData>(p, n, need, cancel, v2::WriteCancelBlockData);
    v2::BlockInfo bi;
    // Only a map from a successful read is passed to CheckMap, with the same w it was read under.
    if (info(p, n, &bi)) CheckMap(bi.map, w);
    v2::GetBlockData gb;
    if (get(p, n, &gb)) CheckMap(gb.map, w);
  }
  return 0;
}
