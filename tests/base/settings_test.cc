/*
 * Tests the settings reader through ScopedSettings, which supplies the settings text, and through
 * the QEB_SETTINGS and XDG_CONFIG_HOME variables, which choose the file and folders that Reload
 * then reads. The typed getters return the given default when a key is missing or its value does
 * not parse, and Set changes only the loaded copy. A forked child checks that reads still work
 * while the process exits. Tests that change the environment restore it and reload afterwards.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/test_util.h"

namespace qeb {
namespace {

TEST(Settings, ReadsTypedValuesWithDefaults) {
  // The list expectations show that items are trimmed and empty items are dropped, and the port
  // line shows that a 0x prefix is read as hex, so 0x10 gives 16.
  test::ScopedSettings s(
      "[network]\n"
      "time_servers = a.example , 10.0.0.1,, b \n"
      "port = 0x10\n"
      "bad_port = 12abc\n"
      "[TLS]\n"
      "Verify = off\n"
      "[keys]\n"
      "k = 00112233445566778899aabbccddeeff\n"
      "short = 0011\n");

  EXPECT_EQ(settings::GetList("network", "time_servers", "x"),
            (std::vector<std::string>{"a.example", "10.0.0.1", "b"}));
  EXPECT_EQ(settings::GetList("network", "missing", "p, q"),
            (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(settings::GetInt("network", "port", 1), 16);
  // "12abc" is rejected as a whole rather than read as 12, so the default 7 comes back.
  EXPECT_EQ(settings::GetInt("network", "bad_port", 7), 7);
  EXPECT_EQ(settings::GetInt("nosuch", "port", 9), 9);
  // Section and key names ignore case.
  EXPECT_FALSE(settings::GetBool("tls", "verify", true));
  EXPECT_TRUE(settings::GetBool("tls", "missing", true));
  EXPECT_EQ(settings::GetString("network", "nosuch", "dflt"), "dflt");

  auto k = settings::GetHexBytes("keys", "k", "", 16);
  ASSERT_EQ(k.size(), 16u);
  EXPECT_EQ(k[0], 0x00);
  EXPECT_EQ(k[15], 0xff);
  // A value of the wrong length falls back to the default.
  auto d = settings::GetHexBytes("keys", "short", "ffeedd", 3);
  // The stored value has 2 bytes where 3 are asked for, so the default text is parsed as hex
  // instead.
  EXPECT_EQ(d, (std::vector<std::uint8_t>{0xff, 0xee, 0xdd}));
}

// A thread that a program did not stop before it exits (the time
// client's, say) may still read settings while static destructors run.
TEST(Settings, ReadableByAThreadWhileTheProcessExits) {
  test::ScopedSettings s("[network]\ntime_servers = a.example\n");
  // The exit runs in a child process, so a crash during exit shows up in the wait status instead
  // of killing the test runner.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> reading{false};  // exit leaves this frame in place
    std::thread([&reading] {
      for (;;) {
        // Exit code 3 marks a read that returned the wrong list before exit began.
        if (settings::GetList("network", "time_servers", "x").size() != 1) std::_Exit(3);
        reading = true;
      }
    }).detach();
    while (!reading) std::this_thread::yield();
    // std::exit runs the static destructors while the detached thread keeps reading, and the child
    // must still end with status 0.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Settings, MissingFileGivesDefaultsAndSetOverridesInMemory) {
  test::TempDir dir;
  // Points the settings at a file that does not exist, and Reload must then serve defaults.
  setenv("QEB_SETTINGS", dir.file("absent.ini").c_str(), 1);
  settings::Reload();
  EXPECT_EQ(settings::FilePath(), dir.file("absent.ini"));
  EXPECT_EQ(settings::GetInt("a", "b", 5), 5);
  settings::Set("a", "b", "6");
  EXPECT_EQ(settings::GetInt("a", "b", 5), 6);
  // Set did not write the file, so rereading the absent file drops the value again.
  settings::Reload();
  EXPECT_EQ(settings::GetInt("a", "b", 5), 5);
  // Restores the normal settings file for later tests.
  unsetenv("QEB_SETTINGS");
  settings::Reload();
}

TEST(Settings, FoldersComeFromSettingsOrPlatformDefaults) {
  {
    test::ScopedSettings s;
    // Inside a ScopedSettings, both folders resolve under its directory.
    EXPECT_EQ(settings::UserFolder(), s.dir() + "/user");
    EXPECT_EQ(settings::SharedFolder(), s.dir() + "/shared");
  }
  test::TempDir dir;
  setenv("QEB_SETTINGS", dir.file("none.ini").c_str(), 1);
  // The user folder follows XDG_CONFIG_HOME, while the shared folder is a fixed system path.
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  settings::Reload();
  EXPECT_EQ(settings::UserFolder(), "/xdg/Ostrilon/QEBPlayer");
  EXPECT_EQ(settings::SharedFolder(), "/var/lib/Ostrilon/QEBPlayer");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("QEB_SETTINGS");
  // With both variables cleared, only the tail of the default path is checked, because the home
  // directory differs between machines.
  EXPECT_EQ(settings::FilePath().find("/.config/Ostrilon/QEBPlayer/settings.ini") !=
                std::string::npos,
            true);
  settings::Reload();
}

}  // namespace
}  // namespace qeb
