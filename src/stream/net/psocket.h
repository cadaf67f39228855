// Peer sockets: one interface over a TCP connection (NetPeerTcp) and over
// one peer of the reliable-UDP host (NetPeerUdp). Both carry whole
// messages that start with their own 16-bit big-endian length, and both
// can protect a message on the way out and check it on the way in
// (stream/net/msg_protect.h).
//
// Ownership: a socket made by the engine belongs to it; a socket accepted
// by the network manager's thread belongs to the manager until an
// application takes it with accept(), and to that application afterwards.
// Keys are 32 bytes, handed in per call; the sockets keep none.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "stream/net/msg_protect.h"
#include "stream/rudp/rudp_common.h"
#include "stream/rudp/rudp_host.h"

class NetWorkMng;

// Result codes of the sockets.
enum NetPeerResult : int {
  NET_PEER_NO_MEMORY = -9,
  NET_PEER_NOT_YET = -12,  // no whole message yet / nothing received yet
  NET_PEER_CLOSED = -13,
  NET_PEER_READ_ERROR = -14,
  NET_PEER_BAD_MODE = -31,
  NET_PEER_NO_KEY = -32,
  NET_PEER_TOO_LARGE = -33,
};

// The three-way answers of connect_state(), connect_last_state(),
// sendable() and readable().
enum NetPeerReadiness : int {
  NET_PEER_GONE = -1,
  NET_PEER_WAITING = 0,
  NET_PEER_READY = 1,
};

// What checkFirstMsg() tells the manager's dispatcher (any negative value
// closes the connection).
enum NetFirstMsgResult : int {
  NET_FIRST_MSG_CLOSE = -1,
  NET_FIRST_MSG_QUEUED = 0,
  NET_FIRST_MSG_WAIT = 1,
};

enum NetPeerType : int {
  NET_PEER_TYPE_TCP = 6,
  NET_PEER_TYPE_UDP = 17,
};

using NetMessage = std::unique_ptr<std::uint8_t[]>;

class NetPeerTcp {
 public:
  NetPeerTcp();
  // An accepted connection, made by the manager's thread.
  NetPeerTcp(NetWorkMng* manager, int fd, std::int64_t acceptTime);
  virtual ~NetPeerTcp();
  NetPeerTcp(const NetPeerTcp&) = delete;
  NetPeerTcp& operator=(const NetPeerTcp&) = delete;

  // A non-blocking stream socket with address reuse; this, or null.
  virtual NetPeerTcp* socket(NetWorkMng* manager, int domain = AF_INET, int type = SOCK_STREAM,
                             int protocol = 0);
  // Binds and becomes the manager's TCP listener.
  virtual int bind(const sockaddr* address, socklen_t length);
  virtual int listen(int backlog);
  // The next connection queued for (application id, instance id); null
  // when none. The caller owns it.
  virtual NetPeerTcp* accept(std::uint32_t appId, std::uint32_t instId, sockaddr* address,
                             socklen_t* length);
  // 0 connected or in progress, -1 otherwise.
  virtual int connect(const sockaddr* address, socklen_t length, int flags = 0);
  virtual int connect_relay(const sockaddr* target, socklen_t targetLength, const sockaddr* relay,
                            socklen_t relayLength);
  virtual int close();
  virtual int getpeername(sockaddr* address, socklen_t* length);
  virtual int getsockname(sockaddr* address, socklen_t* length);
  virtual int getlastexternalname(sockaddr* address, socklen_t* length);
  virtual int getexternalname(sockaddr* address, socklen_t* length);
  virtual int shutdown(int how);
  // 1, 0 or -1.
  virtual int sendable();
  virtual int readable();
  // Modes 1 and 2 overwrite bytes 4-7 of `data`.
  virtual int send(void* data, int length, int flags, int mode, const std::uint8_t* key);
  virtual int sendpacket(void* data, int length, int flags, int mode, const std::uint8_t* key);
  virtual int sendpacketHiPri(void* data, int length, int flags, int mode,
                              const std::uint8_t* key);
  virtual int sendvector(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                         const std::uint8_t* key);
  // The next whole message (length field in host order) into *message;
  // its length, or a code. `version` is not used.
  virtual int recvpacket(NetMessage* message, int version, const std::uint8_t* key, int* mode);
  virtual int sendvectorHiPri(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                              const std::uint8_t* key);
  virtual int connect_last_state();
  virtual int connect_state();
  virtual int gettype();
  virtual std::uint32_t getpeer();
  virtual int getsockfd();
  virtual void sleep(int ms);
  virtual void usleep(int us);
  virtual int getmss();
  virtual int getsndbuf();
  virtual void dumpInfo(int level);
  // Network thread only: 1 wait, 0 queued for an application, negative:
  // close it.
  virtual int checkFirstMsg();
  virtual void setOutQueueId(int id);

  // Listener only, network thread: accepts one waiting connection into the
  // manager's pending list. Always 0.
  int accept_aux();

  // Wrappers kept under the names the engine uses.
  static int Encrypt(std::uint8_t* message, int length, std::uint8_t* output, int capacity,
                     int mode, const std::uint8_t* key) {
    return qeb::net::Encrypt(message, length, output, capacity, mode, key);
  }
  static int Decrypt(const std::uint8_t* input, int available, std::uint8_t* output,
                     int capacity, const std::uint8_t* key, int* mode) {
    return qeb::net::Decrypt(input, available, output, capacity, key, mode);
  }

  std::int64_t acceptTime() const { return m_acceptTime; }
  // Source address (network order) of an accepted connection; 0 otherwise.
  std::uint32_t acceptedFrom() const { return m_acceptedFrom; }
  // Arrival order on the manager's pending list (the manager sets it).
  std::uint64_t pendingOrder() const { return m_pendingOrder; }
  void setPendingOrder(std::uint64_t order) { m_pendingOrder = order; }
  void setManager(NetWorkMng* manager) { m_pMng = manager; }

 protected:
  // Hands over the held first message, if any; true when it did.
  bool takeHeld(NetMessage* message, int* mode, int* result);
  void holdFirst(NetMessage message, int length, int mode);
  void releaseHeld();

  int m_fd = -1;
  NetWorkMng* m_pMng = nullptr;
  ENetPlusHost* m_pHost = nullptr;
  ENetPlusPeer* m_pPeer = nullptr;
  int m_type = NET_PEER_TYPE_TCP;
  std::int64_t m_acceptTime = 0;
  std::uint32_t m_acceptedFrom = 0;
  std::uint64_t m_pendingOrder = 0;
  NetMessage m_firstMsg;
  int m_firstLen = 0;
  int m_firstMode = 0;

 private:
  // Reads what fits into the receive buffer when the socket is readable:
  // 1 read something, 0 nothing there, or -13 / -14.
  int fillBuffer();
  // A whole message at the front of the receive buffer, consumed.
  int takeBuffered(NetMessage* message, const std::uint8_t* key, int* mode,
                   qeb::net::DecryptStatus* status);
  int writeRest();

  std::unique_ptr<std::uint8_t[]> m_recvBuf;
  int m_recvLen = 0;
  std::vector<std::uint8_t> m_rest;  // protected bytes not yet written
  std::size_t m_restSent = 0;
};

class NetPeerUdp : public NetPeerTcp {
 public:
  NetPeerUdp();
  // An accepted peer, made by the manager's thread.
  NetPeerUdp(NetWorkMng* manager, ENetPlusHost* host, ENetPlusPeer* peer,
             std::uint32_t generation, std::int64_t acceptTime);
  ~NetPeerUdp() override;

  NetPeerTcp* socket(NetWorkMng* manager, int domain = AF_INET, int type = SOCK_DGRAM,
                     int protocol = 0) override;
  int bind(const sockaddr* address, socklen_t length) override;
  int listen(int backlog) override;
  NetPeerTcp* accept(std::uint32_t appId, std::uint32_t instId, sockaddr* address,
                     socklen_t* length) override;
  int connect(const sockaddr* address, socklen_t length, int flags = 0) override;
  int connect_relay(const sockaddr* target, socklen_t targetLength, const sockaddr* relay,
                    socklen_t relayLength) override;
  int close() override;
  int getpeername(sockaddr* address, socklen_t* length) override;
  int getsockname(sockaddr* address, socklen_t* length) override;
  int getlastexternalname(sockaddr* address, socklen_t* length) override;
  int getexternalname(sockaddr* address, socklen_t* length) override;
  int shutdown(int how) override;
  int sendable() override;
  int readable() override;
  int send(void* data, int length, int flags, int mode, const std::uint8_t* key) override;
  int sendpacket(void* data, int length, int flags, int mode, const std::uint8_t* key) override;
  int sendpacketHiPri(void* data, int length, int flags, int mode,
                      const std::uint8_t* key) override;
  int sendvector(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                 const std::uint8_t* key) override;
  int recvpacket(NetMessage* message, int version, const std::uint8_t* key, int* mode) override;
  int sendvectorHiPri(const ENetPlusBuffer* pieces, int count, int flags, int mode,
                      const std::uint8_t* key) override;
  int connect_last_state() override;
  int connect_state() override;
  int gettype() override;
  std::uint32_t getpeer() override;
  int getsockfd() override;
  void sleep(int ms) override;
  void usleep(int us) override;
  int getmss() override;
  int getsndbuf() override;
  void dumpInfo(int level) override;
  int checkFirstMsg() override;
  void setOutQueueId(int id) override;

  // Listener only, network thread: wraps one newly accepted peer and puts
  // it on the manager's pending list; it, or null.
  NetPeerUdp* accept_aux();
  NetPeerUdp* stun_accept(sockaddr* address, socklen_t* length);
  int stun_connect(const sockaddr* address, socklen_t length);
  int stun_close();
  int sendHiPri(void* data, int length, int flags, int mode, const std::uint8_t* key);

  bool listening() const { return m_listening != 0; }
  std::uint32_t generation() const { return m_generation; }

 private:
  // The peer's state for this socket's connection (0 when gone).
  std::uint32_t peerState() const;
  int queue(void* data, int length, int mode, const std::uint8_t* key, bool hiPri);
  int queueVector(const ENetPlusBuffer* pieces, int count, int mode, const std::uint8_t* key,
                  bool hiPri);
  // One received packet checked and unprotected; 0 dropped, -12 nothing.
  int unwrap(const ENetPlusPacketPtr& packet, NetMessage* message, const std::uint8_t* key,
             int* mode);
  int connectKind(int kind, const sockaddr* target, socklen_t targetLength, const sockaddr* relay,
                  socklen_t relayLength);

  std::uint8_t m_listening = 0;
  std::uint32_t m_generation = 0;
  // A first packet that came before the packet key existed.
  ENetPlusPacketPtr m_rawFirst;
};
