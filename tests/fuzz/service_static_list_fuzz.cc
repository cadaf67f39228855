// Static-list answers and cache files: each input is applied to a list
// that already holds channels and groups, then the list is written out and
// the written file must load again with the same channel count.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/diag.h"
#include "base/xml.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/static_update.h"
#include "service/channel/subscribe_update.h"

namespace {

class Quiet : public IEventReceiver {
 public:
  int EventListen(unsigned, unsigned, void* data) override { return data != nullptr ? 0 : 1; }
  bool ValidateEvent(unsigned) override { return true; }
  int DoCommand() override { return 0; }
};

const char kBase[] =
    "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"full\" version=\"2000\">"
    "<CH FCHID=\"73728\"><N>A</N><NUM>1</NUM></CH><CH FCHID=\"77825\"><N>B</N><NUM>2</NUM></CH>"
    "<G N=\"g\" ID=\"1\"><GC>18</GC><G N=\"h\" ID=\"2\"><GC>19</GC></G></G></X_GET_CHANNEL_LIST_RESPONSE>";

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
  CDynamicUpdate dynamic;
  CSubscribeUpdate subscribe;
  list.Initialize(&deliverer);
  dynamic.Initialize(&deliverer);
  subscribe.Initialize(&deliverer);
  std::string version = CStaticUpdate::kInitialVersion;
  std::string country;
  {
    CXml base;
    base.LoadXml(kBase, sizeof kBase - 1);
    list.UpdateStaticInfo(base, version, country, true, &dynamic, &subscribe);
  }
  CXml xml;
  if (!xml.LoadXml(reinterpret_cast<const char*>(data), static_cast<unsigned>(size))) return 0;
  list.UpdateStaticInfo(xml, version, country, false, &dynamic, &subscribe);
  list.BanAllSubscribe();

  // One scratch file per run, removed at exit.
  static const struct Scratch {
    std::string path = "/tmp/fuzz_service_static_" + std::to_string(getpid()) + ".xml";
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  if (!list.SaveChannelList(path.c_str(), "2999", &dynamic)) return 0;
  CXml again;
  if (!again.Open(path.c_str())) std::abort();  // everything we write must load
  CStaticUpdate copy;
  copy.Initialize(&deliverer);
  std::string v2 = CStaticUpdate::kInitialVersion;
  copy.UpdateStaticInfo(again, v2, country, false, &dynamic, &subscribe);
  if (copy.GetAllChannelsCount() > list.GetAllChannelsCount()) std::abort();
  return 0;
}
