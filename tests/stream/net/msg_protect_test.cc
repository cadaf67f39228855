// Message protection: the check value, the cipher judged by `openssl enc`,
// and the decryption rules (acceptance, consumption, every way to fail).
#include "stream/net/msg_protect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace qeb::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Any 32 bytes serve as the AES-256 key; OpensslEncrypt passes the same bytes in hex, so both
// sides encipher alike.
const std::uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                               0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                               0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
// A key that differs from kKey, for messages that must fail their check.
const std::uint8_t kOtherKey[32] = {1};

// A fixed clock makes bytes 6-7 of each protected message predictable: its low 16 bits, high byte
// first.
std::uint32_t FixedClock() { return 0x1234ABCD; }

// Each test gets the fixed clock, and the fixture resets it with nullptr afterwards so it does not
// reach tests outside the fixture.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProtectClock(FixedClock); }
  void TearDown() override { SetProtectClock(nullptr); }
};

// A message with its length in bytes 0-1, `version` in byte 3 and a
// recognisable pattern elsewhere.
Bytes Message(int length, std::uint8_t version = 2) {
  Bytes m(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Length is written high byte first; Encrypt later overwrites bytes 4-7 of the caller's buffer
  // with the check value and clock.
  m[0] = static_cast<std::uint8_t>(length >> 8);
  m[1] = static_cast<std::uint8_t>(length);
  // Messages of 3 bytes or less have no version byte.
  if (length > 3) m[3] = version;
  return m;
}

// AES-256-CBC, zero IV, no padding, by the openssl command line.
Bytes OpensslEncrypt(const Bytes& plain) {
  // The cipher runs through files in a temporary directory; with -nopad the input must be a
  // multiple of 16 bytes, which every caller ensures by padding or cutting.
  test::TempDir dir;
  test::WriteFile(dir.file("in"), std::string(plain.begin(), plain.end()));
  std::string cmd = "openssl enc -aes-256-cbc -nopad -K " + test::ToHex(kKey, 32) +
                    " -iv 00000000000000000000000000000000 -in " + dir.file("in") + " -out " +
                    dir.file("out");
  EXPECT_EQ(test::RunCommand(cmd), 0);
  std::string out = test::ReadFile(dir.file("out"));
  return Bytes(out.begin(), out.end());
}

TEST(Crc16X25, PublishedCheckValue) {
  const char* s = "123456789";
  // The nine ASCII digits are the standard CRC check input.
  EXPECT_EQ(Crc16X25(reinterpret_cast<const std::uint8_t*>(s), 9), 0x906E);
  EXPECT_EQ(Crc16X25(nullptr, 0), 0x0000);  // 0xFFFF inverted
}

TEST_F(ProtectTest, WholeMessageAgreesWithOpenssl) {
  Bytes m = Message(20);
  Bytes out(64);
  // 20 bytes pad to 32 for the cipher, and one leading tag byte 'C' makes 33.
  ASSERT_EQ(Encrypt(m.data(), 20, out.data(), 64, kProtectWhole, kKey), 33);
  EXPECT_EQ(out[0], 'C');
  // Bytes 6-7 of the caller's message: low 16 bits of the clock; bytes
  // 4-5: the check value over the message with them zero, low byte first.
  EXPECT_EQ(m[6], 0xAB);
  EXPECT_EQ(m[7], 0xCD);
  Bytes zeroed = m;
  zeroed[4] = zeroed[5] = 0;
  std::uint16_t crc = Crc16X25(zeroed.data(), zeroed.size());
  EXPECT_EQ(m[4], crc & 0xFF);
  EXPECT_EQ(m[5], crc >> 8);

  Bytes plain = m;
  // Padding is zero bytes, so openssl over the zero-padded message must give the same 32
  // enciphered bytes.
  plain.resize(32, 0);
  EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 33), OpensslEncrypt(plain));

  // The receiver gets 20 bytes back, length in host order, bytes 4-7 as
  // the sender wrote them.
  Bytes back(64);
  int mode = -1;
  // Decrypt returns the message length from bytes 0-1, not the 33 bytes consumed.
  EXPECT_EQ(Decrypt(out.data(), 33, back.data(), 64, kKey, &mode), 20);
  EXPECT_EQ(mode, kProtectWhole);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 20), m);
}

TEST_F(ProtectTest, HeadOnlyAgreesWithOpenssl) {
  Bytes m = Message(300);
  Bytes out(512);
  // Head mode enciphers only the first 16 bytes and copies the rest in clear after the 'D' tag, so
  // 300 bytes become 301.
  ASSERT_EQ(Encrypt(m.data(), 300, out.data(), 512, kProtectHead, kKey), 301);
  EXPECT_EQ(out[0], 'D');
  EXPECT_EQ(Bytes(out.begin() + 17, out.begin() + 301), Bytes(m.begin() + 16, m.end()));
  Bytes zeroed(m.begin(), m.begin() + 16);
  zeroed[4] = zeroed[5] = 0;
  // The check value covers just those 16 bytes, with bytes 4-5 zeroed.
  std::uint16_t crc = Crc16X25(zeroed.data(), 16);
  EXPECT_EQ(m[4] | (m[5] << 8), crc);
  EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 17),
            OpensslEncrypt(Bytes(m.begin(), m.begin() + 16)));
  Bytes back(512);
  int mode = -1;
  EXPECT_EQ(Decrypt(out.data(), 301, back.data(), 512, kKey, &mode), 300);
  EXPECT_EQ(mode, kProtectHead);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 300), m);
}

TEST_F(ProtectTest, DecryptsWhatOpensslEnciphered) {
  // A 'C' message built entirely outside our Encrypt.
  Bytes m = Message(40, 3);
  m[4] = m[5] = 0;
  std::uint16_t crc = Crc16X25(m.data(), m.size());
  m[4] = static_cast<std::uint8_t>(crc);
  m[5] = static_cast<std::uint8_t>(crc >> 8);
  Bytes plain = m;
  plain.resize(48, 0xEE);
  Bytes wire = {'C'};
  Bytes c = OpensslEncrypt(plain);
  wire.insert(wire.end(), c.begin(), c.end());
  Bytes back(64);
  // A null mode pointer is accepted.
  EXPECT_EQ(Decrypt(wire.data(), static_cast<int>(wire.size()), back.data(), 64, kKey, nullptr),
            40);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 40), m);
}

TEST_F(ProtectTest, EncryptErrors) {
  Bytes big = Message(65535);
  Bytes out(65536);
  Bytes m = Message(20);
  // Modes 3 and -1 give -31, a missing key -32 and a result beyond the output size -33; 65535
  // rounds up to 65536, plus the tag byte.
  EXPECT_EQ(Encrypt(m.data(), 20, out.data(), 65536, 3, kKey), -31);
  EXPECT_EQ(Encrypt(m.data(), 20, out.data(), 65536, -1, kKey), -31);
  EXPECT_EQ(Encrypt(m.data(), 20, out.data(), 65536, kProtectWhole, nullptr), -32);
  EXPECT_EQ(Encrypt(big.data(), 65535, out.data(), 65536, kProtectWhole, kKey), -33);
  // The capacity test applies to plain messages too.
  EXPECT_EQ(Encrypt(m.data(), 20, out.data(), 32, kProtectNone, nullptr), -33);
  // Capacity 33 is what a whole-mode 20-byte message needs, and a plain message then comes back at
  // its own length of 20.
  EXPECT_EQ(Encrypt(m.data(), 20, out.data(), 33, kProtectNone, nullptr), 20);
  // Too short to carry the check value and clock, or the enciphered head.
  EXPECT_EQ(Encrypt(m.data(), 7, out.data(), 65536, kProtectWhole, kKey), -31);
  EXPECT_EQ(Encrypt(m.data(), 15, out.data(), 65536, kProtectHead, kKey), -31);
  // The shortest accepted inputs, 8 bytes whole and 16 bytes head, both give 16 enciphered bytes
  // plus the tag.
  EXPECT_EQ(Encrypt(m.data(), 8, out.data(), 65536, kProtectWhole, kKey), 17);
  EXPECT_EQ(Encrypt(m.data(), 16, out.data(), 65536, kProtectHead, kKey), 17);
}

// Builds protected wire bytes for a message of `length` with byte 3 =
// `version`; `corrupt` flips a bit of the check value before enciphering.
Bytes Protect(int length, int mode, std::uint8_t version = 2, bool corrupt = false) {
  Bytes m = Message(length, version);
  // RoundUp16(length) + 1 is exactly the whole-mode output, and head mode needs only length + 1.
  Bytes out(static_cast<std::size_t>(RoundUp16(length) + 1));
  int n = Encrypt(m.data(), length, out.data(), static_cast<int>(out.size()), mode, kKey);
  EXPECT_GT(n, 0);
  out.resize(static_cast<std::size_t>(n));
  if (corrupt) {
    // Spoil the check value and encipher again with openssl.
    Bytes plain = m;
    // m already holds the check value and clock that Encrypt wrote into it, so one flipped bit
    // leaves every other plain byte as Encrypt had it.
    plain[4] ^= 1;
    if (mode == kProtectWhole) {
      plain.resize(static_cast<std::size_t>(RoundUp16(length)), 0);
      Bytes c = OpensslEncrypt(plain);
      std::copy(c.begin(), c.end(), out.begin() + 1);
    } else {
      // Head mode re-enciphers only the first 16 bytes; the clear tail in out stays as Encrypt
      // wrote it.
      Bytes c = OpensslEncrypt(Bytes(plain.begin(), plain.begin() + 16));
      std::copy(c.begin(), c.end(), out.begin() + 1);
    }
  }
  return out;
}

// Raw 'C'/'D' bytes whose deciphered length field says `claimed`.
Bytes WithClaimedLength(int mode, int claimed, int total) {
  // The blocks are zero except for length and version 2: one block for 'D', and enough for total -
  // 1 bytes for 'C'.
  Bytes plain(static_cast<std::size_t>(mode == kProtectWhole ? RoundUp16(total - 1) : 16), 0);
  plain[0] = static_cast<std::uint8_t>(claimed >> 8);
  plain[1] = static_cast<std::uint8_t>(claimed);
  plain[3] = 2;
  Bytes wire = {static_cast<std::uint8_t>(mode == kProtectWhole ? 'C' : 'D')};
  Bytes c = OpensslEncrypt(plain);
  wire.insert(wire.end(), c.begin(), c.end());
  // Bytes past the enciphered part are filler 0x55, giving the input its full length.
  wire.resize(static_cast<std::size_t>(total), 0x55);
  return wire;
}

struct DecryptCase {
  const char* name;
  Bytes input;
  int available;  // -1: all of input
  bool withKey;
  DecryptStatus status;
  // Length and consumed are checked only for kOk; mode is 0 for plain, 1 for 'C' and 2 for 'D'.
  int length;
  int consumed;
  int mode;
};

TEST_F(ProtectTest, DecryptTable) {
  Bytes plain = Message(10);
  Bytes plainTwo = plain;
  plainTwo.insert(plainTwo.end(), plain.begin(), plain.end());
  Bytes c20 = Protect(20, kProtectWhole);   // 33 bytes
  Bytes c32 = Protect(32, kProtectWhole);   // 33 bytes, no padding
  Bytes d300 = Protect(300, kProtectHead);  // 301 bytes
  Bytes d16 = Protect(16, kProtectHead);    // 17 bytes

  // Plain messages need no key and take exactly the length in bytes 0-1, which must be at least 2.
  // Protected ones report kIncomplete until all enciphered bytes and the key are there. They
  // report kInvalid for a bad check value, a version below 2, or a length below 8 for 'C' or below
  // 16 for 'D'.
  const DecryptCase cases[] = {
      {"plain whole", plain, -1, true, DecryptStatus::kOk, 10, 10, 0},
      {"plain two, first taken", plainTwo, -1, true, DecryptStatus::kOk, 10, 10, 0},
      {"plain short", plain, 9, true, DecryptStatus::kIncomplete, 0, 0, 0},
      {"plain one byte", plain, 1, true, DecryptStatus::kIncomplete, 0, 0, 0},
      {"plain length 0", Bytes{0, 0, 9, 9}, -1, true, DecryptStatus::kInvalid, 0, 0, 0},
      {"plain length 1", Bytes{0, 1, 9, 9}, -1, true, DecryptStatus::kInvalid, 0, 0, 0},
      {"plain length 2", Bytes{0, 2}, -1, true, DecryptStatus::kOk, 2, 2, 0},
      {"plain needs no key", plain, -1, false, DecryptStatus::kOk, 10, 10, 0},
      {"C whole", c20, -1, true, DecryptStatus::kOk, 20, 33, 1},
      {"C without padding", c32, -1, true, DecryptStatus::kOk, 32, 33, 1},
      {"C one byte short", c20, 32, true, DecryptStatus::kIncomplete, 0, 0, 1},
      {"C 16 bytes", c20, 16, true, DecryptStatus::kIncomplete, 0, 0, 1},
      {"C 17 bytes", c20, 17, true, DecryptStatus::kIncomplete, 0, 0, 1},
      {"C before the key exists", c20, -1, false, DecryptStatus::kIncomplete, 0, 0, 1},
      {"C bad check value", Protect(20, kProtectWhole, 2, true), -1, true,
       DecryptStatus::kInvalid, 0, 0, 1},
      {"C version 1", Protect(20, kProtectWhole, 1), -1, true, DecryptStatus::kInvalid, 0, 0, 1},
      {"C version 0", Protect(20, kProtectWhole, 0), -1, true, DecryptStatus::kInvalid, 0, 0, 1},
      {"C length 7", WithClaimedLength(kProtectWhole, 7, 17), -1, true, DecryptStatus::kInvalid,
       0, 0, 1},
      {"C length 0", WithClaimedLength(kProtectWhole, 0, 17), -1, true, DecryptStatus::kInvalid,
       0, 0, 1},
      {"D whole", d300, -1, true, DecryptStatus::kOk, 300, 301, 2},
      {"D smallest", d16, -1, true, DecryptStatus::kOk, 16, 17, 2},
      {"D short", d300, 300, true, DecryptStatus::kIncomplete, 0, 0, 2},
      {"D before the key exists", d300, -1, false, DecryptStatus::kIncomplete, 0, 0, 2},
      {"D bad check value", Protect(300, kProtectHead, 2, true), -1, true,
       DecryptStatus::kInvalid, 0, 0, 2},
      {"D version 1", Protect(300, kProtectHead, 1), -1, true, DecryptStatus::kInvalid, 0, 0, 2},
      {"D length 15", WithClaimedLength(kProtectHead, 15, 40), -1, true, DecryptStatus::kInvalid,
       0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int avail = c.available < 0 ? static_cast<int>(c.input.size()) : c.available;
    // Room for avail rounded up plus one more block, so capacity never decides these cases.
    Bytes out(static_cast<std::size_t>(RoundUp16(avail) + 16));
    DecryptResult r = DecryptEx(c.input.data(), avail, out.data(), static_cast<int>(out.size()),
                                c.withKey ? kKey : nullptr);
    EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status));
    EXPECT_EQ(r.mode, c.mode);
    if (c.status == DecryptStatus::kOk) {
      EXPECT_EQ(r.length, c.length);
      EXPECT_EQ(r.consumed, c.consumed);
    }
    // Decrypt gives the length on kOk and 0 otherwise, so kIncomplete and kInvalid are told apart
    // only by DecryptEx.
    int mode = -1;
    EXPECT_EQ(Decrypt(c.input.data(), avail, out.data(), static_cast<int>(out.size()),
                      c.withKey ? kKey : nullptr, &mode),
              c.status == DecryptStatus::kOk ? c.length : 0);
  }
}

TEST_F(ProtectTest, WrongKeyNeverDelivers) {
  Bytes c = Protect(20, kProtectWhole);
  Bytes out(64);
  // Under another key the deciphered bytes fail the checks, and Decrypt returns 0.
  EXPECT_EQ(Decrypt(c.data(), static_cast<int>(c.size()), out.data(), 64, kOtherKey, nullptr), 0);
}

TEST_F(ProtectTest, OutputTooSmallIsRejected) {
  Bytes c = Protect(20, kProtectWhole);
  Bytes out(31);  // 20 rounded up is 32
  // The output must hold the rounded-up 32 bytes, so 31 bytes is kInvalid even though the message
  // is only 20.
  EXPECT_EQ(static_cast<int>(
                DecryptEx(c.data(), static_cast<int>(c.size()), out.data(), 31, kKey).status),
            static_cast<int>(DecryptStatus::kInvalid));
}

}  // namespace
}  // namespace qeb::net
