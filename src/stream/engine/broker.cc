// The conversation with the broker: the login connection (login or
// peers-list request, then its answer), the periodic report connection and
// the quit connection. Broker connections always speak version 2.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "stream/engine/engine_internal.h"
#include "stream/engine/message.h"

namespace msg = qeb::engine;
namespace v2 = qeb::engine::v2;

namespace {

msg::PeerId OwnId(const speer_data* data) {
  msg::PeerId id{};
  std::memcpy(id.data(), data->global->peerId, 8);
  return id;
}

// Passes the whole serialized buffer to speer_send with flags 0, and the hooks return its result
// unchanged.
int Send(speer_tag* tag, const std::vector<std::uint8_t>& bytes) {
  return speer_send(tag, bytes.data(), static_cast<int>(bytes.size()), 0);
}

// State 0 of every broker connection: -17 when the connect failed, 0
// while it is in progress, 1 once connected.
int AwaitConnect(speer_tag* tag, speer_data* data) {
  // A soft exit value left from an earlier attempt is cleared on every connect check, so a new
  // broker connection starts with no exit value; any other exit value is kept.
  if (data->exitValue.load() == SPEER_EXIT_SOFT) data->exitValue.store(SPEER_EXIT_NONE);
  int c = tag->socket->connect_state();
  if (c < 0) return SPEER_SOCKET_CLOSED;
  if (c == 0) return 0;
  // Each caller moves the tag out of SPEER_STATE_FIRST only after this returns 1.
  tag->connected = 1;
  return 1;
}

// The address under which the broker sees this node replaces the
// announced one (and its port, unless the port was overridden).
void AdoptExternalName(speer_tag* tag, speer_data* data) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // If the external name cannot be read, the address and port announced so far stay unchanged.
  if (tag->socket->getexternalname(reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  // Stored in network order as returned; NodeInfo converts it with ntohl.
  data->externalAddr = a.sin_addr.s_addr;
  if (data->portOverride == 0) data->announcedPort = ntohs(a.sin_port);
}

// Builds the node record shared by both login messages: addresses are converted to host order and
// ports are used as stored. Only the low 16 bits of linkFlags are sent, so 0x00021003 goes out as
// 0x1003.
msg::v2::BdNodeInfo NodeInfo(const speer_data* data) {
  const speer_global_data* g = data->global;
  v2::BdNodeInfo n;
  n.stream_id = data->streamId;
  n.peer_id = OwnId(data);
  n.external_addr = ntohl(data->externalAddr);
  n.announced_port = data->announcedPort;
  n.internal_addr = ntohl(data->internalAddr);
  n.listen_port = data->listenPort;
  n.link_type = static_cast<std::uint16_t>(g->linkFlags & 0xFFFF);
  n.protocol_version = g->protocolVersion;
  n.client_type = g->clientType;
  return n;
}

// A node sends a start-stream login and an originator sends a set-originator message. Any other
// role sends nothing and returns 0, and hook_broker_all_v2 then leaves loginSent unset.
int SendLogin(speer_tag* tag, speer_data* data) {
  const speer_global_data* g = data->global;
  std::vector<std::uint8_t> out;
  if (data->role == SPEER_ROLE_NODE) {
    v2::BdStartStream m;
    m.node = NodeInfo(data);
    std::memcpy(m.user_id.data(), g->userId, 8);
    m.affiliate = g->affiliate;
    int n = g->loginExtraLength;
    // A stored length outside 0..BD_START_STREAM_MAX_EXTRA is replaced by the default length, and
    // that many bytes are still copied from loginExtra.
    if (n < 0 || n > static_cast<int>(v2::BD_START_STREAM_MAX_EXTRA)) n = SPEER_LOGIN_EXTRA_DEFAULT;
    m.login_extra.assign(g->loginExtra, g->loginExtra + n);
    // If serializing fails, nothing is sent and the hook reports SPEER_UNEXPECTED.
    if (!v2::WriteBdStartStream(m, out)) return SPEER_UNEXPECTED;
  } else if (data->role == SPEER_ROLE_ORIGINATOR) {
    v2::BdSetOriginator m;
    m.node = NodeInfo(data);
    // The stream the originator brings: its current description.
    if (const sphman_desc* d = spdata_desc(data)) m.info = spdata_info_of(*d);
    m.affiliate = g->affiliate;
    v2::WriteBdSetOriginator(m, out);
  } else {
    return 0;
  }
  return Send(tag, out);
}

std::uint8_t Health(const speer_data* data) {
  // A receiving node reports the buffered blocks as a percentage of window*100/112, capped at 100.
  // For example, a window of 224 gives full = 200, so 150 blocks give 75 and 250 blocks give 125,
  // which is capped to 100. Windows of 0 or 1 give full = 0, so the result is 0 without dividing.
  if (data->role == SPEER_ROLE_ORIGINATOR) return speer_so_health(data);
  std::uint32_t w = spbuf_window_size(data);
  std::uint32_t full = w * 100 / 112;
  if (full == 0) return 0;
  std::uint32_t h = spbuf_buffered_blocks(data) * 100 / full;
  return static_cast<std::uint8_t>(h > 100 ? 100 : h);
}

int SendPeerInfo(speer_tag* tag, speer_data* data) {
  v2::BdPeerInfo m;
  m.stream_id = data->streamId;
  m.peer_id = OwnId(data);
  m.connections = static_cast<std::uint16_t>(queue_size(&data->connections));
  m.upload_rate = data->uploadRate.load();
  m.download_rate = data->downloadRate.load();
  // The totals are sent shifted right by 16, so a counter of 0x30000 is reported as 3.
  m.total_uploaded = static_cast<std::uint32_t>(data->uploadTotal.load() >> 16);
  m.total_downloaded = static_cast<std::uint32_t>(data->downloadTotal.load() >> 16);
  // Index 0 holds the highest upload rate and index 1 the highest download rate.
  m.max_upload_rate = data->global->highestRates[0];
  m.max_download_rate = data->global->highestRates[1];
  m.health = Health(data);
  std::vector<std::uint8_t> out;
  v2::WriteBdPeerInfo(m, out);
  return Send(tag, out);
}

// The quit and the peers-list request carry the same stream and peer body; quit only selects which
// writer frames it.
int SendRequest(speer_tag* tag, speer_data* data, bool quit) {
  v2::BdStreamPeer m;
  m.stream_id = data->streamId;
  m.peer_id = OwnId(data);
  std::vector<std::uint8_t> out;
  if (quit) {
    v2::WriteQuit(m, out);
  } else {
    v2::WriteBdGetPeersList(m, out);
  }
  return Send(tag, out);
}

// Both read the message last stored on the tag by speer_read_broker.
const std::uint8_t* Body(const speer_tag* tag) { return tag->lastMessage.get(); }
std::size_t Length(const speer_tag* tag) {
  return static_cast<std::size_t>(tag->lastMessageLength);
}

// An originator keeps the two values the broker's acceptance carries for
// it (their meaning is the broker's); a receiving node has none to keep.
int TakeAccepted(speer_tag* tag, speer_data* data) {
  // The return is always SPEER_CLOSED, so the connection ends either way. The two values change
  // only when the message parses and has_values is set; otherwise the earlier values remain.
  if (data->role != SPEER_ROLE_ORIGINATOR) return SPEER_CLOSED;
  v2::BdAccepted m;
  if (v2::ReadBdAccepted(Body(tag), Length(tag), &m) && m.has_values) {
    data->acceptedValues[0] = m.value1;
    data->acceptedValues[1] = m.value2;
  }
  return SPEER_CLOSED;
}

// The login connection's answer.
int LoginAnswer(speer_tag* tag, speer_data* data, int type) {
  switch (type) {
    case v2::BD_PEERSLIST: {
      v2::BdPeersList list;
      if (!v2::ReadBdPeersList(Body(tag), Length(tag), &list)) return SPEER_SHORT_MESSAGE;
      std::vector<peerAddr> peers;
      peers.reserve(list.peers.size());
      for (const auto& r : list.peers) peers.push_back(speer_addr_from_rec(r));
      // Broker answers pass a null reporter, so save_resource_peers keeps cache-class records and
      // gives them no relay address.
      save_resource_peers(nullptr, data, peers.data(), static_cast<int>(peers.size()));
      return SPEER_CLOSED;
    }
    case v2::BD_ACCEPTED:
      return TakeAccepted(tag, data);
    case v2::BD_DENY: {
      v2::BdDeny deny;
      if (!v2::ReadBdDeny(Body(tag), Length(tag), &deny)) return SPEER_SHORT_MESSAGE;
      int current = data->exitValue.load();
      // An exit value already set to something other than none or soft is left as it is, and the
      // answer counts as a denial.
      if (current != SPEER_EXIT_NONE && current != SPEER_EXIT_SOFT) return SPEER_DENIED;
      data->exitValue.store(static_cast<std::int32_t>(deny.code));
      // The wait code keeps the login connection open by returning 0; every other code ends it
      // with SPEER_DENIED.
      return deny.code == v2::BD_DENY_CODE_WAIT ? 0 : SPEER_DENIED;
    }
    case v2::QUIT:
      return SPEER_QUIT;
    default:
      return SPEER_UNEXPECTED;
  }
}

}  // namespace

int speer_read_broker(speer_tag* tag, const spsc_read_set* set) { return speer_read(tag, set, 0); }

// In the first state the hook waits for the connect, then logs in, or only asks for peers once a
// login has gone out. In the connected state it reads one answer. A negative read result is
// returned only when it is fatal or a short message; other negative values return 0 so the hook
// runs again.
int hook_broker_all_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  if (tag->state == SPEER_STATE_FIRST) {
    int c = AwaitConnect(tag, data);
    if (c <= 0) return c;
    tag->state = SPEER_STATE_CONNECTED;
    // A reconnect after a successful login skips both the login and the external-name adoption and
    // only asks for the peers list.
    if (data->loginSent) return SendRequest(tag, data, false);
    // This must come before SendLogin so that NodeInfo carries the address the broker sees.
    AdoptExternalName(tag, data);
    int r = SendLogin(tag, data);
    // Only a login that went out (or waits in the queue) counts as sent.
    if (r == 0 && (data->role == SPEER_ROLE_NODE || data->role == SPEER_ROLE_ORIGINATOR)) {
      data->loginSent = 1;
    }
    return r;
  }
  if (tag->state != SPEER_STATE_CONNECTED) return 0;
  int type = speer_read_broker(tag, set);
  if (type < 0) return speer_read_fatal(type) || type == SPEER_SHORT_MESSAGE ? type : 0;
  return LoginAnswer(tag, data, type);
}

// The report connection sends one peer-info message once connected. The state moves to REPORTED
// whatever the send returned, and the send result becomes the hook's result.
int hook_broker_put_peer_info_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  if (tag->state == SPEER_STATE_FIRST) {
    int c = AwaitConnect(tag, data);
    if (c <= 0) return c;
    int r = SendPeerInfo(tag, data);
    tag->state = SPEER_STATE_REPORTED;
    return r;
  }
  if (tag->state != SPEER_STATE_REPORTED) return 0;
  int type = speer_read_broker(tag, set);
  if (type < 0) return speer_read_fatal(type) || type == SPEER_SHORT_MESSAGE ? type : 0;
  if (type == v2::QUIT) return SPEER_QUIT;
  if (type == v2::BD_ACCEPTED) return TakeAccepted(tag, data);
  if (type == v2::BD_DENY) {
    v2::BdDeny deny;
    if (!v2::ReadBdDeny(Body(tag), Length(tag), &deny)) return SPEER_SHORT_MESSAGE;
    if (deny.code == v2::BD_DENY_CODE_REPORT_OK1 || deny.code == v2::BD_DENY_CODE_REPORT_OK2) {
      // Both report-ok codes clear the exit value unconditionally, even a hard one; any other code
      // goes through spdata_set_exit, which only replaces none or soft.
      data->exitValue.store(SPEER_EXIT_NONE);
    } else {
      spdata_set_exit(data, static_cast<int>(deny.code));
    }
  }
  // Every reply, including an unknown type, ends the report connection.
  return SPEER_CLOSED;
}

int hook_broker_send_quit_v2(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  if (tag->state == SPEER_STATE_FIRST) {
    int c = AwaitConnect(tag, data);
    if (c <= 0) return c;
    int r = SendRequest(tag, data, true);
    tag->state = SPEER_STATE_REPORTED;
    return r;
  }
  // After the quit goes out, any parsed message closes the connection. Only fatal read errors are
  // passed on; a short message here returns 0.
  int type = speer_read_broker(tag, set);
  if (type >= 0) return SPEER_CLOSED;
  return speer_read_fatal(type) ? type : 0;
}

int hook_broker_all(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  // Only protocolFlag 1 selects the v2 handler; every other value uses v1, and the same holds for
  // the two hooks below.
  return tag->protocolFlag == 1 ? hook_broker_all_v2(tag, data, set)
                                : hook_broker_all_v1(tag, data, set);
}

int hook_broker_put_peer_info(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  return tag->protocolFlag == 1 ? hook_broker_put_peer_info_v2(tag, data, set)
                                : hook_broker_put_peer_info_v1(tag, data, set);
}

int hook_broker_send_quit(speer_tag* tag, speer_data* data, const spsc_read_set* set) {
  return tag->protocolFlag == 1 ? hook_broker_send_quit_v2(tag, data, set)
                                : hook_broker_send_quit_v1(tag, data, set);
}
