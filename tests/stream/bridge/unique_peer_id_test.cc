/*
 * Tests the peer-id store, which builds an 8-byte id from the first usable Ethernet address and a
 * random byte. It saves the id as a 32-byte AES-256-CBC file holding the id and its MD5, and reads
 * it back from a shared folder or else a user folder. MakeIds wires each CUniquePeerId to
 * FakeLinks and a fixed random value, so generated ids are predictable. OpensslPidFile builds
 * files with the openssl command-line tool, so the format is checked against an outside
 * implementation. Each test calls Initialize, which fixes the two file paths, before LoadPeerId or
 * SavePeerId.
 */
#include "stream/bridge/unique_peer_id.h"

#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/program_key.h"
#include "common/test_util.h"

namespace {

using qeb::LinkAddress;
using qeb::test::ReadFile;
using qeb::test::RunCommand;
using qeb::test::ScopedSettings;
using qeb::test::TempDir;
using qeb::test::ToHex;
using qeb::test::WriteFile;

const std::string kZeroIv(32, '0');
const std::vector<std::uint8_t> kMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};

// The loopback entry, the all-zero Ethernet entry and the InfiniBand entry come before eth0. The
// expected ids carry kMac's bytes, so each of those is passed over, and eth1 shows that only the
// first usable address counts.
std::vector<LinkAddress> FakeLinks() {
  return {
      {"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
      {"dummy0", ARPHRD_ETHER, {0, 0, 0, 0, 0, 0}},  // all zero: skipped
      {"ib0", ARPHRD_INFINIBAND, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"eth0", ARPHRD_ETHER, kMac},
      {"eth1", ARPHRD_ETHER, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
  };
}

// A peer-id object wired to fake hardware and a fixed random byte.
std::unique_ptr<CUniquePeerId> MakeIds(unsigned random = 200) {
  auto ids = std::make_unique<CUniquePeerId>();
  ids->SetLinkLister(FakeLinks);
  // The value is captured by copy and returned on every call, so all ids from one object get the
  // same random byte.
  ids->SetRandomSource([random] { return random; });
  return ids;
}

// The key in the form openssl -K takes; it is read when called, so it follows whatever
// ScopedSettings is in force.
std::string KeyHex() {
  auto k = qeb::ProgramKey();
  return ToHex(k.data(), k.size());
}

// A fresh or rejected object shows sixteen zeros here.
std::string IdHex(const CUniquePeerId& ids) { return ToHex(ids.GetPeerId(), 8); }

// The file that the openssl CLI makes from an id: AES-256-CBC of the id
// and its MD5 (computed by openssl dgst), zero IV.
void OpensslPidFile(const std::string& idHex, const std::string& path, const TempDir& tmp,
                    const std::string& keyHex, bool breakDigest = false) {
  auto id = qeb::test::FromHex(idHex);
  WriteFile(tmp.file("id.bin"), std::string(id.begin(), id.end()));
  // plain.bin ends up as the 8 id bytes followed by the 16-byte binary MD5, 24 bytes in all;
  // openssl's default padding brings the cipher text to 32 bytes, the size SavePeerId writes.
  std::string cmd = "cp " + tmp.file("id.bin") + " " + tmp.file("plain.bin") +
                    " && openssl dgst -md5 -binary " + tmp.file("id.bin") + " >> " +
                    tmp.file("plain.bin");
  // An ASSERT in this void helper returns only from the helper; the calling test goes on.
  ASSERT_EQ(RunCommand(cmd), 0);
  if (breakDigest) {
    std::string p = ReadFile(tmp.file("plain.bin"));
    // Byte 20 lies inside the digest (bytes 8 to 23), so the id deciphers intact but its check
    // fails.
    p[20] ^= 0x01;
    WriteFile(tmp.file("plain.bin"), p);
  }
  ASSERT_EQ(RunCommand("openssl enc -aes-256-cbc -K " + keyHex + " -iv " + kZeroIv + " -in " +
                       tmp.file("plain.bin") + " -out " + path),
            0);
}

class PeerIdTest : public ::testing::Test {
 protected:
  // Declared first so that dir() is ready when shared_ and user_ are initialised from it.
  ScopedSettings settings_;
  std::string shared_ = settings_.dir() + "/shared";
  std::string user_ = settings_.dir() + "/user";
  TempDir tmp_;
};

TEST_F(PeerIdTest, GeneratedIdLayout) {
  auto ids = MakeIds(200);
  ASSERT_EQ(ids->GenerateUniquePeerId(), 0);
  EXPECT_EQ(IdHex(*ids), "024201c8ac110007");  // MAC 0-1, 1, 200, MAC 2-5

  // The random byte is taken modulo 255; two runs differ only there.
  auto other = MakeIds(254 + 255 * 3);
  ASSERT_EQ(other->GenerateUniquePeerId(), 0);
  EXPECT_EQ(IdHex(*other), "024201feac110007");
  // 255 mod 255 = 0, so byte 3 wraps to 00.
  auto wraps = MakeIds(255);
  ASSERT_EQ(wraps->GenerateUniquePeerId(), 0);
  EXPECT_EQ(IdHex(*wraps), "02420100ac110007");

  // No usable Ethernet address: -1 and the id stays as it was.
  auto none = std::make_unique<CUniquePeerId>();
  none->SetLinkLister([] {
    // The three-byte Ethernet entry shows that length, not only the link type, decides whether an
    // address is usable.
    return std::vector<LinkAddress>{{"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
                                    {"eth0", ARPHRD_ETHER, {0, 0, 0, 0, 0, 0}},
                                    {"short", ARPHRD_ETHER, {1, 2, 3}}};
  });
  EXPECT_EQ(none->GenerateUniquePeerId(), -1);
  EXPECT_EQ(IdHex(*none), std::string(16, '0'));
}

// Runs on the host's own interfaces, so it checks only what holds for any address: byte 2 is the
// fixed 1 and byte 3 is below 255 after the modulo.
TEST_F(PeerIdTest, RealInterfaceListIsUsable) {
  auto links = qeb::ListLinkAddresses();
  for (const auto& l : links) EXPECT_LE(l.addr.size(), 8u) << l.name;
  std::array<std::uint8_t, 6> mac{};
  if (qeb::FirstEthernetAddress(links, &mac)) {
    EXPECT_NE(ToHex(mac.data(), 6), "000000000000");
    CUniquePeerId ids;
    ASSERT_EQ(ids.GenerateUniquePeerId(), 0);
    EXPECT_EQ(ids.GetPeerId()[2], 1);
    EXPECT_LT(ids.GetPeerId()[3], 255);
  }
}

TEST_F(PeerIdTest, SavedFileDeciphersWithOpensslAndDigestMatchesMd5sum) {
  auto ids = MakeIds();
  // With no arguments the folders come from the settings; both are created with mode 0700.
  ASSERT_EQ(ids->Initialize(), 0);  // folders from the settings, created now
  EXPECT_EQ(ids->FirstPath(), shared_ + "/PID");
  EXPECT_EQ(ids->SecondPath(), user_ + "/PID");
  struct stat st{};
  ASSERT_EQ(stat(shared_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(user_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(ids->LoadPeerId(), -1);  // nothing there yet
  ASSERT_EQ(ids->GenerateUniquePeerId(), 0);
  ASSERT_EQ(ids->SavePeerId(), 0);
  // The save stops at the first folder that takes the file, so the user folder gets none.
  EXPECT_EQ(ReadFile(shared_ + "/PID").size(), 32u);
  EXPECT_FALSE(std::filesystem::exists(user_ + "/PID"));

  // Deciphering with the stock tool pins the on-disk format independently of LoadPeerId.
  ASSERT_EQ(RunCommand("openssl enc -d -aes-256-cbc -K " + KeyHex() + " -iv " + kZeroIv +
                       " -in " + shared_ + "/PID -out " + tmp_.file("plain")),
            0);
  std::string plain = ReadFile(tmp_.file("plain"));
  ASSERT_EQ(plain.size(), 24u);
  EXPECT_EQ(ToHex(plain.data(), 8), IdHex(*ids));
  WriteFile(tmp_.file("first8"), plain.substr(0, 8));
  std::string md5;
  ASSERT_EQ(RunCommand("md5sum " + tmp_.file("first8"), &md5), 0);
  // md5sum prints 32 hex digits first, compared with the 16 digest bytes after the id.
  EXPECT_EQ(ToHex(plain.data() + 8, 16), md5.substr(0, 32));

  // A fresh object reads the same id back.
  auto again = MakeIds(7);
  // A different random byte (7) means a matching id can only have come from the saved file.
  again->Initialize();
  ASSERT_EQ(again->LoadPeerId(), 0);
  EXPECT_EQ(IdHex(*again), IdHex(*ids));
}

TEST_F(PeerIdTest, ReadsAFileMadeByOpenssl) {
  OpensslPidFile("8899010a0b0c0d0e", tmp_.file("PID"), tmp_, KeyHex());
  std::filesystem::create_directories(shared_);
  std::filesystem::copy_file(tmp_.file("PID"), shared_ + "/PID");
  auto ids = MakeIds();
  ids->Initialize(shared_.c_str(), user_.c_str());
  ASSERT_EQ(ids->LoadPeerId(), 0);
  EXPECT_EQ(IdHex(*ids), "8899010a0b0c0d0e");
}

TEST_F(PeerIdTest, TheKeyComesFromTheSetting) {
  // Sixty-four hex digits, the 32-byte key length AES-256 needs.
  const std::string otherKey = std::string(60, '5') + "abcd";
  ScopedSettings s("[keys]\nprogram_key = " + otherKey + "\n");
  TempDir dir;
  OpensslPidFile("1122013344556677", dir.file("PID"), tmp_, otherKey);
  auto ids = MakeIds();
  ids->Initialize(dir.path().c_str(), nullptr);
  ASSERT_EQ(ids->LoadPeerId(), 0);
  EXPECT_EQ(IdHex(*ids), "1122013344556677");

  // The same file under the default key is rejected.
  ScopedSettings plain;
  auto def = MakeIds();
  def->Initialize(dir.path().c_str(), nullptr);
  EXPECT_EQ(def->LoadPeerId(), -1);
  EXPECT_EQ(IdHex(*def), std::string(16, '0'));
}

TEST_F(PeerIdTest, RejectedFiles) {
  std::filesystem::create_directories(shared_);
  const std::string pid = shared_ + "/PID";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"digest does not match",
       [&] { OpensslPidFile("1122013344556677", pid, tmp_, KeyHex(), /*breakDigest=*/true); }},
      {"foreign key", [&] { OpensslPidFile("1122013344556677", pid, tmp_, std::string(64, 'e')); }},
      {"empty", [&] { WriteFile(pid, ""); }},
      {"short", [&] { WriteFile(pid, std::string(16, 'x')); }},
      {"512 bytes of noise", [&] { WriteFile(pid, std::string(512, '\x5a')); }},
      {"600 bytes", [&] { WriteFile(pid, std::string(600, '\x5a')); }},
      {"a folder", [&] { std::filesystem::create_directory(pid); }},
  };
  for (const auto& c : cases) {
    // The last case leaves a folder at this path, so it is removed recursively before the next
    // case.
    std::filesystem::remove_all(pid);
    c.make();
    auto ids = MakeIds();
    ids->Initialize(shared_.c_str(), user_.c_str());
    EXPECT_EQ(ids->LoadPeerId(), -1) << c.what;
    EXPECT_EQ(IdHex(*ids), std::string(16, '0')) << c.what;
  }

  // An oversized file that starts with a valid one is still refused.
  std::filesystem::remove_all(pid);
  OpensslPidFile("1122013344556677", pid, tmp_, KeyHex());
  // Pads the valid 32-byte file with zeros to 600 bytes in all.
  std::string big = ReadFile(pid) + std::string(600 - 32, '\0');
  WriteFile(pid, big);
  auto ids = MakeIds();
  ids->Initialize(shared_.c_str(), user_.c_str());
  // LoadFromFile is called directly, so the size check on the shared file is tested without the
  // fallback to the user folder.
  EXPECT_EQ(ids->LoadFromFile(), -1);
}

TEST_F(PeerIdTest, FallsBackToTheUserFolder) {
  // The shared folder cannot exist: its parent is a plain file. (Tests run
  // as root, so permissions alone would not stop us.)
  WriteFile(tmp_.file("blocker"), "x");
  const std::string badShared = tmp_.file("blocker") + "/shared";

  auto ids = MakeIds(9);
  // The user folder does not exist yet; SavePeerId creates it there.
  ids->Initialize(badShared.c_str(), user_.c_str());
  ASSERT_EQ(ids->LoadPeerId(), -1);
  ASSERT_EQ(ids->GenerateUniquePeerId(), 0);
  ASSERT_EQ(ids->SavePeerId(), 0);
  EXPECT_EQ(ReadFile(user_ + "/PID").size(), 32u);

  auto again = MakeIds(1);
  again->Initialize(badShared.c_str(), user_.c_str());
  ASSERT_EQ(again->LoadPeerId(), 0);
  EXPECT_EQ(IdHex(*again), IdHex(*ids));

  // Neither folder usable: the id lives for this run only.
  auto lost = MakeIds();
  // Both parents are plain files, so neither folder can be made.
  lost->Initialize(badShared.c_str(), (tmp_.file("blocker") + "/user").c_str());
  ASSERT_EQ(lost->GenerateUniquePeerId(), 0);
  EXPECT_EQ(lost->SavePeerId(), -1);
  // Nothing was written anywhere, so a load still finds no id.
  EXPECT_EQ(lost->LoadPeerId(), -1);
}

TEST_F(PeerIdTest, ACorruptSharedFileIsReplacedNotSkipped) {
  // The shared file opens, so it is the one read: a damaged one fails the
  // load even when the user folder holds a good id; the new id then goes
  // to the shared folder.
  std::filesystem::create_directories(shared_);
  std::filesystem::create_directories(user_);
  WriteFile(shared_ + "/PID", std::string(32, '\x11'));
  OpensslPidFile("aabb01ccddeeff00", user_ + "/PID", tmp_, KeyHex());
  const std::string userBefore = ReadFile(user_ + "/PID");

  auto ids = MakeIds(3);
  ids->Initialize(shared_.c_str(), user_.c_str());
  ASSERT_EQ(ids->LoadPeerId(), -1);
  ASSERT_EQ(ids->GenerateUniquePeerId(), 0);
  ASSERT_EQ(ids->SavePeerId(), 0);
  // The user folder's good file is left untouched because the shared save succeeded.
  EXPECT_EQ(ReadFile(user_ + "/PID"), userBefore);

  auto again = MakeIds();
  again->Initialize(shared_.c_str(), user_.c_str());
  ASSERT_EQ(again->LoadPeerId(), 0);
  // Byte 3 is 03, from MakeIds(3), so the shared file now holds the newly generated id, not the
  // user folder's.
  EXPECT_EQ(IdHex(*again), "02420103ac110007");
}

TEST_F(PeerIdTest, WritingNeverFollowsALink) {
  std::filesystem::create_directories(shared_);
  const std::string victim = tmp_.file("victim");
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (shared_ + "/PID").c_str()), 0);

  auto ids = MakeIds();
  ids->Initialize(shared_.c_str(), user_.c_str());
  ASSERT_EQ(ids->GenerateUniquePeerId(), 0);
  // The save reports success through the user folder even though the shared path is a link.
  ASSERT_EQ(ids->SavePeerId(), 0);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(user_ + "/PID").size(), 32u);  // went to the user folder
}

}  // namespace
