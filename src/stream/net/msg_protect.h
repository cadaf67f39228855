// Message protection shared by both peer transports.
//
// Every peer message starts with its total length as a 16-bit big-endian
// number. A protected message goes out as one prefix byte ('C': the whole
// message enciphered, 'D': only its first 16 bytes) followed by the
// message, enciphered with AES-256-CBC under a zero IV. Before enciphering,
// bytes 6-7 get the low 16 bits of the synchronised clock and bytes 4-5 a
// CRC-16/X-25 (low byte first) of the message ('C') or of its first 16
// bytes ('D').
#pragma once

#include <cstddef>
#include <cstdint>

namespace qeb::net {

enum ProtectMode : int {
  kProtectNone = 0,   // plain
  kProtectWhole = 1,  // prefix 'C'
  kProtectHead = 2,   // prefix 'D'
};

constexpr int kKeySize = 32;
constexpr int kAesBlock = 16;
// Size of the work buffer every send protects into and of the TCP
// receive buffer.
constexpr int kWorkBufferSize = 65536;

// Smallest framed lengths a receiver accepts: a plain message must at
// least hold its length field, a 'C' message the check value and clock
// (bytes 4-7), a 'D' message the whole enciphered head.
constexpr int kMinPlainLength = 2;
constexpr int kMinWholeLength = 8;
constexpr int kMinHeadLength = 16;

// CRC-16/X-25: reflected polynomial 0x1021, initial value 0xFFFF, result
// inverted. "123456789" gives 0x906E.
std::uint16_t Crc16X25(const std::uint8_t* data, std::size_t length);

inline int RoundUp16(int n) { return (n + 15) & ~15; }

// Protects `message` (mode 1 or 2) or copies it (mode 0) into `output`.
// Bytes 4-7 of `message` are overwritten in modes 1 and 2. Returns the
// output length, or -31 (mode out of range, or a message too short for
// its mode), -32 (no key), -33 (output smaller than the rounded-up length
// plus one, in every mode).
int Encrypt(std::uint8_t* message, int length, std::uint8_t* output, int capacity, int mode,
            const std::uint8_t* key);

// What DecryptEx found at the front of the received bytes.
enum class DecryptStatus {
  kIncomplete,  // not all of the message is there yet (or no key yet)
  kInvalid,     // never becomes a valid message
  kOk,
};

struct DecryptResult {
  DecryptStatus status = DecryptStatus::kIncomplete;
  int length = 0;    // the message length L (kOk)
  int consumed = 0;  // input bytes the message takes (kOk)
  int mode = 0;      // 0 plain, 1 'C', 2 'D' (kOk and kInvalid)
};

// Checks and unprotects the message at the front of `input` into
// `output`. `output` needs L bytes, or L rounded up to 16 for 'C'
// (`capacity` short of that is invalid). A null key means the packet key
// does not exist yet: protected input is then incomplete, not invalid.
DecryptResult DecryptEx(const std::uint8_t* input, int available, std::uint8_t* output,
                        int capacity, const std::uint8_t* key);

// The same folded into one number: L for a whole valid message, else 0.
int Decrypt(const std::uint8_t* input, int available, std::uint8_t* output, int capacity,
            const std::uint8_t* key, int* mode);

// Where the clock stamp comes from (default: the synchronised clock);
// nullptr restores the default.
void SetProtectClock(std::uint32_t (*clock)());

}  // namespace qeb::net
