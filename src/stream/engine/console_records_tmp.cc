/*
 * Defines each console record command as an empty body that takes the player and stream and prints
 * nothing.
 */
#include "stream/engine/console.h"
void sply_control_cmd_status(splayer_tag*, sply_stream&) {}
void sply_control_cmd_peers(splayer_tag*, sply_stream&) {}
void sply_control_cmd_blocks(splayer_tag*, sply_stream&) {}
void sply_control_cmd_all_peers(splayer_tag*, sply_stream&) {}
void sply_control_cmd_variables(splayer_tag*, sply_stream&) {}
