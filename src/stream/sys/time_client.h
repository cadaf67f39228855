// The network-wide synchronised millisecond clock.
//
// The time client measures the offset between the local tick clock and the
// service's time servers and publishes a clock (tick time + offset) that
// moves smoothly towards each new measurement and never runs backwards.
// Start it once with InitQEBTimeClient() and stop it with
// UnInitQEBTimeClient(); everything else only reads the clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// First synchronisation (blocking), then starts the request thread and the
// clock thread. Returns 0 (a second call while running does nothing).
int InitQEBTimeClient();

// Measures again (blocking, parallel connections) and restarts the clock
// from the new offset. When the measurement fails, the last good offset
// stays in use (0 until the first success) and a re-synchronisation is
// requested. Returns the published time.
std::uint64_t InitQEBTime();

// Stops both threads; an exchange in progress is broken off at once.
void UnInitQEBTimeClient();

// The published synchronised time in ms, and its low 32 bits (compare
// such values only by unsigned 32-bit difference).
std::uint64_t getNowTime64();
std::uint32_t getNowTime();

// Wall-clock seconds since the epoch as of the last clock update (not
// synchronised).
std::uint32_t getNowSysTime();

// Low 32 bits of the offset in use and of the target offset.
std::uint32_t getTimeDiff();
std::uint32_t getTimeDiffNew();

// Takes the re-synchronisation request flag (reads and clears it).
int getStateTimeSync();
// Sets the flag; 1 asks for a re-synchronisation.
void setStateTimeSync(int value);

// The local tick clock in ms: the wall clock at first use, then elapsed
// monotonic time.
std::uint64_t GetRealTimeByTick64();
std::uint32_t GetRealTimeByTick();

// One clock update; returns the published time.
std::uint64_t getNowTimeMain64();

namespace qeb {

// The time servers in the order they are tried: setting [network]
// time_servers, a comma-separated list of host names or IPv4 addresses.
std::vector<std::string> TimeServers();

}  // namespace qeb
