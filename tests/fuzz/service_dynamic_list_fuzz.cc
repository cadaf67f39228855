// The binary dynamic list, applied twice in a row (the second input half
// against what the first left) over a small static list.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/diag.h"
#include "base/xml.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/static_update.h"

namespace {

// Event receiver that takes every event, accepts every code and does nothing, so the deliverer has
// a listener with no side effects.
class Quiet : public IEventReceiver {
 public:
  int EventListen(unsigned, unsigned, void*) override { return 0; }
  bool ValidateEvent(unsigned) override { return true; }
  int DoCommand() override { return 0; }
};

// A full static list with two channels, loaded first so that the dynamic updates have known
// channels to apply to.
const char kBase[] =
    "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"full\" version=\"2000\">"
    "<CH FCHID=\"73728\"><N>A</N><NUM>1</NUM></CH><CH FCHID=\"77825\"><N>B</N><NUM>2</NUM></CH>"
    "</X_GET_CHANNEL_LIST_RESPONSE>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Quiet quiet;
  CEventDeliverer deliverer;
  deliverer.AddEventListener(&quiet);
  CStaticUpdate list;
  CDynamicUpdate dynamic;
  list.Initialize(&deliverer);
  dynamic.Initialize(&deliverer);
  std::string version = CStaticUpdate::kInitialVersion;
  std::string country;
  CXml base;
  base.LoadXml(kBase, sizeof kBase - 1);
  // Loads the two base channels with the dynamic updater attached and no subscribe updater.
  list.UpdateStaticInfo(base, version, country, false, &dynamic, nullptr);
  // The input is split in two; for example, size 7 gives a 3-byte first half and a 4-byte second
  // half.
  std::size_t half = size / 2;
  bool changed = false;
  // Copies, so that a read past the input is caught.
  std::string a(reinterpret_cast<const char*>(data), half);
  std::string b(reinterpret_cast<const char*>(data) + half, size - half);
  dynamic.UpdateDynamicInfo(a.data(), static_cast<int>(a.size()), changed, &list);
  // The second half is applied against the state the first half left, and `changed` carries over
  // between calls.
  dynamic.UpdateDynamicInfo(b.data(), static_cast<int>(b.size()), changed, &list);
  // The whole input is applied once more, this time with no static list given.
  dynamic.UpdateDynamicInfo(reinterpret_cast<const char*>(data), static_cast<int>(size), changed, nullptr);
  return 0;
}
