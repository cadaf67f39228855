// The candidate list: peers learnt from the broker and from other peers,
// refreshed when reported again, forgotten when not reported for a while.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "stream/engine/engine_internal.h"

using qeb::engine::Seams;

namespace {

// These two client types make save_resource_peers prefer the matching link class when placing new
// candidates and when the list is full.
constexpr std::uint16_t kClientPreferClass1 = 3;  // client type preferring class 0x1000
constexpr std::uint16_t kClientPreferClass6 = 5;  // client type preferring class 0x6000

// The reporter's address as this node reaches it.
void ReporterAddress(const speer_tag* reporter, const speer_data* data, std::uint32_t* address,
                     std::uint16_t* port) {
  // The reporter's internal address and port are used when speer_reach_internal allows it from
  // this node's external address; otherwise its external ones are used.
  if (speer_reach_internal(reporter->peer, data->global->externalAddr)) {
    *address = reporter->peer.internalAddr;
    *port = reporter->peer.internalPort;
  } else {
    *address = reporter->peer.externalAddr;
    *port = reporter->peer.externalPort;
  }
}

}  // namespace

// Drops expired candidates first, then merges the records. A peer is known when both its external
// address and its 8-byte id match. Known peers get a fresh report time and new candidates are
// added. The function always returns 0, including for empty input.
int save_resource_peers(speer_tag* reporter, speer_data* data, const peerAddr* records, int n) {
  if (n <= 0 || records == nullptr) return 0;
  std::uint32_t preferred = 0;
  if (data->global->clientType == kClientPreferClass1) {
    preferred = 0x1000;
  } else if (data->global->clientType == kClientPreferClass6) {
    preferred = 0x6000;
  }
  std::uint32_t now = Seams().wallMs();
  // Expiry.
  queue_elm* e = data->candidates.head;
  while (e) {
    queue_elm* next = e->next;
    auto* c = static_cast<speer_candidate*>(e->data);
    // The unsigned subtraction tolerates a wrapped clock: a reportTime of 0xFFFFFF00 and a now of
    // 0x100 give 0x200 ms elapsed.
    if (now - c->reportTime >= data->tuning.candidateExpiry) {
      std::free(c);
      queue_del(&data->candidates, e);
    }
    e = next;
  }
  for (int i = 0; i < n; ++i) {
    const peerAddr& r = records[i];
    std::uint32_t link = ntohs(r.linkType);
    if (queue_size(&data->candidates) >= data->tuning.candidateLimit) {
      // At the limit, with no preferred class the remaining records are dropped. With one, only
      // records of that class are still taken, so the list can grow past candidateLimit.
      if (preferred == 0) break;
      if (!IsLinkType(link, preferred)) continue;
    }
    // This skips this node's own record, matched by both addresses and the listen port.
    if (r.externalAddr == data->externalAddr && r.internalAddr == data->internalAddr &&
        ntohs(r.internalPort) == data->listenPort) {
      continue;
    }
    // Cache-class peers are accepted only from the broker, never when another peer relays them.
    if (IsLinkType(link, SPEER_LINK_CLASS_CACHE) && reporter != nullptr) continue;
    std::uint32_t relayAddress = 0;
    std::uint16_t relayPort = 0;
    if (reporter) ReporterAddress(reporter, data, &relayAddress, &relayPort);
    speer_candidate* found = nullptr;
    for (queue_elm* c = data->candidates.head; c; c = c->next) {
      auto* cand = static_cast<speer_candidate*>(c->data);
      if (cand->peer.externalAddr == r.externalAddr && std::memcmp(cand->peer.id, r.id, 8) == 0) {
        found = cand;
        break;
      }
    }
    if (found) {
      found->reportTime = now;
      // A broker report refreshes the time but keeps the relay address an earlier peer report set.
      if (reporter) {
        found->reporterRelayAddr = relayAddress;
        found->reporterRelayPort = relayPort;
      }
      continue;
    }
    speer_candidate cand{};
    cand.peer = r;
    cand.reportTime = now;
    cand.reporterRelayAddr = relayAddress;
    cand.reporterRelayPort = relayPort;
    // Preferred-class candidates go to the head of the list, and all others go to the tail.
    bool head = preferred != 0 && IsLinkType(link, preferred);
    // Out of memory: this candidate is lost, the others still go in.
    queue_insert(&data->candidates, &cand, sizeof cand,
                 QUEUE_COPY | (head ? QUEUE_HEAD : QUEUE_TAIL));
  }
  return 0;
}
