// Seams of the stream bridge: the engine calls it makes and the start-up
// and shutdown calls of the services it brings up, so tests can script the
// engine (statistics sequences, launch requests, exit values) and run the
// start-up without the network; and the status period, so a test's status
// thread cycles in milliseconds.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/engine/engine.h"

class CQEBPlayPortServer;

namespace qeb::bridge {

// Which thread makes each call is noted; a scripted engine must be as safe
// between those threads as the real one.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  // Main thread, before any run.
  virtual int InitSc(speer_global_data* global, const char* serverText, const char* user,
                     const char* password, std::uint64_t userId, const std::uint8_t* peerId,
                     const char* extraText, int extraValue) = 0;
  // Engine thread, at a run's start.
  virtual int ScheduleInit(speer_global_data* global, const char* serverText, int localPort,
                           int playerPort, const char* extraHex) = 0;
  virtual int SetPlayPort(speer_global_data* global, CQEBPlayPortServer* server) = 0;
  // Engine thread: runs the loops; returns when the last one has ended.
  virtual int Schedule(speer_global_data* global, const char* url, int portOverride) = 0;
  // Main thread, during a run.
  virtual int Quit(speer_global_data* global) = 0;
  // Status thread, during a run.
  virtual int Stat(speer_global_data* global, speer_stat* stat) = 0;
  virtual int RestartPlayer(speer_global_data* global) = 0;
  // The first stream record's exit value (status thread).
  virtual std::int32_t ExitValue(speer_global_data* global) = 0;
};

// Main thread only, in the order the bridge calls them.
class StartupCalls {
 public:
  virtual ~StartupCalls() = default;
  virtual int InitTimeClient() = 0;
  virtual int OpenServerNetwork(std::uint16_t port, const char* localAddress) = 0;
  virtual std::uint16_t ServerListenPort() = 0;
  virtual void SetPrivateKey(const std::uint8_t* peerId) = 0;
  virtual int OpenControlPort(std::uint16_t port) = 0;
  virtual std::uint16_t ControlPort() = 0;
  // A started play-port server, or null when it cannot be created.
  virtual std::unique_ptr<CQEBPlayPortServer> StartPlayPortServer() = 0;
  virtual void CloseControlPort() = 0;
  virtual void CloseServerNetwork() = 0;
  virtual void UninitTimeClient() = 0;
};

std::shared_ptr<EngineCalls> RealEngineCalls();
std::shared_ptr<StartupCalls> RealStartupCalls();

constexpr int kStatusPeriodMs = 500;

// What InitStream gives the bridge it creates. Empty members mean the real
// calls and the 500 ms period. For tests (and tools that must not touch the
// network): set before InitStream.
struct BridgeSeams {
  std::shared_ptr<EngineCalls> engine;
  std::shared_ptr<StartupCalls> startup;
  int statusPeriodMs = 0;
};
void SetBridgeSeams(BridgeSeams seams);

}  // namespace qeb::bridge
