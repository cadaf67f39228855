// Entry points of the peer protocols that the loop and the connection
// hooks call. Until those handlers are wired in, a peer connection does
// nothing. (The play feed's entry points are in play_feed.cc.)
#include "stream/engine/engine_internal.h"

int hook_sc_all_v2(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }
int hook_so_all_v2(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }
int hook_so_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }

// Broker connections always speak version 2.
int hook_broker_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return SPEER_UNEXPECTED; }
int hook_broker_put_peer_info_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}
int hook_broker_send_quit_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}

