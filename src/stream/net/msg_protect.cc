/*
 * Frames and unframes peer messages. Encrypt stamps the clock into bytes 6-7, writes a CRC-16/X-25
 * into bytes 4-5, adds a 'C' or 'D' prefix and enciphers through AesCbc. DecryptEx reads the
 * prefix and deciphers the first block to learn the length. It then checks the CRC and reports
 * whether the front of a receive buffer holds a whole, partial or bad message. Decrypt folds that
 * result into one number. The CRC table is built at compile time, and the clock source is an
 * atomic function pointer, so SetProtectClock needs no lock.
 */
#include "stream/net/msg_protect.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "stream/sys/time_client.h"

namespace qeb::net {
namespace {

constexpr std::uint16_t kCrcTableSeed = 0x8408;  // 0x1021 reflected

struct CrcTable {
  std::uint16_t v[256];
  // Each entry is byte i run through eight reflected shift-and-xor steps, so Crc16X25 handles a
  // whole byte per table lookup.
  constexpr CrcTable() : v() {
    for (int i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i);
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ kCrcTableSeed)
                    : static_cast<std::uint16_t>(c >> 1);
      }
      v[i] = c;
    }
  }
};
constexpr CrcTable crctab16;

std::uint32_t DefaultClock() { return getNowTime(); }
std::atomic<std::uint32_t (*)()> g_clock{nullptr};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CBC over whole blocks, zero IV, no padding; in place is fine.
bool AesCbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out,
            int length) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  static const unsigned char kZeroIv[kAesBlock] = {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) !=
      1) {
    return false;
  }
  // With padding off, the length must be whole 16-byte blocks. Any byte EVP_CipherFinal_ex would
  // still emit counts as failure.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, length) != 1 || n != length) return false;
  int tail = 0;
  return EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1 && tail == 0;
}

int GetBE16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// Checks the CRC in bytes 4-5 over `span` bytes of `msg`, leaving the
// message as it was.
bool CrcMatches(std::uint8_t* msg, int span) {
  // The CRC is stored low byte first, as Encrypt writes it. Bytes 4-5 are zeroed during the sum
  // because Encrypt computed it with them zero.
  std::uint16_t expected = static_cast<std::uint16_t>(msg[4] | (msg[5] << 8));
  std::uint8_t b4 = msg[4], b5 = msg[5];
  msg[4] = 0;
  msg[5] = 0;
  std::uint16_t got = Crc16X25(msg, static_cast<std::size_t>(span));
  msg[4] = b4;
  msg[5] = b5;
  return got == expected;
}

}  // namespace

std::uint16_t Crc16X25(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ crctab16.v[(crc ^ data[i]) & 0xFF]);
  }
  return static_cast<std::uint16_t>(~crc);
}

void SetProtectClock(std::uint32_t (*clock)()) { g_clock.store(clock); }

int Encrypt(std::uint8_t* message, int length, std::uint8_t* output, int capacity, int mode,
            const std::uint8_t* key) {
  // The mode is checked before the key, so an out-of-range mode with no key gives -31.
  if (mode < kProtectNone || mode > kProtectHead) return -31;
  if (mode != kProtectNone && key == nullptr) return -32;
  // Bytes 4-7 carry the check value and the clock; 'D' enciphers 16 bytes.
  if ((mode == kProtectWhole && length < kMinWholeLength) ||
      (mode == kProtectHead && length < kMinHeadLength)) {
    return -31;
  }
  // The capacity check holds in mode 0 too. A 10-byte plain message needs 17 output bytes:
  // RoundUp16(10) = 16, plus 1.
  if (length < 0 || capacity < RoundUp16(length) + 1) return -33;
  if (mode == kProtectNone) {
    if (length > 0) std::memmove(output, message, static_cast<std::size_t>(length));
    return length;
  }
  auto clock = g_clock.load();
  std::uint32_t now = clock ? clock() : DefaultClock();
  // Only the low 16 bits of the clock are stored, high byte first.
  message[6] = static_cast<std::uint8_t>(now >> 8);
  message[7] = static_cast<std::uint8_t>(now);
  message[4] = 0;
  message[5] = 0;
  // For 'D' only the first 16 bytes are summed, which are exactly the bytes that get enciphered;
  // the rest travel in plain.
  std::uint16_t crc = Crc16X25(message, mode == kProtectWhole ? static_cast<std::size_t>(length)
                                                              : std::size_t{kMinHeadLength});
  message[4] = static_cast<std::uint8_t>(crc);
  message[5] = static_cast<std::uint8_t>(crc >> 8);

  output[0] = mode == kProtectWhole ? 'C' : 'D';
  // memmove, because output and message may overlap.
  std::memmove(output + 1, message, static_cast<std::size_t>(length));
  if (mode == kProtectWhole) {
    int rounded = RoundUp16(length);
    // The padding bytes carry no meaning; zeros keep the output reproducible.
    std::memset(output + 1 + length, 0, static_cast<std::size_t>(rounded - length));
    if (!AesCbc(true, key, output + 1, output + 1, rounded)) return -33;
    // Example: a 20-byte 'C' message pads to 32 bytes and returns 33.
    return rounded + 1;
  }
  if (!AesCbc(true, key, output + 1, output + 1, kAesBlock)) return -33;
  // 'D' output is the prefix plus the unrounded length.
  return length + 1;
}

DecryptResult DecryptEx(const std::uint8_t* input, int available, std::uint8_t* output,
                        int capacity, const std::uint8_t* key) {
  DecryptResult r;
  if (available <= 0) return r;
  // Any first byte other than 'C' or 'D' is read as the high byte of a plain message's big-endian
  // length.
  if (input[0] != 'C' && input[0] != 'D') {
    r.mode = kProtectNone;
    if (available < 2) return r;
    int L = GetBE16(input);
    if (L < kMinPlainLength) {
      r.status = DecryptStatus::kInvalid;
      return r;
    }
    // Too few bytes so far is incomplete, not invalid, so the caller can wait for more.
    if (L > available) return r;
    if (capacity < L) {
      r.status = DecryptStatus::kInvalid;
      return r;
    }
    std::memcpy(output, input, static_cast<std::size_t>(L));
    r.status = DecryptStatus::kOk;
    r.length = L;
    r.consumed = L;
    return r;
  }

  const bool whole = input[0] == 'C';
  r.mode = whole ? kProtectWhole : kProtectHead;
  // Before the packet key exists nothing protected can be judged yet.
  if (key == nullptr) return r;
  // A whole block after the prefix is needed to learn L, so 17 available bytes is the least that
  // goes on.
  if (available <= kAesBlock) return r;
  if (capacity < kAesBlock) {
    r.status = DecryptStatus::kInvalid;
    return r;
  }
  std::uint8_t head[kAesBlock];
  if (!AesCbc(false, key, input + 1, head, kAesBlock)) {
    r.status = DecryptStatus::kInvalid;
    return r;
  }
  // The length is read from the deciphered head because the prefix hides it. In CBC the first
  // block deciphers on its own.
  const int L = GetBE16(head);
  if (L < (whole ? kMinWholeLength : kMinHeadLength)) {
    r.status = DecryptStatus::kInvalid;
    return r;
  }
  // Example: 'C' with L = 20 needs span 32, so 33 input bytes and 32 output bytes. 'D' with L = 20
  // needs 21 input bytes and 20 output bytes.
  const int span = whole ? RoundUp16(L) : L;
  if (L > available - 1) return r;
  if (whole && available < span + 1) return r;
  if (capacity < span) {
    r.status = DecryptStatus::kInvalid;
    return r;
  }

  if (whole) {
    if (!AesCbc(false, key, input + 1, output, span)) {
      r.status = DecryptStatus::kInvalid;
      return r;
    }
  } else {
    std::memcpy(output, head, kAesBlock);
    // For 'D', the bytes after the first block were sent in plain and are copied as they stand; L
    // >= 16 was checked above.
    std::memcpy(output + kAesBlock, input + 1 + kAesBlock, static_cast<std::size_t>(L - kAesBlock));
  }
  // Besides a matching CRC, byte 3 must exceed 1, or the message is invalid.
  if (!CrcMatches(output, whole ? L : kMinHeadLength) || output[3] <= 1) {
    r.status = DecryptStatus::kInvalid;
    return r;
  }
  r.status = DecryptStatus::kOk;
  r.length = L;
  // consumed counts the prefix byte, and for 'C' also the padding.
  r.consumed = whole ? span + 1 : L + 1;
  return r;
}

int Decrypt(const std::uint8_t* input, int available, std::uint8_t* output, int capacity,
            const std::uint8_t* key, int* mode) {
  DecryptResult r = DecryptEx(input, available, output, capacity, key);
  if (mode) *mode = r.mode;
  // Incomplete and invalid both give 0, and mode is still reported for either.
  return r.status == DecryptStatus::kOk ? r.length : 0;
}

}  // namespace qeb::net
