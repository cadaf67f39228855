// The framed-message reader on arbitrary received bytes: a receive buffer
// is consumed message by message as the TCP socket does, with and without
// the packet key, and every accepted message must obey the length rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream/net/msg_protect.h"

namespace {

const std::uint8_t kKey[32] = {0x5E, 0x11, 0xC0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

void Drain(const std::uint8_t* data, int size, const std::uint8_t* key) {
  using namespace qeb::net;
  int at = 0;
  while (at < size) {
    const int available = size - at;
    // Exactly what the receive path allocates: a copy rounded up to 16.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(RoundUp16(available)));
    DecryptResult r = DecryptEx(data + at, available, out.data(), static_cast<int>(out.size()), key);
    int mode = -1;
    int plain = Decrypt(data + at, available, out.data(), static_cast<int>(out.size()), key, &mode);
    if ((r.status == DecryptStatus::kOk) != (plain > 0)) std::abort();
    if (r.status != DecryptStatus::kOk) return;
    if (plain != r.length || mode != r.mode) std::abort();
    if (r.consumed <= 0 || r.consumed > available) std::abort();
    const int minimum = r.mode == kProtectNone   ? kMinPlainLength
                        : r.mode == kProtectWhole ? kMinWholeLength
                                                  : kMinHeadLength;
    if (r.length < minimum) std::abort();
    if (r.mode != kProtectNone && (key == nullptr || out[3] <= 1)) std::abort();
    if (((out[0] << 8) | out[1]) != r.length) std::abort();
    at += r.consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70000) return 0;
  const int n = static_cast<int>(size);
  Drain(data, n, kKey);
  Drain(data, n, nullptr);

  // Whatever we protect comes back unchanged.
  if (size >= 17 && size <= 2048) {
    using namespace qeb::net;
    const int mode = 1 + (data[0] & 1);
    std::vector<std::uint8_t> msg(data + 1, data + size);
    msg[0] = static_cast<std::uint8_t>(msg.size() >> 8);
    msg[1] = static_cast<std::uint8_t>(msg.size());
    msg[3] = static_cast<std::uint8_t>(msg[3] | 2);
    std::vector<std::uint8_t> wire(msg.size() + 17);
    const int len = static_cast<int>(msg.size());
    int w = Encrypt(msg.data(), len, wire.data(), static_cast<int>(wire.size()), mode, kKey);
    if (w <= 0) std::abort();
    std::vector<std::uint8_t> back(static_cast<std::size_t>(RoundUp16(w)));
    int m = -1;
    if (Decrypt(wire.data(), w, back.data(), static_cast<int>(back.size()), kKey, &m) != len ||
        m != mode || std::memcmp(back.data(), msg.data(), msg.size()) != 0) {
      std::abort();
    }
  }
  return 0;
}
