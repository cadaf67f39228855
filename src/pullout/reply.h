// Replies to the commander: one TCP connection to 127.0.0.1:9901 per text,
// carrying exactly 255 bytes (the text, then zeros).
//
// Called on the main thread (from the web view's callbacks); a reply blocks
// it only for a loopback connect and one small send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qeb::pullout {

inline constexpr std::size_t kReplySize = 255;
inline constexpr std::uint16_t kCommanderPort = 9901;

// The 255 bytes of one reply. At most 254 characters of the text are kept,
// so the commander always finds a terminating NUL.
std::array<char, kReplySize> FrameReply(std::string_view text);

struct ReplyOptions {
  std::uint16_t port = kCommanderPort;  // the commander's port on 127.0.0.1
  // A draw in [0, RAND_MAX]; the source port is (draw + 9902) mod 65536.
  std::function<unsigned()> draw;
  // Where failures are printed (standard output when empty).
  std::function<void(const std::string&)> print;
};

// Sends `text` to the commander. 0 when it was handed over (a failed send
// is printed and still gives 0, as the commander cannot be told anyway);
// -1 when no connection could be made.
int SocketSendMsg(const std::string& text, const ReplyOptions& options = {});

}  // namespace qeb::pullout
