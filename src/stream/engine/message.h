// The engine's message codec: one reader and one writer for every message
// the engine exchanges with the broker (protocol version 2) and with peers
// (versions 2 and 1). Plain structs in, wire bytes out; wire bytes in,
// plain structs out. No engine state, no sockets, no clocks: any thread
// may call it, and the handlers, fakes, fuzzers and tests share it.
//
// One header per protocol, each next to its own source file:
//   message_common.h  conventions, headers, shared records, shared bodies
//   message_broker.h  node <-> broker (version-2 framing)
//   message_v2.h      version-2 peer messages, the version-2 type list
//   message_v1.h      version-1 peer messages
// Callers include this header and get them all.
#pragma once

#include "stream/engine/message_broker.h"
#include "stream/engine/message_common.h"
#include "stream/engine/message_v1.h"
#include "stream/engine/message_v2.h"
