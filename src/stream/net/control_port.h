// The local play port's listening socket.
//
// Only the player on this computer connects to it (and the engine console
// is reached through it), so it listens on 127.0.0.1 only.
#pragma once

#include <cstdint>

// Opens the play port. With a non-zero port only that port is tried; with 0
// the fixed ports 8901, 8903, 8905, 8907, 28901, 28903, 28905, 28907 come
// first, then every port upward from 8901 + random % 10000 through 65535.
// Returns 0 (also when already open), -513 when the given port cannot be
// listened on, -515 when no free port was found.
int open_control_port(std::uint16_t port);
void close_control_port();
// The open port and its descriptor (0 and -1 while closed).
std::uint16_t get_control_port();
int get_control_socket();

namespace qeb::net {
// Where the random start of the port search comes from; nullptr restores
// the C library's generator seeded with the time.
void SetControlPortRandom(int (*random)());
}  // namespace qeb::net
