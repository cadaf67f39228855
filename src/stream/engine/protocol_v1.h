// The plain (version 1) exchange between peers of a stream: its writers,
// its readers and the header wait. The handler itself, hook_sc_all_v1, is
// declared with the other hooks in engine_internal.h.
#pragma once

#include <cstdint>

#include "stream/engine/engine_internal.h"

// Seconds a connection waits for the stream header after its last send.
constexpr std::uint32_t SPEER_V1_HEADER_WAIT_SECONDS = 9;
// Interval between two GET_PEER_INFO to one peer (synchronised ms).
constexpr std::uint32_t SPEER_V1_PEER_INFO_INTERVAL = 30000;
// speer_msg_exchange_block_info flag: keep older maps still waiting.
constexpr int SPEER_V1_KEEP_OLD_MAPS = 1;

// Result codes of the version-1 handler beyond the shared ones.
enum SpeerV1Result : int {
  SPEER_V1_OTHER_STREAM = -15,  // an accept or peers list for another stream
  SPEER_V1_NO_HEADER_MEMORY = -23,  // also: a header message under 28 bytes
  SPEER_V1_NO_PEER_MAP = -30,       // no memory for the peer map
  SPEER_V1_NO_BLOCK_MEMORY = -37,
};

// --- Writers: each builds one message and sends it with speer_send ---
int speer_msg_connect(speer_tag* tag, speer_data* data);
int speer_msg_get_stream_header(speer_tag* tag, speer_data* data);
int speer_msg_accept(speer_tag* tag, std::uint32_t streamId, std::uint16_t value,
                     const std::uint8_t* peerId);
int speer_msg_get_stream_peerslist(speer_tag* tag, speer_data* data, int type);
int speer_msg_put_stream_peerslist(speer_tag* tag, speer_data* data);
int speer_msg_put_stream_header(speer_tag* tag, speer_data* data);
int speer_msg_exchange_block_info(speer_tag* tag, speer_data* data, int flags);
int speer_msg_get_peer_info(speer_tag* tag);
int speer_msg_put_peer_info(speer_tag* tag, speer_data* data);

// --- Readers: each takes the connection's last message ---
int save_msg_exchange_block_info(speer_tag* tag, speer_data* data);
int spso_msg_put_peer_status(speer_tag* tag, speer_data* data);
