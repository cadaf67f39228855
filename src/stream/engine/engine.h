// The live streaming engine as the stream bridge sees it: the records it
// embeds (speer_global_data with sixteen speer_data) and the spchannel_
// entry points.
//
// Threads: spchannel_init_sc, spchannel_setaffiliateid,
// spchannel_setclienttype, SetUserId and ClearUserId run before the
// engine thread starts (or between runs). spchannel_schedule_sc_init,
// spchannel_set_playport and spchannel_schedule_sc run on the engine
// thread, which alone changes the records from then on. Other threads may
// call only spchannel_quit (main thread: sets the stop requests) and
// spchannel_stat / spchannel_stat_restartPlayer / the ad-signal calls
// (status thread: reads the first stream's shared words, takes its launch
// request).
#pragma once

#include <cstdint>
#include <string>

#include "stream/engine/engine_records.h"

class CQEBPlayPortServer;

int spchannel_init_sc(speer_global_data* global, const char* serverText, const char* user,
                      const char* password, std::uint64_t userId, const std::uint8_t* peerId,
                      const char* extraText, int extraValue);
int spchannel_schedule_sc_init(speer_global_data* global, const char* serverText, int localPort,
                               int playerPort, int lowBufferTimeout, int requestHorizon,
                               const char* extraHex);
int spchannel_set_playport(speer_global_data* global, CQEBPlayPortServer* server);
int spchannel_schedule_sc(speer_global_data* global, const char* url, int portOverride);
int spchannel_schedule_sc_misc(speer_global_data* global, const char* url);
int spchannel_quit(speer_global_data* global);
int spchannel_setaffiliateid(speer_global_data* global, std::uint32_t number);
int spchannel_setclienttype(speer_global_data* global, std::uint16_t type);
int spchannel_stat(speer_global_data* global, speer_stat* stat);
int spchannel_stat_restartPlayer(speer_global_data* global);
int spchannel_stat_checkadvflag(speer_global_data* global);
int spchannel_stat_checkadvflag1(speer_global_data* global);
int spchannel_stat_clearadvflag(speer_global_data* global);

int SetUserId(speer_global_data* global, std::uint64_t id);
int ClearUserId(speer_global_data* global);
int SetPeerId(speer_global_data* global, const std::uint8_t* id);

namespace qeb::engine {

// The engine user name and password that the bridge hands to
// spchannel_init_sc: settings [engine] user and [engine] password.
std::string EngineUser();
std::string EnginePassword();

}  // namespace qeb::engine
