// Stand-ins for the stream-originator hooks, which this node never
// installs, and for the version-1 broker hooks (brokers speak version 2).
#include "stream/engine/engine_internal.h"

int hook_so_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return 0; }

// Broker connections always speak version 2.
int hook_broker_all_v1(speer_tag*, speer_data*, const spsc_read_set*) { return SPEER_UNEXPECTED; }
int hook_broker_put_peer_info_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}
int hook_broker_send_quit_v1(speer_tag*, speer_data*, const spsc_read_set*) {
  return SPEER_UNEXPECTED;
}

