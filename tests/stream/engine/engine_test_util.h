// Fixtures for the engine tests: an in-memory peer socket with scripted
// connect, send and receive results, and an injected clock that the loop's
// sleep advances, so the loop's time-outs run in milliseconds.
#pragma once

#include <arpa/inet.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/engine/engine_internal.h"
#include "stream/net/psocket.h"

namespace qeb::engine::test {

using Bytes = std::vector<std::uint8_t>;

// What a fake socket saw; outlives the socket (the engine deletes it).
struct SocketRecord {
  int type = 0;
  // Both connect calls write the target here; relayed and relay change only through connect_relay,
  // so relay stays false after a plain connect.
  sockaddr_in connected{};
  sockaddr_in relayed{};
  bool relay = false;
  bool closed = false;
  bool destroyed = false;
  std::vector<Bytes> sent;  // messages taken, before protection
  // One entry per taken message, at the same index as in sent; a send refused by the script adds
  // to neither.
  std::vector<int> sentModes;
  // The 32 key bytes of the latest taken send; a send with a null key keeps the previous value.
  Bytes lastKey;
};

// A peer socket that never touches the network.
class FakeSocket : public NetPeerTcp {
 public:
  // A send-script entry that takes the message.
  static constexpr int kTake = INT_MAX;

  // Deliver fills both fields; recvpacket hands mode back through its out-parameter when the
  // caller passes one.
  struct Inbound {
    Bytes message;  // as received: length field in host order
    int mode = 1;
  };

  // rec is built by its member initializer before this body runs, so the type lands in a record
  // the harness can still read after the engine deletes the socket.
  explicit FakeSocket(int type = NET_PEER_TYPE_UDP) : type_(type) { rec->type = type; }
  ~FakeSocket() override { rec->destroyed = true; }

  // onConnect runs after the target is recorded and before connectResult is read, so a script can
  // look at rec->connected and set connectResult, connectState or the inbox for this very call.
  int connect(const sockaddr* address, socklen_t, int) override {
    rec->connected = *reinterpret_cast<const sockaddr_in*>(address);
    if (onConnect) onConnect(*this);
    return connectResult;
  }
  int connect_relay(const sockaddr* target, socklen_t, const sockaddr* relay, socklen_t) override {
    rec->connected = *reinterpret_cast<const sockaddr_in*>(target);
    rec->relayed = *reinterpret_cast<const sockaddr_in*>(relay);
    rec->relay = true;
    if (onConnect) onConnect(*this);
    return connectResult;
  }
  int close() override {
    rec->closed = true;
    return 0;
  }
  int connect_state() override { return connectState; }
  // Fails with -1 while external is null; a test sets external to give the socket an outside
  // address.
  int getexternalname(sockaddr* address, socklen_t* length) override {
    if (!external) return -1;
    std::memcpy(address, &*external, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
  }
  // Reports the address stored by the last connect, or the zero-initialised record if the socket
  // never connected.
  int getpeername(sockaddr* address, socklen_t* length) override {
    std::memcpy(address, &rec->connected, sizeof rec->connected);
    *length = sizeof rec->connected;
    return 0;
  }
  int sendable() override { return sendableResult; }
  // 1 while a delivered message waits, otherwise readableWhenEmpty, so a test can claim readiness
  // with nothing to read.
  int readable() override {
    if (!inbox.empty()) return 1;
    return readableWhenEmpty;
  }
  // Each call consumes one script entry; an entry other than kTake is returned as is and nothing
  // is recorded, and an empty script takes every message. With sendScript {-1, kTake}, the first
  // send returns -1 and the second records its bytes and returns length.
  int sendpacketHiPri(void* data, int length, int, int mode, const std::uint8_t* key) override {
    int r = kTake;
    if (!sendScript.empty()) {
      r = sendScript.front();
      sendScript.pop_front();
    }
    if (r != kTake) return r;
    const auto* p = static_cast<const std::uint8_t*>(data);
    rec->sent.emplace_back(p, p + length);
    rec->sentModes.push_back(mode);
    if (key) rec->lastKey.assign(key, key + 32);
    return length;
  }
  // Pops messages in delivery order into a fresh heap buffer and returns their size; with the
  // inbox empty it returns emptyResult and leaves message and mode alone.
  int recvpacket(NetMessage* message, int, const std::uint8_t*, int* mode) override {
    if (inbox.empty()) return emptyResult;
    Inbound in = std::move(inbox.front());
    inbox.pop_front();
    message->reset(new std::uint8_t[in.message.size() + 1]);
    std::memcpy(message->get(), in.message.data(), in.message.size());
    if (mode) *mode = in.mode;
    return static_cast<int>(in.message.size());
  }
  int gettype() override { return type_; }
  int getsockfd() override { return -1; }
  // Queued sockets go out first in, first out, and the pointer itself passes to the caller; null
  // once the queue is empty.
  NetPeerTcp* accept(std::uint32_t, std::uint32_t, sockaddr* address, socklen_t* length) override {
    if (acceptable.empty()) return nullptr;
    NetPeerTcp* s = acceptable.front();
    acceptable.pop_front();
    // The remote address is the accepted socket's own peer name.
    if (address != nullptr && length != nullptr && *length >= sizeof(sockaddr_in)) {
      s->getpeername(address, length);
    }
    return s;
  }

  // Queues a message as the engine will receive it (length in host order).
  void Deliver(Bytes wire, int mode = 1) {
    // wire must hold at least two bytes: they are overwritten with the whole size, so a 20-byte
    // message carries 20 there as a host-order uint16.
    auto len = static_cast<std::uint16_t>(wire.size());
    std::memcpy(wire.data(), &len, 2);
    inbox.push_back({std::move(wire), mode});
  }

  int type_;
  int connectResult = 0;
  int connectState = 1;
  int sendableResult = 1;
  int readableWhenEmpty = 0;
  int emptyResult = NET_PEER_NOT_YET;
  std::unique_ptr<sockaddr_in> external;
  std::deque<int> sendScript;
  std::deque<Inbound> inbox;
  std::deque<NetPeerTcp*> acceptable;
  // Called once the engine named the address (scripts decide by it).
  std::function<void(FakeSocket&)> onConnect;
  // Shared with EngineHarness::records, so what the socket saw survives its deletion.
  std::shared_ptr<SocketRecord> rec = std::make_shared<SocketRecord>();
};

// The engine's seams on an injected clock. Sockets come from `factory`
// (what each one saw is kept in `records`, by creation order).
class EngineHarness {
 public:
  // Every seam captures this, so the harness must outlive all engine calls made while it is
  // installed; the destructor puts the defaults back.
  EngineHarness() {
    EngineSeams s;
    s.now = [this] { return now; };
    // A nonzero seconds overrides; otherwise the millisecond clock is truncated, so the starting
    // now of 1000000 reads as 1000 seconds.
    s.nowSeconds = [this] { return seconds ? seconds : now / 1000; };
    s.wallMs = [this] { return now; };
    // Sleeping is how the loop's time passes: 2500 us adds 2 ms because us/1000 truncates, and
    // each call bumps cycles before onSleep runs.
    s.sleepUs = [this](std::uint32_t us) {
      now += us / 1000;
      ++cycles;
      if (onSleep) onSleep();
    };
    // Reports no ready descriptor and, with advanceOnPoll set, moves the clock by the whole
    // time-out, so a loop waiting in poll reaches its deadlines at once.
    s.poll = [this](pollfd*, nfds_t, int timeoutMs) {
      if (advanceOnPoll) now += static_cast<std::uint32_t>(timeoutMs);
      return 0;
    };
    // Only the name unresolvable.invalid fails; every other host resolves to brokerAddress.
    s.resolve = [this](const char* host, std::uint32_t* address) {
      if (std::string(host) == "unresolvable.invalid") return 0;
      *address = brokerAddress;
      return 1;
    };
    s.syncTime = [] {};
    s.reinitNa = [] { return 0; };
    s.linkType = [this] { return linkType; };
    s.externalIp = [this] { return externalIp; };
    s.internalIp = [this] { return internalIp; };
    s.listenPort = [this] { return listenPort; };
    s.port80only = [this] { return port80; };
    s.manager = []() -> NetWorkMng* { return nullptr; };
    s.tcpListener = []() -> NetPeerTcp* { return nullptr; };
    s.udpListener = []() -> NetPeerTcp* { return nullptr; };
    // The factory gets the socket type and the count of sockets made so far, so the first has
    // index 0; failSockets or a null from the factory records nothing. The harness onConnect fills
    // in only where the socket has none of its own.
    s.newSocket = [this](NetWorkMng*, int type) -> NetPeerTcp* {
      if (failSockets) return nullptr;
      FakeSocket* f = factory ? factory(type, static_cast<int>(records.size()))
                              : new FakeSocket(type);
      if (f) {
        records.push_back(f->rec);
        if (!f->onConnect) f->onConnect = onConnect;
      }
      return f;
    };
    s.seed = [](unsigned) {};
    s.random = [] { return 0x1234; };
    SetEngineSeams(std::move(s));
  }
  ~EngineHarness() {
    SetEngineSeams(DefaultEngineSeams());
    SetDataPathStubs({});
  }
  // Copies would leave the installed seams reading the original's fields.
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  std::uint32_t now = 1000000;
  std::uint32_t seconds = 0;
  std::uint64_t cycles = 0;
  bool advanceOnPoll = true;
  bool port80 = false;
  bool failSockets = false;
  std::uint32_t linkType = 0x720;
  std::uint32_t externalIp = htonl(0x0A000001);
  std::uint32_t internalIp = htonl(0xC0A80001);
  std::uint16_t listenPort = 4000;
  std::uint32_t brokerAddress = htonl(0x7F000001);
  std::function<void()> onSleep;
  std::function<FakeSocket*(int type, int index)> factory;
  std::function<void(FakeSocket&)> onConnect;
  std::vector<std::shared_ptr<SocketRecord>> records;
};

// A peer address in network order.
inline peerAddr MakePeer(std::uint8_t idByte, std::uint32_t ext, std::uint16_t extPort,
                         std::uint32_t in = 0, std::uint16_t inPort = 0,
                         std::uint16_t link = 0x8720) {
  // Host-order arguments are turned into network order; the id is idByte repeated eight times, so
  // peers differ by that byte alone.
  peerAddr p{};
  std::memset(p.id, idByte, 8);
  p.externalAddr = htonl(ext);
  p.externalPort = htons(extPort);
  p.internalAddr = htonl(in);
  p.internalPort = htons(inPort);
  p.linkType = htons(link);
  return p;
}

}  // namespace qeb::engine::test
