/*
 * Exercises SinglePlayerGuard, GuardKeyFromSettings, the script bridge and EnsureFolder.
 * SinglePlayerGuard lets the first guard to enter a shared-memory key play and keeps later ones
 * passive. GuardKeyFromSettings reads that key from the settings. ScriptInvoke, ScriptGet and
 * ScriptSet accept only exact names and turn script values into typed calls on a ScriptTarget.
 * GuardTest gives each test process its own key and can attach to the guard's segment itself to
 * act as a rival player. FakeView records every write and call as a line of text, so one
 * comparison checks a whole sequence in order.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/view/data_folders.h"
#include "app/view/script_interface.h"
#include "app/view/single_player_guard.h"
#include "base/settings.h"

namespace qeb::view {
namespace {

// A key of this test process, removed at the end.
class GuardTest : public ::testing::Test {
 protected:
  // Masking with 0xfffff keeps the low 20 bits of the process id, so two test processes running at
  // once get different keys; for example pid 0x123456 adds 0x23456 to the base.
  key_t key = static_cast<key_t>(0x51e00000 + (getpid() & 0xfffff));
  void TearDown() override {
    // A size of 4 with flags 0 only looks up an existing segment and never creates one, so a test
    // that never entered leaves nothing to remove; IPC_RMID then deletes the segment once its last
    // attacher detaches.
    const int id = shmget(key, 4, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }
  int Attach() {
    // Joins the guard's segment the way a second player would, so the guard sees one more attacher
    // until DetachAll.
    void* p = shmat(shmget(key, 4, 0), nullptr, 0);
    attached.push_back(p);
    return 0;
  }
  // Detaches every segment joined through Attach and forgets the addresses, so the next Attach
  // starts from none.
  void DetachAll() {
    for (void* p : attached) shmdt(p);
    attached.clear();
  }
  std::vector<void*> attached;
};

// The loser must both fail Enter and drop its attachment, or it would count as a rival attacher
// for the winner on every later Tick.
TEST_F(GuardTest, FirstPlaysSecondStaysPassive) {
  SinglePlayerGuard first(key), second(key);
  EXPECT_TRUE(first.Enter());
  EXPECT_FALSE(second.Enter());
  EXPECT_FALSE(second.Attached());  // the loser detached at once
  EXPECT_EQ(first.Tick(), SinglePlayerGuard::Check::kFine);
  first.Exit();
  // Once the player has gone, a new one plays.
  SinglePlayerGuard third(key);
  EXPECT_TRUE(third.Enter());
}

// Each Attach/DetachAll pair falls between two ticks, so the extra attacher is seen on at most one
// tick and is ignored; only one still present on two ticks in a row makes the guard report kLost.
TEST_F(GuardTest, AnotherAttacherMustBeSeenOnTwoTicks) {
  SinglePlayerGuard player(key);
  ASSERT_TRUE(player.Enter());
  // A passive player that attaches and detaches between two checks, even
  // if one check falls inside its attach, does not stop the player.
  Attach();
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kFine);
  DetachAll();
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kFine);
  Attach();
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kFine);
  DetachAll();
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kFine);
  // One that stays is the other player: lost on the second tick.
  Attach();
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kFine);
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kLost);
  // On kLost the guard lets go of the segment itself.
  EXPECT_FALSE(player.Attached());
  // kLost stays the answer on later ticks; the guard does not enter again by itself.
  EXPECT_EQ(player.Tick(), SinglePlayerGuard::Check::kLost);
  DetachAll();
}

// The setting is read as hex after "0x" or as decimal; empty text, non-digits, trailing junk and
// the value 0 all fall back to kDefaultGuardKey.
TEST(GuardKey, FromTheSettingWithTheDefault) {
  const struct {
    const char* text;
    key_t key;
  } cases[] = {{"0x12345", 0x12345}, {"4660", 4660}, {"", kDefaultGuardKey},
               {"zz", kDefaultGuardKey}, {"0x12q", kDefaultGuardKey}, {"0", kDefaultGuardKey}};
  for (const auto& c : cases) {
    qeb::settings::Set("plugin", "guard_key", c.text);
    EXPECT_EQ(GuardKeyFromSettings(), c.key) << c.text;
  }
  // Reloaded so the last value written by Set is not what later tests read.
  qeb::settings::Reload();
}

// Getters return fixed values that the read test expects; muted is the only one a test changes.
// Every setter and action appends one line to calls, with booleans written as YES or NO.
struct FakeView : ScriptTarget {
  std::vector<std::string> calls;
  bool muted = true;
  void play(const std::string& s) override { calls.push_back("play " + s); }
  void stop() override { calls.push_back("stop"); }
  std::int32_t signin(const std::string& e, const std::string& p) override {
    calls.push_back("signin " + e + " " + p);
    return 0;
  }
  void signout() override { calls.push_back("signout"); }
  void setTVGuideUrl(const std::string& h) override { calls.push_back("guide " + h); }
  bool mute() override { return muted; }
  void setMute(bool v) override { calls.push_back(std::string("mute ") + (v ? "YES" : "NO")); }
  std::int32_t volume() override { return 40; }
  void setVolume(std::int32_t v) override { calls.push_back("volume " + std::to_string(v)); }
  std::int32_t width() override { return 640; }
  void setWidth(std::int32_t v) override { calls.push_back("width " + std::to_string(v)); }
  std::int32_t height() override { return 0; }
  void setHeight(std::int32_t v) override { calls.push_back("height " + std::to_string(v)); }
  bool dohide() override { return false; }
  void setDohide(bool v) override { calls.push_back(std::string("hide ") + (v ? "YES" : "NO")); }
  std::int32_t affiliateID() override { return 1200; }
  void setAffiliateID(std::int32_t v) override { calls.push_back("aff " + std::to_string(v)); }
  bool fullscreen() override { return true; }
  void setFullScreen(bool v) override { calls.push_back(std::string("fs ") + (v ? "YES" : "NO")); }
  bool showstatus() override { return true; }
  void setShowStatus(bool v) override { calls.push_back(std::string("ss ") + (v ? "YES" : "NO")); }
};

// A number value; the text part stays empty.
ScriptValue Num(double d) { return {ScriptValue::kNumber, d, {}}; }
// A text value; the number part is 0.
ScriptValue Text(const char* s) { return {ScriptValue::kText, 0, s}; }

// Matching is exact and case-sensitive: a trailing space, a colon, lower case or an empty name is
// refused by both tables, and a refused name reaches no method on the view.
TEST(Script, NamesAreExactlyTheTables) {
  for (const char* m : {"Play", "Stop", "SignIn", "SignOut", "SetTVGuideUrl"})
    EXPECT_TRUE(IsSelectorExposed(m)) << m;
  for (const char* k : {"Mute", "Volume", "Width", "Height", "Dohide", "BuildVersion",
                        "AffiliateID", "FullScreen", "ShowStatus"})
    EXPECT_TRUE(IsKeyExposed(k)) << k;
  for (const char* wrong : {"play", "PLAY", "Play ", "mute", "MUTE", "buildversion", "Fullscreen",
                            "signIn", "", "stop:", "dealloc"}) {
    EXPECT_FALSE(IsSelectorExposed(wrong)) << wrong;
    EXPECT_FALSE(IsKeyExposed(wrong)) << wrong;
    FakeView v;
    ScriptResult r;
    EXPECT_FALSE(ScriptInvoke(v, wrong, nullptr, 0)) << wrong;
    EXPECT_FALSE(ScriptGet(v, wrong, &r)) << wrong;
    EXPECT_FALSE(ScriptSet(v, wrong, Num(1))) << wrong;
    EXPECT_TRUE(v.calls.empty()) << wrong;
  }
}

TEST(Script, ReadsGiveBooleansAsZeroOrOne) {
  FakeView v;
  ScriptResult r;
  // BuildVersion comes back as text and FakeView has no method for it, so it is answered without
  // asking the view.
  ASSERT_TRUE(ScriptGet(v, "BuildVersion", &r));
  EXPECT_TRUE(r.text);
  EXPECT_EQ(r.value, "1.1.7.115");
  const struct {
    const char* key;
    double value;
  } cases[] = {{"Mute", 1},       {"Volume", 40},      {"Width", 640},
               {"Height", 0},     {"Dohide", 0},       {"AffiliateID", 1200},
               {"FullScreen", 1}, {"ShowStatus", 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(ScriptGet(v, c.key, &r)) << c.key;
    EXPECT_FALSE(r.text);
    EXPECT_EQ(r.number, c.value) << c.key;
  }
  // Mute is read again with the flag cleared to show it comes from the view on each read rather
  // than being fixed at 1.
  v.muted = false;
  ScriptGet(v, "Mute", &r);
  EXPECT_EQ(r.number, 0);
}

// The expected lines trace the conversions: 7 is YES, 50.9 cuts to 50, "640px" gives 640, an empty
// value gives 0, the text "yes" is YES, and 1e12 is clamped to 2147483647. The BuildVersion write
// is accepted but adds no line.
TEST(Script, WritesAndCallsReachTheView) {
  FakeView v;
  ScriptSet(v, "Mute", Num(7));  // any non-zero is YES
  ScriptSet(v, "Mute", Num(0));
  ScriptSet(v, "Volume", Num(50.9));
  ScriptSet(v, "Width", Text("640px"));
  ScriptSet(v, "Height", ScriptValue{});
  ScriptSet(v, "Dohide", Text("yes"));
  ScriptSet(v, "AffiliateID", Num(1e12));
  ScriptSet(v, "FullScreen", Num(1));
  ScriptSet(v, "ShowStatus", Num(0));
  EXPECT_TRUE(ScriptSet(v, "BuildVersion", Text("2.0")));  // read-only: ignored
  const ScriptValue args[] = {Text("a@b.c"), Text("secret")};
  ScriptInvoke(v, "SignIn", args, 2);
  // With only one argument, SignIn still runs and gets empty text as the second one, hence the
  // trailing space.
  ScriptInvoke(v, "SignIn", args, 1);  // a missing argument is an empty text
  const ScriptValue play[] = {Text("qeb://5")};
  ScriptInvoke(v, "Play", play, 1);
  ScriptInvoke(v, "Stop", nullptr, 0);
  ScriptInvoke(v, "SignOut", nullptr, 0);
  ScriptInvoke(v, "SetTVGuideUrl", play, 1);
  EXPECT_EQ(v.calls, (std::vector<std::string>{
                         "mute YES", "mute NO", "volume 50", "width 640", "height 0", "hide YES",
                         "aff 2147483647", "fs YES", "ss NO", "signin a@b.c secret",
                         "signin a@b.c ", "play qeb://5", "stop", "signout", "guide qeb://5"}));
}

// EnsureFolder creates each missing level in turn, accepts a doubled separator and returns the
// path exactly as given, "//" included. It returns empty text when a level is a plain file, when
// the path is relative, or when it is empty.
TEST(DataFolders, LevelsMadeOneAtATime) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("qeb-folders-" + std::to_string(getpid()));
  std::filesystem::remove_all(tmp);
  const std::string deep = (tmp / "a" / "b").string() + "//Ostrilon/QEBPlayer";
  EXPECT_EQ(EnsureFolder(deep), deep);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a" / "b" / "Ostrilon" / "QEBPlayer"));
  EXPECT_EQ(EnsureFolder(deep), deep);  // already there
  std::ofstream((tmp / "file").string()) << "x";
  EXPECT_EQ(EnsureFolder((tmp / "file" / "sub").string()), "");
  EXPECT_EQ(EnsureFolder("relative/path"), "");
  EXPECT_EQ(EnsureFolder(""), "");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace qeb::view
