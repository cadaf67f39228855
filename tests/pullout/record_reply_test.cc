// The two byte layouts the helper shares with its commander: the command
// record's data part (read) and the 255-byte reply (written and sent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pullout/pullout_record.h"
#include "pullout/reply.h"

namespace qeb::pullout {
namespace {

// Data parts written out by hand: 256 text bytes, then x, y, w, h as
// little-endian 32-bit integers.
std::string Data(const std::string& text, const std::string& tail) {
  // Pads or cuts the text to exactly 256 bytes, so the tail always begins at offset 256 as in the
  // record's data part; the NUL padding is what ends a short text.
  std::string d = text;
  d.resize(256, '\0');
  return d + tail;
}

// Each four-byte group is one little-endian int: e8 03 00 00 is 0x03E8 = 1000 and ff ff ff ff is
// -1, so the decoder must read the fields as signed.
const std::string kInts =
    std::string("\xe8\x03\x00\x00", 4) +  // x 1000
    std::string("\xff\xff\xff\xff", 4) +  // y -1
    std::string("\x40\x01\x00\x00", 4) +  // w 320
    std::string("\xf7\x01\x00\x00", 4);   // h 503

TEST(PullOutRecord, DecodesTheDataPart) {
  // The byte tables above are little-endian, so on another byte order the expected numbers would
  // not match what the decoder reads.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "tables are little-endian";
  struct Case {
    const char* name;
    std::string data;
    std::string url;
    int x, y, w, h;
  };
  // With no NUL in all 256 text bytes the url must be exactly these 256 characters, taken up to
  // the buffer's end and not on into x.
  const std::string noNul(256, 'u');
  // In "a number cut short" the data is 262 bytes: x is whole at offsets 256 to 259, but y has
  // only 2 of its 4 bytes, so y, w and h all read as 0.
  const std::vector<Case> cases = {
      {"full record", Data("http://127.0.0.1/a.html", kInts), "http://127.0.0.1/a.html", 1000, -1, 320, 503},
      {"text ends at its first NUL", Data(std::string("qeb\0junk", 8), kInts), "qeb", 1000, -1, 320, 503},
      {"256 characters without NUL stop at the buffer's end", noNul + kInts, noNul, 1000, -1, 320, 503},
      {"longer message: the rest is not read", Data("x", kInts) + "TRAILING", "x", 1000, -1, 320, 503},
      {"text only: the numbers are zero", "abc", "abc", 0, 0, 0, 0},
      {"a number cut short counts as zero", Data("", kInts.substr(0, 6)), "", 1000, 0, 0, 0},
      {"empty message", "", "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed with the data, so the decoder must bound every read by it; "abc" alone
    // gives 3 bytes and no numbers at all.
    const PullOutRecord r = DecodeRecord(PULLOUT_CMD_GEOMETRY, c.data.data(), c.data.size());
    EXPECT_EQ(r.mtype, PULLOUT_CMD_GEOMETRY);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.w, c.w);
    EXPECT_EQ(r.h, c.h);
  }
}

TEST(PullOutRecord, QueueLayoutMatchesTheCDeclaration) {
  // What a commander compiled from the same declaration puts in the queue.
  msgtype m{};
  m.mtype = PULLOUT_CMD_URL;
  std::snprintf(m.buffer, sizeof m.buffer, "%s", "qeb://x");
  m.x = 7;
  m.y = -8;
  m.w = 9;
  m.h = 10;
  // Decoding buffer with kRecordDataSize reads x, y, w and h from the struct memory that follows
  // buffer, so the test passes only when the hand-written layout and msgtype agree.
  const PullOutRecord r = DecodeRecord(m.mtype, m.buffer, kRecordDataSize);
  EXPECT_EQ(r.url, "qeb://x");
  EXPECT_EQ((std::vector<int>{r.x, r.y, r.w, r.h}), (std::vector<int>{7, -8, 9, 10}));
}

TEST(PullOutReply, FramesTextIn255BytesEndingInNul) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  // Capacity is 254 text bytes because the last byte is always NUL: 254 fits whole, 255 and 300
  // are cut to 254, and 0 gives a frame of NULs only.
  for (const Case c : {Case{0, 0}, Case{8, 8}, Case{254, 254}, Case{255, 254}, Case{300, 254}}) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'q');
    const auto frame = FrameReply(text);
    ASSERT_EQ(frame.size(), 255u);
    EXPECT_EQ(std::string(frame.data(), c.kept), text.substr(0, c.kept));
    // ASSERT stops at the first byte that is not NUL and reports its index.
    for (std::size_t i = c.kept; i < frame.size(); ++i) ASSERT_EQ(frame[i], '\0') << i;
  }
}

// A commander's reply port on loopback; collects what one connection sends.
class ReplyPort {
 public:
  // Leaving sin_port zero lets the kernel choose a free port; getsockname afterward reads the
  // chosen number back into port_.
  ReplyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ReplyPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Everything one connection sent, and its source port.
  std::string Take(std::uint16_t* sourcePort = nullptr) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A connection made before Take waits in the listen backlog, so a test can send first and
    // accept afterward on the same thread.
    int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (sourcePort) *sourcePort = ntohs(peer.sin_port);
    // recv returns 0 once the sender closes, so out holds the whole reply only after the helper
    // has closed its end.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    ::close(c);
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A draw that makes the source port `port`.
unsigned DrawFor(std::uint16_t port) { return (port + 65536u - 9902u) % 65536u; }

// Binds to port 0 to learn a port the kernel considers free, then closes the socket so the helper
// can bind that port itself.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(PullOutReply, SendsAll255BytesFromTheDrawnPort) {
  ReplyPort commander;
  const std::uint16_t source = FreePort();
  std::string printed;
  ReplyOptions o;
  o.port = commander.port();
  // DrawFor gives the draw whose sum with 9902, mod 65536, is the wanted port: for port 10000 the
  // draw is 98.
  o.draw = [&] { return DrawFor(source); };
  o.print = [&](const std::string& s) { printed += s; };
  ASSERT_EQ(SocketSendMsg("qeb://channel/12", o), 0);
  std::uint16_t seen = 0;
  const std::string got = commander.Take(&seen);
  // 16 text bytes plus 239 NULs make the 255-byte frame.
  EXPECT_EQ(got, std::string("qeb://channel/12") + std::string(255 - 16, '\0'));
  EXPECT_EQ(seen, source);
  EXPECT_EQ(printed, "");
}

TEST(PullOutReply, TakenSourcePortFallsBackToAnEphemeralOne) {
  ReplyPort commander;
  // The drawn port is in use (here: the commander's own listening port).
  std::string printed;
  ReplyOptions o;
  o.port = commander.port();
  // The drawn source port is the commander's listening port, already bound, so the helper's bind
  // fails and it must fall back.
  o.draw = [&] { return DrawFor(commander.port()); };
  o.print = [&](const std::string& s) { printed += s; };
  ASSERT_EQ(SocketSendMsg("SendMail", o), 0);
  std::uint16_t seen = 0;
  EXPECT_EQ(commander.Take(&seen), std::string("SendMail") + std::string(255 - 8, '\0'));
  // Only the fallback is checked: the kernel picks the ephemeral port, so its number is not known
  // beforehand.
  EXPECT_NE(seen, commander.port());
  EXPECT_EQ(printed, "bind to port " + std::to_string(commander.port()) + " failure!\n");
}

TEST(PullOutReply, LargestDrawStillGivesAPort) {
  // rand() may return RAND_MAX; adding 9902 must not overflow.
  ReplyPort commander;
  ReplyOptions o;
  o.port = commander.port();
  // Where RAND_MAX equals INT_MAX, adding 9902 in int arithmetic would pass INT_MAX; the helper
  // must still produce a usable port.
  o.draw = [] { return static_cast<unsigned>(RAND_MAX); };
  o.print = [](const std::string&) {};
  // Sending runs on its own thread while this one accepts; the source port is not checked, only
  // that a full frame arrives.
  std::thread t([&] { EXPECT_EQ(SocketSendMsg("x", o), 0); });
  EXPECT_EQ(commander.Take().size(), 255u);
  t.join();
}

TEST(PullOutReply, NoCommanderIsReportedAsFailure) {
  std::string printed;
  ReplyOptions o;
  // The probe socket is already closed, so the connect is refused and SocketSendMsg returns -1
  // after printing its message.
  o.port = FreePort();  // nobody listens there
  o.print = [&](const std::string& s) { printed += s; };
  EXPECT_EQ(SocketSendMsg("qeb://x", o), -1);
  EXPECT_EQ(printed, "can't connect to localhost!\n");
}

}  // namespace
}  // namespace qeb::pullout
