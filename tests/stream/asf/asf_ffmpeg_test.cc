// Real ASF files made by ffmpeg at test time, read by our parsers and
// judged by ffprobe after rewriting.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "common/test_util.h"
#include "stream/asf/asf_lib.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Source {
  const char* video;
  const char* audio;
};

class AsfFfmpegTest : public ::testing::TestWithParam<Source> {};

Bytes Make(const qeb::test::TempDir& dir, const Source& s) {
  std::string out = dir.file("in.asf");
  std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 5 ") +
                    "-c:v " + s.video + " -c:a " + s.audio + " -f asf " + out;
  EXPECT_EQ(qeb::test::RunCommand(cmd), 0);
  std::string data = qeb::test::ReadFile(out);
  return Bytes(data.begin(), data.end());
}

// "pts_time" of every packet of one stream, in ms.
std::vector<long> PacketTimes(const std::string& file, int stream) {
  std::string out;
  qeb::test::RunCommand("ffprobe -v error -select_streams " + std::to_string(stream) +
                            " -show_entries packet=pts -of csv=p=0 " + file,
                        &out);
  std::vector<long> times;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) times.push_back(std::stol(line));
  }
  return times;
}

}  // namespace

TEST_P(AsfFfmpegTest, ParsesAndRebasesRealFile) {
  qeb::test::TempDir dir;
  Bytes file = Make(dir, GetParam());
  ASSERT_GT(file.size(), 1000u);

  ASFHEADER header;
  ASSERT_EQ(ParseASFHeader(file.data(), file.size(), &header), 0);
  ASSERT_EQ(header.streams.size(), 2u);
  std::set<std::uint32_t> kinds;
  for (const auto& [n, so] : header.streams) kinds.insert(so->kind);
  EXPECT_EQ(kinds, (std::set<std::uint32_t>{STREAM_KIND_AUDIO, STREAM_KIND_VIDEO}));
  EXPECT_EQ(header.codecInfos.size(), 2u);
  ASSERT_GT(header.packetSize, 0u);

  // The data object: 50-byte head, then whole packets.
  const std::size_t dataStart = header.headerSize + 50;
  ASSERT_EQ(get_guid(file.data(), header.headerSize), ASF_GUID_DATA);
  std::uint64_t packets = 0;
  std::memcpy(&packets, file.data() + header.headerSize + 40, 8);
  ASSERT_GT(packets, 10u);
  ASSERT_LE(dataStart + packets * header.packetSize, file.size());

  const std::uint8_t* first = GetIFramePacket(file.data() + dataStart, packets * header.packetSize, header.packetSize);
  ASSERT_EQ(first, file.data() + dataStart);  // ffmpeg starts with a key frame

  // Rebase every packet on the first one and cap the preroll; ffprobe must
  // read the result with every time shifted by the same amount.
  Bytes out = file;
  out.resize(dataStart + packets * header.packetSize);
  ASSERT_EQ(ModifyASFHeaderPreroll(out.data(), out.size(), ModifyPreroll), 0);
  bool started = false;
  std::uint32_t base = 0;
  for (std::uint64_t i = 0; i < packets; ++i) {
    std::uint8_t* p = out.data() + dataStart + i * header.packetSize;
    CASFPacketInfo info;
    // ffmpeg writes the middle pieces of large frames as single payloads
    // without padding; those do not demultiplex (and are never a start).
    int demux = info.DemuxPacket(p, header.packetSize);
    if ((p[3] & 0x01) != 0 || (p[3] & 0x18) != 0) {
      ASSERT_EQ(demux, 0) << i;
    } else {
      ASSERT_EQ(demux, 5) << i;
    }
    std::uint32_t send = 0;
    ASSERT_EQ(ModifyTimeStampAndCheckSignal(p, header.packetSize, &started, &base, &send, 0, SCRIPT_NAME, nullptr, 0,
                                            nullptr),
              0)
        << i;
    started = true;
    if (i == 0) {
      EXPECT_EQ(send, 0u);
    }
  }
  std::string rewritten = dir.file("out.asf");
  qeb::test::WriteFile(rewritten, std::string(out.begin(), out.end()));
  for (int stream = 0; stream < 2; ++stream) {
    std::vector<long> a = PacketTimes(dir.file("in.asf"), stream);
    std::vector<long> b = PacketTimes(rewritten, stream);
    ASSERT_GT(a.size(), 10u);
    ASSERT_EQ(a.size(), b.size());
    // ffmpeg reads times relative to the preroll, which changed: compare
    // the spacing, which must be untouched.
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i] - a[0], b[i] - b[0]) << stream << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, AsfFfmpegTest,
                         ::testing::Values(Source{"wmv2", "wmav2"}, Source{"msmpeg4v3", "wmav2"}));
