// The ad timer over a fake clock (each Tick is one second of the 1-second
// timer, followed by what it queued for the main thread), a fake hub and
// fake ad views.
#include "app/adview/ad_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ad_fakes_util.h"
#include "base/diag.h"

namespace qeb::adview::test {
namespace {

using Cmds = std::vector<std::int32_t>;

// Commands posted by one tick.
Cmds TickPosts(AdRig& r) {
  const std::size_t before = r.posted.size();
  r.Tick();
  return Cmds(r.posted.begin() + static_cast<long>(before), r.posted.end());
}

// Both pages answer every call that waits with 0.
void AnswerAllZero(AdRig& r) {
  while (r.v1.Answer(ScriptResult::Number(0)) || r.v2.Answer(ScriptResult::Number(0))) {
  }
}

// What the user sees after a tick: "video", or the page in the ad box.
std::string Screen(const AdRig& r) {
  if (!r.host.adbox) return r.host.video ? "video" : "none";
  const FakeAdView& v = r.v1.shown ? r.v1 : r.v2;
  return v.loads.empty() ? "blank" : v.loads.back();
}

// Runs of equal screens: {"video", 2}, {"A", 30}, ...
using Runs = std::vector<std::pair<std::string, int>>;
void AddScreen(Runs& runs, const std::string& s) {
  if (!runs.empty() && runs.back().first == s)
    ++runs.back().second;
  else
    runs.push_back({s, 1});
}

TEST(StartAd, FifteenSecondsThenTheChannel) {
  AdRig r;
  r.host.playid = 7;
  r.hub.startDuration = 15;
  r.ad.DoAdDisplay(7);

  ASSERT_EQ(r.hub.startCalls.size(), 1u);
  const StartAdsCall& c = r.hub.startCalls[0];
  EXPECT_EQ(c.channel, 7u);
  EXPECT_EQ(c.groups, "3;5;");
  EXPECT_EQ(c.af, 1);
  EXPECT_EQ(c.language, "");
  EXPECT_TRUE(c.newSession);
  EXPECT_EQ(c.duration, 120);
  // Loading behind the scenes, silent; the countdown already runs.
  EXPECT_EQ(r.v1.loads, std::vector<std::string>{r.hub.startUrl});
  EXPECT_TRUE(r.v2.loads.empty());
  EXPECT_FALSE(r.host.adbox);
  EXPECT_EQ(r.host.playerVolume, 0);
  EXPECT_EQ(r.ad.Adtimerecord(), 15);
  r.ad.webViewProgressFinished(0);

  struct Row {
    int from, to;  // ticks
    bool adbox, video;
    int volume;
    Cmds posted;  // by each of these ticks
  };
  const Row rows[] = {
      {1, 1, true, false, 0, {AD_CMD_FINISH_LOAD}},
      {2, 14, true, false, 0, {}},
      {15, 15, false, true, 40, {AD_CMD_CLOSE_VOLUME}},
      {16, 18, false, true, 40, {}},
  };
  int tick = 0;
  for (const Row& row : rows) {
    for (; tick < row.to;) {
      ++tick;
      // The player launches while the ad shows; its launch leaves the ad
      // on screen because the countdown runs.
      if (tick == 5) {
        r.host.readyforplay = true;
        r.player.open = true;
        r.player.reached = true;  // set by a player that opens
      }
      const Cmds posted = TickPosts(r);
      AnswerAllZero(r);
      EXPECT_EQ(posted, row.posted) << "tick " << tick;
      EXPECT_EQ(r.host.adbox, row.adbox) << "tick " << tick;
      EXPECT_EQ(r.host.video, row.video) << "tick " << tick;
      EXPECT_EQ(r.host.playerVolume, row.volume) << "tick " << tick;
      EXPECT_EQ(r.ad.Adtimerecord(), std::max(0, 15 - tick)) << "tick " << tick;
    }
  }
  EXPECT_TRUE(r.v1.shown);
  EXPECT_FALSE(r.v2.shown);
  EXPECT_EQ(r.ad.OpAd(), 1);
  EXPECT_EQ(r.v1.CallLog(), (std::vector<std::string>{"loadAd()", "playAd(100)", "setVol(40)", "setVol(0)"}));
  EXPECT_TRUE(r.v2.calls.empty());
  // Released, so that the player takes an ad break.
  EXPECT_FALSE(r.player.reached);
}

TEST(StartAd, PlayerLaunchedAfterTheCountdownSwitchesOnTheNextTick) {
  AdRig r;
  r.hub.startDuration = 3;
  r.ad.DoAdDisplay(7);
  r.ad.webViewProgressFinished(0);
  for (int t = 1; t <= 5; ++t) {
    TickPosts(r);
    AnswerAllZero(r);
  }
  // The countdown is over but nothing plays yet: the page stays.
  EXPECT_TRUE(r.host.adbox);
  EXPECT_FALSE(r.host.video);
  r.host.readyforplay = true;
  EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_CLOSE_VOLUME});
  EXPECT_TRUE(r.host.video);
  EXPECT_FALSE(r.host.adbox);
  EXPECT_EQ(r.host.playerVolume, 40);
  EXPECT_EQ(TickPosts(r), Cmds{});
}

TEST(StartAd, ZeroSecondsNeverComesToTheFront) {
  AdRig r;
  r.hub.startDuration = 0;
  r.ad.DoAdDisplay(7);
  EXPECT_EQ(r.v1.loads.size(), 1u);
  r.ad.webViewProgressFinished(0);
  for (int t = 1; t <= 3; ++t) {
    EXPECT_EQ(TickPosts(r), Cmds{}) << t;
    EXPECT_FALSE(r.host.adbox);
  }
  r.host.readyforplay = true;
  r.player.open = true;
  r.player.reached = true;
  EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_CLOSE_VOLUME});
  EXPECT_TRUE(r.host.video);
  EXPECT_FALSE(r.host.adbox);
  EXPECT_EQ(r.host.playerVolume, 40);
  EXPECT_FALSE(r.player.reached);
  EXPECT_EQ(TickPosts(r), Cmds{});
  // The page was never asked to play.
  for (const auto* v : {&r.v1, &r.v2})
    for (const auto& call : v->CallLog()) EXPECT_EQ(call, "setVol(0)");
}

// A channel playing; the stream announces a break of 60 s and the ad
// server has pages of 30 s.
struct BreakRig : AdRig {
  BreakRig() {
    host.playid = 7;
    host.readyforplay = true;
    host.video = true;
    player.open = true;
    hub.interAnswers.push_back({0, {Item("A", 30)}});
    hub.interAnswers.push_back({0, {Item("B", 30)}});
  }
  // Ticks until `last`, the second page finishing its load after tick
  // `bLoaded`; the video reaches the break during tick 2.
  Runs Run(int last, int bLoaded) {
    Runs runs;
    player.duration = 60;
    for (int t = 1; t <= last; ++t) {
      if (t == 2) player.reached = true;
      Tick();
      if (t == 1) ad.webViewProgressFinished(0);
      if (t == bLoaded) ad.webViewProgressFinished(1);
      AnswerAllZero(*this);
      AddScreen(runs, Screen(*this));
    }
    return runs;
  }
};

TEST(InStream, SixtySecondBreakWithThirtySecondPages) {
  BreakRig r;
  const Runs runs = r.Run(65, 3);
  EXPECT_EQ(runs, (Runs{{"video", 1}, {"A", 30}, {"B", 30}, {"video", 4}}));
  ASSERT_EQ(r.hub.interCalls.size(), 2u);
  EXPECT_EQ(r.hub.interCalls[0].channel, 7);
  EXPECT_EQ(r.hub.interCalls[0].duration, 60);
  EXPECT_TRUE(r.hub.interCalls[0].newSession);
  EXPECT_EQ(r.hub.interCalls[1].duration, 30);
  EXPECT_FALSE(r.hub.interCalls[1].newSession);
  EXPECT_EQ(r.v1.loads, std::vector<std::string>{"A"});
  EXPECT_EQ(r.v2.loads, std::vector<std::string>{"B"});
  // Each page played with the slider's volume and was muted as it left.
  const std::vector<std::string> played{"loadAd()", "playAd(100)", "setVol(40)", "setVol(0)"};
  EXPECT_EQ(r.v1.CallLog(), played);
  EXPECT_EQ(r.v2.CallLog(), played);
  EXPECT_EQ(r.host.playerVolume, 40);
  // The break is over: the player may announce the next one, and it is
  // taken.
  EXPECT_EQ(r.player.duration, 0);
  EXPECT_FALSE(r.player.reached);
  EXPECT_FALSE(r.ad.DoProLoadAd());
  r.player.duration = 30;
  EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_LOAD_INSTREAM});
}

TEST(InStream, SecondPageLateLetsTheVideoRunUntilItHasLoaded) {
  BreakRig r;
  const Runs runs = r.Run(72, 39);
  EXPECT_EQ(runs, (Runs{{"video", 1}, {"A", 30}, {"video", 8}, {"B", 30}, {"video", 3}}));
}

TEST(InStream, BreakWithoutAdEndsAndTheNextOneIsTaken) {
  const struct {
    const char* name;
    int result;
    std::vector<_INTERADITEM> items;
  } cases[] = {
      {"request failed", -2, {}},
      {"empty answer", 0, {}},
      {"entry without duration", 0, {Item("Z", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdRig r;
    r.host.readyforplay = r.host.video = r.player.open = true;
    r.hub.interAnswers.push_back({c.result, c.items});
    r.player.duration = 45;
    EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_LOAD_INSTREAM});
    EXPECT_TRUE(r.v1.loads.empty());
    EXPECT_EQ(r.player.duration, 0);
    EXPECT_FALSE(r.player.reached);
    EXPECT_TRUE(r.host.video);
    // The player announces another break (and reaches it at once): it is
    // prepared like the first, not ignored.
    r.hub.interAnswers.push_back({0, {Item("N", 20)}});
    r.player.duration = 20;
    r.player.reached = true;
    EXPECT_EQ(TickPosts(r), (Cmds{AD_CMD_LOAD_INSTREAM, AD_CMD_DISPLAY_INSTREAM}));
    EXPECT_EQ(r.v1.loads, std::vector<std::string>{"N"});
  }
}

// What is loading, queued or waiting for a page's answer when Stop comes
// between two ticks.
TEST(Stop, BetweenTicksLeavesNothingBehind) {
  const struct {
    const char* name;
    std::function<void(AdRig&)> setup;
  } cases[] = {
      {"start ad loading", [](AdRig& r) { r.ad.DoAdDisplay(7); }},
      {"loadAd waiting for its answer",
       [](AdRig& r) {
         r.ad.DoAdDisplay(7);
         r.ad.webViewProgressFinished(0);
         r.Tick();
       }},
      {"playAd waiting for its answer",
       [](AdRig& r) {
         r.ad.DoAdDisplay(7);
         r.ad.webViewProgressFinished(0);
         r.Tick();
         r.AnswerShown(ScriptResult::Number(0));
       }},
      {"finish-load step queued",
       [](AdRig& r) {
         r.ad.DoAdDisplay(7);
         r.ad.webViewProgressFinished(0);
         r.Tick();
         r.AnswerShown(ScriptResult::Undefined());
         r.ad.ADTimerEvent();  // posts the step again; not run yet
       }},
      {"in-stream load queued",
       [](AdRig& r) {
         r.host.video = r.player.open = true;
         r.player.duration = 30;
         r.hub.interAnswers.push_back({0, {Item("A", 30)}});
         r.ad.ADTimerEvent();
       }},
      {"break page on screen, next page loading, display queued",
       [](AdRig& r) {
         r.host.video = r.player.open = true;
         r.player.duration = 60;
         r.hub.interAnswers.push_back({0, {Item("A", 30)}});
         r.hub.interAnswers.push_back({0, {Item("B", 30)}});
         r.Tick();
         r.ad.webViewProgressFinished(0);
         r.player.reached = true;
         r.Tick();
         r.player.reached = true;
         r.player.duration = 30;
         r.ad.ADTimerEvent();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdRig r;
    r.hub.startDuration = 15;
    r.host.readyforplay = true;
    c.setup(r);
    const std::size_t loads1 = r.v1.loads.size(), loads2 = r.v2.loads.size();
    const std::size_t calls1 = r.v1.calls.size(), calls2 = r.v2.calls.size();
    const std::size_t hubCalls = r.hub.startCalls.size() + r.hub.interCalls.size();

    r.Stop();
    EXPECT_FALSE(r.v1.loading);
    EXPECT_FALSE(r.v2.loading);
    EXPECT_FALSE(r.host.adbox);
    EXPECT_EQ(r.ad.Adtimerecord(), 0);

    // What was queued runs, late answers and load ends arrive, a second
    // passes.
    r.Drain();
    AnswerAllZero(r);
    r.ad.webViewProgressFinished(0);
    r.ad.webViewProgressFinished(1);
    EXPECT_FALSE(r.ad.ReadyLoadAD());
    EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_CLOSE_VOLUME});
    AnswerAllZero(r);
    EXPECT_TRUE(r.host.video);  // the black video area again
    EXPECT_FALSE(r.host.adbox);
    EXPECT_EQ(TickPosts(r), Cmds{});

    EXPECT_EQ(r.v1.loads.size(), loads1);
    EXPECT_EQ(r.v2.loads.size(), loads2);
    EXPECT_EQ(r.hub.startCalls.size() + r.hub.interCalls.size(), hubCalls);
    EXPECT_FALSE(r.ad.PlayAD());
    // Only muting reached the pages after the stop.
    for (auto [v, before] : {std::pair{&r.v1, calls1}, std::pair{&r.v2, calls2}})
      for (std::size_t i = before; i < v->calls.size(); ++i) EXPECT_EQ(v->CallLog()[i], "setVol(0)");
  }
}

TEST(PageCalls, SuccessIsZeroAndNotUndefined) {
  using R = ScriptResult;
  const struct {
    const char* name;
    R loadAd;
    std::optional<R> playAd;  // none: playAd must not be called
    bool played;
    bool exceptionNoted;
  } cases[] = {
      {"both 0", R::Number(0), R::Number(0), true, false},
      {"loadAd undefined", R::Undefined(), std::nullopt, false, false},
      {"loadAd 1", R::Number(1), std::nullopt, false, false},
      {"loadAd -1", R::Number(-1), std::nullopt, false, false},
      {"loadAd a text", R::NonNumber(), std::nullopt, false, false},
      {"loadAd throws, playAd 0", R::Exception(), R::Number(0), true, true},
      {"loadAd throws, playAd undefined", R::Exception(), R::Undefined(), false, true},
      {"playAd undefined", R::Number(0), R::Undefined(), false, false},
      {"playAd 2", R::Number(0), R::Number(2), false, false},
      {"playAd throws", R::Number(0), R::Exception(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diag::Capture capture;
    AdRig r;
    r.hub.startDuration = 10;
    r.ad.DoAdDisplay(7);
    r.ad.webViewProgressFinished(0);
    EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_FINISH_LOAD});
    ASSERT_TRUE(r.AnswerShown(c.loadAd));
    std::vector<std::string> expected{"loadAd()"};
    if (c.playAd) {
      expected.push_back("playAd(100)");
      ASSERT_TRUE(r.AnswerShown(*c.playAd));
    }
    if (c.played) expected.push_back("setVol(40)");
    EXPECT_EQ(r.v1.CallLog(), expected);
    EXPECT_EQ(r.ad.PlayAD(), c.played);
    EXPECT_EQ(capture.Text().find("call loadAD exception !!!!") != std::string::npos, c.exceptionNoted);
    // A page that did not agree is asked again a second later; one that
    // did is left alone.
    EXPECT_EQ(TickPosts(r), c.played ? Cmds{} : Cmds{AD_CMD_FINISH_LOAD});
    EXPECT_TRUE(r.host.adbox);
  }
}

TEST(PageCalls, FinishLoadIsNotPostedAgainWhileItRuns) {
  AdRig r;
  r.hub.startDuration = 20;
  r.ad.DoAdDisplay(7);
  r.ad.webViewProgressFinished(0);
  EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_FINISH_LOAD});
  EXPECT_TRUE(r.ad.FinishLoadInFlight());
  EXPECT_EQ(TickPosts(r), Cmds{});
  EXPECT_EQ(TickPosts(r), Cmds{});
  r.AnswerShown(ScriptResult::Number(0));  // loadAd
  EXPECT_EQ(TickPosts(r), Cmds{});          // playAd still out
  r.AnswerShown(ScriptResult::Undefined());
  EXPECT_FALSE(r.ad.FinishLoadInFlight());
  EXPECT_EQ(TickPosts(r), Cmds{AD_CMD_FINISH_LOAD});
  EXPECT_EQ(r.v1.CallLog(), (std::vector<std::string>{"loadAd()", "playAd(100)", "loadAd()"}));
}

TEST(PageCalls, AnswerOfTheLastPageDoesNotCountForTheNext) {
  // A break page's playAd answers only after the next page came to the
  // front: the new page must still be asked to play.
  BreakRig r;
  r.player.duration = 60;
  r.Tick();
  r.ad.webViewProgressFinished(0);
  r.player.reached = true;
  r.Tick();  // A on screen, B loading
  r.ad.webViewProgressFinished(1);
  r.Tick();  // FINISH_LOAD for A
  r.v1.Answer(ScriptResult::Number(0));  // loadAd; playAd now waits
  for (int t = 0; t < 40 && Screen(r) == "A"; ++t) r.Tick();
  ASSERT_EQ(Screen(r), "B");
  r.v1.Answer(ScriptResult::Number(0));  // A's late playAd
  EXPECT_FALSE(r.ad.PlayAD());
  EXPECT_EQ(r.v2.CallLog().size(), 0u);
  r.Tick();
  EXPECT_EQ(r.v2.CallLog(), std::vector<std::string>{"loadAd()"});
}

TEST(PageCalls, AnswerAfterTheViewWentAwayDoesNothing) {
  FakeAdView v1, v2;
  FakeHost host;
  FakePlayer player;
  FakeHub hub;
  hub.startDuration = 10;
  std::mutex lock;
  std::deque<std::int32_t> queue;
  auto ad = std::make_unique<AdDisplay>(v1, v2, host, player, hub, lock, [&](std::int32_t c) { queue.push_back(c); });
  ad->Initialize();
  ad->DoAdDisplay(7);
  ad->webViewProgressFinished(0);
  ad->ADTimerEvent();
  ASSERT_EQ(queue, std::deque<std::int32_t>{AD_CMD_FINISH_LOAD});
  ad->Dispatch(queue.front());
  ad.reset();
  // The web view outlives the ad state by a little; its answer finds
  // nobody (the sanitizer checks that nothing freed is touched).
  EXPECT_TRUE(v1.Answer(ScriptResult::Number(0)));
  EXPECT_EQ(v1.CallLog(), std::vector<std::string>{"loadAd()"});
}

// Shaped like the player's state record: the fields its threads write.
struct PlayerState {
  std::atomic<std::int32_t> ad_duration{0};
  std::atomic<std::uint8_t> ad_reached{0};
};

TEST(PlayerFields, FollowTheViewsPlayerPointer) {
  PlayerState* av_Play = nullptr;
  PlayerAdFieldsOf<PlayerState> fields(av_Play);
  EXPECT_FALSE(fields.IsOpen());
  PlayerState state;
  state.ad_duration = 30;
  state.ad_reached = 1;
  av_Play = &state;  // a player opened after the fields were made
  ASSERT_TRUE(fields.IsOpen());
  EXPECT_EQ(fields.AdDuration(), 30);
  EXPECT_TRUE(fields.AdReached());
  fields.SetAdDuration(0);
  fields.SetAdReached(false);
  EXPECT_EQ(state.ad_duration.load(), 0);
  EXPECT_EQ(state.ad_reached.load(), 0);
}

TEST(PageCalls, VolumeIsClampedAndGoesToThePageShown) {
  AdRig r;
  const std::pair<int, const char*> cases[] = {{-5, "setVol(0)"}, {0, "setVol(0)"}, {55, "setVol(55)"},
                                               {100, "setVol(100)"}, {101, "setVol(100)"}};
  for (auto [v, call] : cases) {
    r.ad.SetADVol(v);
    EXPECT_EQ(r.v2.CallLog().back(), call);  // adwebview hidden at start
  }
  r.v1.shown = true;
  r.ad.doCloseADVol();
  EXPECT_EQ(r.v1.CallLog(), std::vector<std::string>{"setVol(0)"});
}

TEST(StopAD, SkippingBeforeThePlayerRunsAsksForAnotherStartAd) {
  AdRig r;
  r.host.playid = 9;
  r.hub.startDuration = 2;
  r.ad.DoAdDisplay(9);
  r.ad.webViewProgressFinished(0);
  r.ad.StopAD();  // 1 left: the page comes to the front
  EXPECT_TRUE(r.host.adbox);
  EXPECT_TRUE(r.v1.shown);
  EXPECT_EQ(r.v2.stops, 1);
  r.ad.StopAD();  // 0
  EXPECT_FALSE(r.host.adbox);
  EXPECT_EQ(r.queue, std::deque<std::int32_t>{AD_CMD_CONTINUE_LOAD});
  EXPECT_EQ(r.ad.Adtimerecord(), 3);
  r.hub.startDuration = 12;
  r.Drain();
  ASSERT_EQ(r.hub.startCalls.size(), 2u);
  const StartAdsCall& c = r.hub.startCalls[1];
  EXPECT_EQ(c.channel, 9u);
  EXPECT_FALSE(c.newSession);
  EXPECT_EQ(c.duration, -1);
  EXPECT_EQ(r.ad.Adtimerecord(), 12);
  EXPECT_EQ(r.host.leftFullScreen, 1);
  EXPECT_EQ(r.v2.loads, std::vector<std::string>{r.hub.startUrl});

  // Once the player runs there is nothing to continue.
  r.host.readyforplay = true;
  r.ad.doContinueLoadAD();
  EXPECT_EQ(r.hub.startCalls.size(), 2u);
}

}  // namespace
}  // namespace qeb::adview::test
