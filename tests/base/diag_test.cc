/*
 * Checks the diagnostic output of Out and Err: SetSink installs a callback that gets each text
 * with its stream, and a Capture collects everything printed while it lives, then gives output
 * back to the earlier sink.
 */
#include "base/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Diag, CaptureCollectsBothStreamsInOrderAndRestores) {
  std::vector<std::pair<qeb::diag::Stream, std::string>> outer;
  qeb::diag::SetSink([&](qeb::diag::Stream s, std::string_view t) { outer.emplace_back(s, t); });
  {
    qeb::diag::Capture cap;
    qeb::diag::Out("%s - %d\n", "Func", 7);
    qeb::diag::Err("bad %s", "thing");
    EXPECT_EQ(cap.Text(), "Func - 7\nbad thing");
  }
  // Printed after the capture ended, so only this text should reach the outer sink.
  qeb::diag::Out("after");
  qeb::diag::SetSink({});
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].first, qeb::diag::Stream::kOut);
  EXPECT_EQ(outer[0].second, "after");
}

TEST(Diag, LongMessagesAreNotCut) {
  qeb::diag::Capture cap;
  // 5000 characters, longer than a small fixed format buffer would hold.
  std::string big(5000, 'x');
  qeb::diag::Out("<%s>", big.c_str());
  EXPECT_EQ(cap.Text(), "<" + big + ">");
}

// Passing means only that nothing crashes while a thread keeps writing as 200 captures start and
// end.
TEST(Diag, WritersOnOtherThreadsSurviveTheCaptureEnding) {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) qeb::diag::Out("tick\n");
  });
  for (int i = 0; i < 200; ++i) {
    qeb::diag::Capture cap;
    (void)cap.Text();
  }
  stop = true;
  writer.join();
  qeb::diag::SetSink({});
}

}  // namespace
