// Entry points of the peer protocols that the loop and the connection
// hooks call. Until those handlers are wired in, a peer connection does
// nothing. (The play feed's entry points are in play_feed.cc.)
#include "stream/engine/engine_internal.h"

int hook_sc_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }
int hook_so_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }

// Broker connections always speak version 2.
int hook_broker_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return SPEER_UNEXPECTED; }
int hook_broker_put_peer_info_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}
int hook_broker_send_quit_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}

// The version-1 writers the shared data path dispatches to.
int speer_msg_get_block_data_v1(speer_tag*, speer_data*) { return 0; }
int speer_msg_put_block_data_v1(speer_tag*, speer_data*, std::uint32_t, int) { return 0; }
int speer_sndqueBlock_send_v1(speer_tag*, speer_data*, put_block_data_info* info) {
  // Nothing can be sent: give the block up.
  info->offset = info->size + SPBUF_BLOCK_PREFIX;
  return 0;
}
int speer_msg_new_resource_header(speer_tag*, speer_data*, const sphman_header*) { return 0; }
