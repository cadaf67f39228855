/*
 * Checks CEvpEncrypt and CVerify against published digests and the openssl command-line tool.
 * CEvpEncrypt is set up by Initialize with a cipher name, key, direction and optional IV. It then
 * either runs one whole buffer through CryptData or takes pieces through AppendData and returns
 * them from Finalize with a NUL after them. Either way one run spends the set-up until the next
 * Initialize. Results are byte counts or negative codes; CVerify instead returns 1 from Finalize
 * on success.
 */
#include <optional>
#include "base/diag.h"
#include "base/evp_encrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/verify.h"
#include "common/diag_capture.h"
#include "common/test_util.h"

using qeb::test::StartDiag;
using qeb::test::TakeDiag;

namespace {

using qeb::test::ReadFile;
using qeb::test::RunCommand;
using qeb::test::TempDir;
using qeb::test::ToHex;
using qeb::test::WriteFile;

// The IV for openssl given as hex text, used when comparing runs whose Initialize got no IV.
const std::string kZeroIv(32, '0');

// A fixed, repeatable 32-byte key; the cast wraps each byte, so byte 31 is 0xA0 + 217 = 377,
// stored as 121.
std::vector<unsigned char> TestKey() {
  std::vector<unsigned char> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(0xA0 + 7 * i);
  return k;
}

// A fixed seed gives the same bytes on every run.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One-call CryptData; returns the result code and fills *out.
int Crypt(const std::vector<unsigned char>& key, int mode, const std::string& in,
          std::string* out) {
  CEvpEncrypt c;
  EXPECT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, mode), 0);
  // Padding adds at most one block, so 16 extra bytes is enough room.
  std::vector<unsigned char> buf(in.size() + 16);
  int n = c.CryptData(in.data(), static_cast<int>(in.size()), buf.data());
  if (n > 0) out->assign(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
  return n;
}

TEST(EvpEncrypt, MatchesOpensslCliBothWays) {
  auto key = TestKey();
  TempDir dir;
  const std::string keyHex = ToHex(key.data(), key.size());
  for (std::size_t len : {1u, 15u, 16u, 1024u, 2053u}) {
    std::string plain = RandomBytes(len, static_cast<unsigned>(len));
    std::string ours;
    int n = Crypt(key, 1, plain, &ours);
    // Padding always adds at least one byte: 15 gives 16, 16 gives 32, 2053 gives 2064.
    EXPECT_EQ(n, static_cast<int>((len / 16 + 1) * 16)) << len;

    WriteFile(dir.file("plain"), plain);
    ASSERT_EQ(RunCommand("openssl enc -aes-256-cbc -K " + keyHex + " -iv " + kZeroIv + " -in " +
                         dir.file("plain") + " -out " + dir.file("theirs")),
              0);
    EXPECT_EQ(ours, ReadFile(dir.file("theirs"))) << len;

    // openssl deciphers ours, and we decipher theirs.
    WriteFile(dir.file("ours"), ours);
    ASSERT_EQ(RunCommand("openssl enc -d -aes-256-cbc -K " + keyHex + " -iv " + kZeroIv +
                         " -in " + dir.file("ours") + " -out " + dir.file("back")),
              0);
    EXPECT_EQ(ReadFile(dir.file("back")), plain) << len;
    std::string back;
    EXPECT_EQ(Crypt(key, 0, ReadFile(dir.file("theirs")), &back), static_cast<int>(len));
    EXPECT_EQ(back, plain) << len;
  }
}

TEST(EvpEncrypt, ArgumentAndStateErrors) {
  auto key = TestKey();
  CEvpEncrypt c;
  unsigned char out[64];
  char in[8] = "abcdefg";
  std::vector<unsigned char> longKey(33, 1);

  // -6 is the code for a bad direction; the test's later check shows the direction is still
  // stored.
  EXPECT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 2), -6);
  EXPECT_EQ(c.Initialize("AES-256-CBC", longKey.data(), 33, 1), -1);
  EXPECT_EQ(c.Initialize(nullptr, key.data(), 32, 1), -1);
  EXPECT_EQ(c.Initialize("aes-256-cbc", nullptr, 32, 1), -1);
  EXPECT_EQ(c.Initialize("no-such-cipher", key.data(), 32, 1), -3);
  // Mode 2 was stored by the first call: nothing runs.
  EXPECT_EQ(c.CryptData(in, 7, out), -1);

  // Before any set-up of the direction: no cipher.
  CEvpEncrypt fresh;
  EXPECT_EQ(fresh.CryptData(in, 7, out), -2);

  ASSERT_EQ(c.Initialize("aes-256-cbc", key.data(), 32, 1), 0);
  EXPECT_EQ(c.CryptData(nullptr, 7, out), -1);
  EXPECT_EQ(c.CryptData(in, 0, out), -1);
  EXPECT_EQ(c.CryptData(in, 7, nullptr), -1);
  EXPECT_EQ(c.CryptData(in, 7, out), 16);
  // The context is spent after one whole-buffer run.
  EXPECT_EQ(c.CryptData(in, 7, out), -2);
  unsigned char* p = nullptr;
  int n = 0;
  EXPECT_EQ(c.AppendData(in, 7), -2);
  EXPECT_EQ(c.Finalize(p, &n), -2);
}

TEST(EvpEncrypt, WrongKeyOrDamagedTextIsAFailure) {
  auto key = TestKey();
  std::string plain = RandomBytes(2053, 3);
  std::string ct;
  // 2053 bytes pad up to 2064.
  ASSERT_EQ(Crypt(key, 1, plain, &ct), 2064);

  auto wrong = key;
  wrong[5] ^= 1;
  int failures = 0;
  // A wrong key gives bad padding in all but about 1 of 256 cases; try a
  // few keys so the check does not hang on that chance.
  for (int i = 0; i < 8; ++i) {
    wrong[0] = static_cast<unsigned char>(i);
    std::string out;
    int r = Crypt(wrong, 0, ct, &out);
    if (r < 0) {
      EXPECT_EQ(r, -5);
      ++failures;
    }
  }
  // Up to two of the eight keys may pass the padding check by chance.
  EXPECT_GE(failures, 6);

  // A cipher text that is not a whole number of blocks.
  std::string out;
  EXPECT_EQ(Crypt(key, 0, ct.substr(0, 100), &out), -5);
}

TEST(EvpEncrypt, StreamingMatchesWholeBufferAndStaysInBounds) {
  auto key = TestKey();
  std::string plain = RandomBytes(1151, 9);
  std::string whole;
  ASSERT_EQ(Crypt(key, 1, plain, &whole), 1152);

  CEvpEncrypt c;
  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 1), 0);
  // Odd-sized pieces up to the streaming bound exactly.
  std::size_t off = 0;
  // 1 + 17 + 500 + 633 = 1151 bytes, padded to 1152.
  for (std::size_t piece : {1u, 17u, 500u, 633u}) {
    ASSERT_EQ(c.AppendData(plain.data() + off, static_cast<int>(piece)), 0);
    off += piece;
  }
  ASSERT_EQ(off, 1151u);
  unsigned char* out = nullptr;
  int n = 0;
  ASSERT_EQ(c.Finalize(out, &n), 0);
  ASSERT_EQ(n, 1152);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 1152), whole);
  // One byte past the data is a NUL.
  EXPECT_EQ(out[1152], 0);

  // Deciphering in the same object (the other direction) gives the text
  // back, NUL-terminated.
  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 0), 0);
  ASSERT_EQ(c.AppendData(whole.data(), 1000), 0);
  ASSERT_EQ(c.AppendData(whole.data() + 1000, 152), 0);
  ASSERT_EQ(c.Finalize(out, &n), 0);
  ASSERT_EQ(n, 1151);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 1151), plain);
  EXPECT_EQ(out[1151], 0);

  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 0), 0);
  ASSERT_EQ(c.AppendData(whole.data(), 1100), 0);
  // 1100 bytes is not a multiple of 16, so Finalize fails with -5.
  ASSERT_EQ(c.Finalize(out, &n), -5);  // not a whole number of blocks
}

TEST(EvpEncrypt, StreamingBoundAndTextResult) {
  auto key = TestKey();
  CEvpEncrypt c;
  std::string six(600, 'x');
  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 1), 0);
  EXPECT_EQ(c.AppendData(six.data(), 600), 0);
  // 1200 bytes in all is past the streaming bound, while the 1151 of the last test was within it.
  EXPECT_EQ(c.AppendData(six.data(), 600), -3);
  // A null piece is still checked for first and refused.
  EXPECT_EQ(c.AppendData(nullptr, 5), -1);

  // A short text deciphers into a NUL-terminated string.
  std::string ct;
  const std::string text = "qebp://10.0.0.1:3920/12.1.0.2";
  // The 29-byte text pads to 32.
  ASSERT_EQ(Crypt(key, 1, text, &ct), 32);
  // Initialize again starts a new run, dropping the 600 bytes already taken.
  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 0), 0);
  ASSERT_EQ(c.AppendData(ct.data(), 32), 0);
  unsigned char* out = nullptr;
  int n = 0;
  ASSERT_EQ(c.Finalize(out, &n), 0);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  EXPECT_STREQ(reinterpret_cast<char*>(out), text.c_str());
}

TEST(EvpEncrypt, IvIsUsedWhenGiven) {
  auto key = TestKey();
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  std::string plain = "sixteen bytes!!!";
  CEvpEncrypt c;
  ASSERT_EQ(c.Initialize("AES-256-CBC", key.data(), 32, 1, iv, 16), 0);
  unsigned char out[48];
  // A whole 16-byte block still gets a full padding block, giving 32.
  ASSERT_EQ(c.CryptData(plain.data(), 16, out), 32);

  TempDir dir;
  WriteFile(dir.file("p"), plain);
  std::string theirs;
  // od and tr turn openssl's raw output into one hex string, the same form ToHex gives.
  ASSERT_EQ(RunCommand("openssl enc -aes-256-cbc -K " + ToHex(key.data(), 32) + " -iv " +
                       ToHex(iv, 16) + " -in " + dir.file("p") + " | od -An -tx1 | tr -d ' \\n'",
                       &theirs),
            0);
  EXPECT_EQ(ToHex(out, 32), theirs);
}

// Skips the first piece when it would be empty, since AppendData refuses a length of 0; "abc" goes
// in as 1 then 2 bytes.
std::string Digest(const char* name, const std::string& data) {
  CVerify v;
  EXPECT_TRUE(v.SetAlgorithm(name));
  EXPECT_TRUE(v.Initialize());
  // Fed in two pieces to cover the running form.
  std::size_t half = data.size() / 2;
  if (half > 0) {
    EXPECT_EQ(v.AppendData(data.data(), static_cast<int>(half)), 0);
  }
  EXPECT_EQ(v.AppendData(data.data() + half, static_cast<int>(data.size() - half)), 0);
  // 64 bytes holds a SHA-512 digest, the largest used here.
  unsigned char buf[64] = {};
  unsigned char* p = buf;
  int len = 0;
  EXPECT_EQ(v.Finalize(p, &len), 1);
  return ToHex(buf, static_cast<std::size_t>(len));
}

TEST(Verify, PublishedVectors) {
  EXPECT_EQ(Digest("md5", "abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Algorithm names are matched regardless of case.
  EXPECT_EQ(Digest("MD5", "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Digest("sha512", "abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(Digest("SHA512", "abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");

  // A larger input against openssl dgst.
  std::string data = RandomBytes(100000, 11);
  TempDir dir;
  WriteFile(dir.file("d"), data);
  std::string out;
  ASSERT_EQ(RunCommand("openssl dgst -sha512 -r " + dir.file("d"), &out), 0);
  // dgst -r prints the hex digest first, so its first 128 characters are the 64-byte digest.
  EXPECT_EQ(Digest("sha512", data), out.substr(0, 128));
}

TEST(Verify, Errors) {
  CVerify v;
  EXPECT_FALSE(v.SetAlgorithm(nullptr));
  // An unknown name is accepted here and only fails in Initialize, which writes the message
  // checked below.
  ASSERT_TRUE(v.SetAlgorithm("no-such-digest"));
  StartDiag();
  EXPECT_FALSE(v.Initialize());
  EXPECT_NE(TakeDiag().find("Unknown digest no-such-digest"),
            std::string::npos);
  EXPECT_EQ(v.AppendData("abc", 3), -2);  // nothing running

  ASSERT_TRUE(v.SetAlgorithm("md5"));
  ASSERT_TRUE(v.Initialize());
  EXPECT_EQ(v.AppendData(nullptr, 3), -1);
  EXPECT_EQ(v.AppendData("abc", 0), -1);
  unsigned char* nullBuf = nullptr;
  int len = 0;
  EXPECT_EQ(v.Finalize(nullBuf, &len), -1);
  unsigned char buf[64];
  unsigned char* p = buf;
  EXPECT_EQ(v.Finalize(p, nullptr), -1);
  // After the failed calls the digest can still be finished; MD5 gives 16 bytes.
  EXPECT_EQ(v.Finalize(p, &len), 1);
  EXPECT_EQ(len, 16);
  // Another digest needs another Initialize.
  EXPECT_EQ(v.Finalize(p, &len), -2);
}

}  // namespace
