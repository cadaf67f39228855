#include "stream/playport/asf_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/test_util.h"
#include "stream/asf/asf_lib.h"
#include "stream/asf/asf_test_builders.h"

using namespace asftest;

namespace {

std::unique_ptr<CDataQueueNode> Node(const Bytes& b) {
  auto n = std::make_unique<CDataQueueNode>();
  n->data = std::make_unique<std::uint8_t[]>(b.size());
  std::memcpy(n->data.get(), b.data(), b.size());
  n->length = static_cast<std::uint32_t>(b.size());
  return n;
}

// Feeds nodes and collects everything the parser hands out.
struct Collector {
  CASFParser parser;
  Bytes header;
  std::vector<Bytes> packets;
  int signals = 0;
  std::u16string lastParam;

  int Add(const Bytes& b) {
    auto n = Node(b);
    int r = parser.AddData(n);
    Drain();
    return r;
  }
  void Drain() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      bool isHeader = false;
      int signal = 0;
      std::uint8_t param[512];
      std::uint32_t n = parser.GetSendData(&data, &isHeader, SCRIPT_NAME, param, sizeof param, &signal);
      if (n == 0) return;
      if (isHeader) {
        header.assign(data, data + n);
      } else {
        packets.emplace_back(data, data + n);
      }
      if (signal != 0) {
        ++signals;
        lastParam = std::u16string(reinterpret_cast<const char16_t*>(param));
      }
    }
  }
};

const std::uint32_t kSize = 200;

std::uint64_t Preroll(const Bytes& h) {
  auto g = Guid(kFilePropsGuid);
  auto it = std::search(h.begin(), h.end(), g.begin(), g.end());
  std::size_t at = static_cast<std::size_t>(it - h.begin()) + 80;
  return Le32At(h, at) | (static_cast<std::uint64_t>(Le32At(h, at + 4)) << 32);
}

}  // namespace

TEST(AsfParser, StartsAtFirstKeyFramePacketWithSendTimeZero) {
  Bytes head = StandardHeader(kSize, 3000) + DataHead(0);
  std::vector<Bytes> source;
  for (int i = 0; i < 9; ++i) source.push_back(SimplePacket(kSize, 10000 + 100 * i, i == 4, i + 1));

  Collector c;
  // Header node also carries the first two packets; the rest come in
  // blocks that cut packets in odd places.
  ASSERT_EQ(c.Add(head + source[0] + source[1]), 0);
  Bytes rest;
  for (int i = 2; i < 9; ++i) rest = rest + source[i];
  for (std::size_t pos = 0; pos < rest.size(); pos += 333) {
    Bytes block(rest.begin() + pos, rest.begin() + std::min(rest.size(), pos + 333));
    ASSERT_EQ(c.Add(block), 0);
  }
  // The header goes out whole with the preroll capped.
  ASSERT_EQ(c.header.size(), head.size());
  EXPECT_EQ(Preroll(c.header), 1000u);
  Bytes expectHead = head;
  ModifyASFHeaderPreroll(expectHead.data(), expectHead.size(), ModifyPreroll);
  EXPECT_EQ(c.header, expectHead);

  // Packets 5..9, send times relative to packet 5.
  ASSERT_EQ(c.packets.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    Bytes p = c.packets[i];
    EXPECT_EQ(Le32At(p, 7), 100 * i) << i;  // send time
    EXPECT_EQ(p[c.packets[i].size() - 1], 0);
    // Apart from the two rebased times the packet is the source packet.
    Bytes s = source[4 + i];
    for (std::size_t k = 0; k < s.size(); ++k) {
      if ((k >= 7 && k < 11) || (k >= 25 && k < 29)) continue;
      ASSERT_EQ(p[k], s[k]) << i << " " << k;
    }
    EXPECT_EQ(Le32At(p, 25), 100 * i + 100) << i;  // presentation time
  }
  EXPECT_EQ(c.parser.TimeBase(), 10400u);
}

TEST(AsfParser, PrerollBelowCapUnchangedAndCommandStreamFound) {
  Bytes head = StandardHeader(kSize, 500, true) + DataHead(0);
  Collector c;
  ASSERT_EQ(c.Add(head), 0);
  EXPECT_EQ(Preroll(c.header), 500u);
  EXPECT_EQ(c.parser.CommandStream(), 3u);

  Packet p;
  p.size = kSize;
  Payload video;
  video.stream = 2;
  video.key = true;
  video.replicated = Replicated(10, 0);
  video.data = Bytes(10, 1);
  Payload cmd;
  cmd.stream = 3;
  cmd.replicated = Replicated(22, 0);
  for (char16_t ch : std::u16string(u"QEBAD_1-300")) Put(cmd.data, ch, 2);
  p.payloads = {video, cmd};
  ASSERT_EQ(c.Add(BuildPacket(p)), 0);
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(c.signals, 1);
  EXPECT_EQ(c.lastParam, u"1-300");

  // Without a command stream nothing is inspected.
  Collector plain;
  ASSERT_EQ(plain.Add(StandardHeader(kSize, 500) + DataHead(0)), 0);
  EXPECT_EQ(plain.parser.CommandStream(), 0u);
  ASSERT_EQ(plain.Add(BuildPacket(p)), 0);
  EXPECT_EQ(plain.signals, 0);
}

TEST(AsfParser, ResynchronisesAfterDamagedBytes) {
  Collector c;
  ASSERT_EQ(c.Add(StandardHeader(kSize, 0) + DataHead(0)), 0);
  Bytes a = SimplePacket(kSize, 500, true, 1);
  Bytes b = SimplePacket(kSize, 540, false, 2);
  Bytes d = SimplePacket(kSize, 580, false, 3);
  ASSERT_EQ(c.Add(a), 0);
  ASSERT_EQ(c.packets.size(), 1u);
  // 37 stray bytes, then whole packets again: the stray bytes and what
  // cannot be aligned are dropped, the following packets go out.
  ASSERT_EQ(c.Add(Bytes(37, 0x44) + b + d), 0);
  ASSERT_GE(c.packets.size(), 2u);
  Bytes last = c.packets.back();
  EXPECT_EQ(Le32At(last, 7), 80u);
  EXPECT_EQ(last[31], 0x33);  // payload bytes of packet 3
}

TEST(AsfParser, RefusedPacketDoesNotCorruptTheNextOne) {
  Collector c;
  ASSERT_EQ(c.Add(StandardHeader(kSize, 0) + DataHead(0)), 0);
  // A non-key packet whose padding ends in what looks like a packet start
  // and head (no length fields, so its send time would sit on the first
  // four bytes of the next packet), then a key-frame packet.
  Bytes a = SimplePacket(kSize, 500, false, 1);
  const std::uint8_t fake[] = {0x82, 0x00, 0x00, 0x00, 0x5d};
  std::memcpy(a.data() + kSize - sizeof fake, fake, sizeof fake);
  Bytes b = SimplePacket(kSize, 540, true, 2);
  ASSERT_EQ(c.Add(a + b), 0);
  // The key-frame packet goes out intact apart from its rebased times.
  ASSERT_EQ(c.packets.size(), 1u);
  Bytes p = c.packets[0];
  EXPECT_EQ(Le32At(p, 7), 0u);
  EXPECT_EQ(Le32At(p, 25), 100u);
  for (std::size_t k = 0; k < b.size(); ++k) {
    if ((k >= 7 && k < 11) || (k >= 25 && k < 29)) continue;
    ASSERT_EQ(p[k], b[k]) << k;
  }
}

TEST(AsfParser, AddDataResults) {
  {
    CASFParser p;
    auto n = Node(Bytes(100, 0));
    EXPECT_EQ(p.AddData(n), ASF_PARSER_BAD_HEADER);
  }
  {
    CASFParser p;
    auto n = Node(StandardHeader(0, 0) + DataHead(0));
    EXPECT_EQ(p.AddData(n), ASF_PARSER_BAD_SIZE);
  }
  {
    CASFParser p;
    auto n = Node(StandardHeader(kSize, 0) + Bytes(49, 0));
    EXPECT_EQ(p.AddData(n), ASF_PARSER_SHORT_HEADER);
  }
  {
    CASFParser p;
    auto n = Node(StandardHeader(kSize, 0) + DataHead(0));
    ASSERT_EQ(p.AddData(n), ASF_PARSER_OK);
    auto again = Node(Bytes(10, 0));
    EXPECT_EQ(p.AddData(again), ASF_PARSER_PENDING);  // data pending: the caller keeps the node
    EXPECT_NE(again, nullptr);
  }
}

// A hostile header may announce packets too small for a data packet's
// fixed fields; such a header is refused, and from the smallest size up
// every block is consumed: GetSendData always returns.
TEST(AsfParser, TinyPacketSizesAreRefusedOrServedNeverHang) {
  struct Case {
    std::uint32_t packetSize;
    int addResult;
  };
  const Case cases[] = {
      {1, ASF_PARSER_BAD_SIZE}, {2, ASF_PARSER_BAD_SIZE}, {3, ASF_PARSER_BAD_SIZE},
      {ASF_MIN_DATA_PACKET_SIZE - 1, ASF_PARSER_BAD_SIZE},
      {ASF_MIN_DATA_PACKET_SIZE, ASF_PARSER_OK}, {ASF_MIN_DATA_PACKET_SIZE + 1, ASF_PARSER_OK},
  };
  // Data that matches no packet, data made of packet-start patterns only,
  // and zeros: the resynchronisation has to drop all of it.
  Bytes starts;
  for (int i = 0; i < 100; ++i) starts = starts + Bytes{0x82, 0x00, 0x00};
  const Bytes blocks[] = {Bytes(500, 0x44), starts, Bytes(333, 0x00)};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.packetSize);
    Collector c;
    ASSERT_EQ(c.Add(StandardHeader(k.packetSize, 0) + DataHead(0) + Bytes{0x82, 0x00}), k.addResult);
    if (k.addResult != ASF_PARSER_OK) {
      EXPECT_TRUE(c.header.empty());  // nothing is handed out
      continue;
    }
    EXPECT_FALSE(c.header.empty());
    for (const Bytes& b : blocks) {
      ASSERT_EQ(c.Add(b), ASF_PARSER_OK);  // Add drains: it returned
    }
    for (const Bytes& p : c.packets) EXPECT_EQ(p.size(), k.packetSize);
  }
}

TEST(AsfParser, RealFileFromFfmpeg) {
  qeb::test::TempDir dir;
  ASSERT_EQ(qeb::test::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 3 "
                                  "-c:v msmpeg4v3 -c:a wmav2 -f asf " + dir.file("in.asf")),
            0);
  std::string file = qeb::test::ReadFile(dir.file("in.asf"));
  Bytes all(file.begin(), file.end());
  ASFHEADER header;
  ASSERT_EQ(ParseASFHeader(all.data(), all.size(), &header), 0);
  std::size_t dataStart = header.headerSize + 50;
  std::uint64_t packets = 0;
  std::memcpy(&packets, all.data() + header.headerSize + 40, 8);
  Collector c;
  std::size_t end = dataStart + packets * header.packetSize;
  ASSERT_EQ(c.Add(Bytes(all.begin(), all.begin() + dataStart)), 0);
  for (std::size_t pos = dataStart; pos < end; pos += 5000) {
    ASSERT_EQ(c.Add(Bytes(all.begin() + pos, all.begin() + std::min(end, pos + 5000))), 0);
  }
  EXPECT_EQ(c.packets.size(), packets);
  Bytes out = c.header;
  for (const auto& p : c.packets) out = out + p;
  qeb::test::WriteFile(dir.file("out.asf"), std::string(out.begin(), out.end()));
  std::string probe;
  ASSERT_EQ(qeb::test::RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + dir.file("out.asf"),
                                  &probe),
            0);
  EXPECT_NE(probe.find("msmpeg4v3"), std::string::npos);
  EXPECT_NE(probe.find("wmav2"), std::string::npos);
}
