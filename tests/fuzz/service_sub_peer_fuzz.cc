// Subscribed-channel and peer-list answers (and the peer-list cache).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/diag.h"
#include "base/xml.h"
#include "service/channel/peer_update.h"
#include "service/channel/static_update.h"
#include "service/channel/subscribe_update.h"

namespace {

// Event receiver that takes every event, accepts every code and does nothing, so the deliverer has
// a listener with no side effects.
class Quiet : public IEventReceiver {
 public:
  int EventListen(unsigned, unsigned, void*) override { return 0; }
  bool ValidateEvent(unsigned) override { return true; }
  int DoCommand() override { return 0; }
};

// The base list holds two channels; only the first has a T element.
const char kBase[] =
    "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"full\" version=\"2000\">"
    "<CH FCHID=\"73728\"><N>A</N><NUM>1</NUM><T>S</T></CH><CH FCHID=\"77825\"><N>B</N><NUM>2</NUM></CH>"
    "</X_GET_CHANNEL_LIST_RESPONSE>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Quiet quiet;
  CEventDeliverer deliverer;
  deliverer.AddEventListener(&quiet);
  CStaticUpdate list;
  CSubscribeUpdate subscribe;
  list.Initialize(&deliverer);
  subscribe.Initialize(&deliverer);
  std::string version = CStaticUpdate::kInitialVersion;
  std::string country;
  CXml base;
  base.LoadXml(kBase, sizeof kBase - 1);
  // Loads the base list with a subscribe updater and no dynamic updater.
  list.UpdateStaticInfo(base, version, country, false, nullptr, &subscribe);

  const char* text = reinterpret_cast<const char*>(data);
  CXml xml;
  // Subscribe answers are applied only when the input loads as XML.
  if (xml.LoadXml(text, static_cast<unsigned>(size))) {
    subscribe.UpdateSubscribeInfo(xml, &list);
    // The same answer is applied a second time against the state the first pass left, then cleared
    // against the list.
    subscribe.UpdateSubscribeInfo(xml, &list);
    subscribe.ClearSubscribe(&list);
  }
  // The peer record is zero-initialised, then given a loopback server and a port as the peer
  // updater's starting server.
  _ServiceInfo peer{};
  std::snprintf(peer.server, sizeof peer.server, "127.0.0.5");
  peer.port = 3940;
  CPeerUpdate peers;
  peers.Initialize(&peer);
  // One scratch file per run, removed at exit.
  static const struct Scratch {
    // The process id in the path keeps parallel fuzzing processes apart, and the static object's
    // destructor removes the file at exit.
    std::string path = "/tmp/fuzz_service_peer_" + std::to_string(getpid()) + ".xml";
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  // The raw input goes to the peer reader whether or not it loaded as XML, with the scratch file
  // as its cache path.
  peers.RefreshPeer(text, size, path);
  // After the refresh, the next peer and the server string are taken from whatever peer list was
  // kept.
  peers.GetNextPeerServer();
  (void)peers.GetPeerServerStr();
  return 0;
}
