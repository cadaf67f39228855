// Binary data as text without zero bytes and quotes: a first byte e, then
// every input byte shifted down by e, with the three shifted values that
// cannot appear in the text (0, 1 and the quote 39) escaped as 1 followed
// by 1, 2 or 3. e is chosen so that as few bytes as possible need escaping.
#include <cstdlib>
#include <cstring>

#include "ads/store/lite_db.h"

namespace {

constexpr int kQuote = 39;

}  // namespace

int qebdb_encode_binary(const unsigned char* in, int n, unsigned char* out) {
  if (n <= 0) {
    out[0] = 'x';
    out[1] = 0;
    return 1;
  }
  int counts[256] = {};
  for (int i = 0; i < n; ++i) counts[in[i]]++;

  int best = n;
  int e = 0;
  for (int i = 1; i < 256; ++i) {
    if (i == kQuote) continue;
    int sum = counts[i] + counts[(i + 1) & 0xff] + counts[(i + kQuote) & 0xff];
    if (sum < best) {
      best = sum;
      e = i;
      if (sum == 0) break;
    }
  }

  int j = 0;
  out[j++] = static_cast<unsigned char>(e);
  for (int i = 0; i < n; ++i) {
    int c = (in[i] - e) & 0xff;
    if (c == 0) {
      out[j++] = 1;
      out[j++] = 1;
    } else if (c == 1) {
      out[j++] = 1;
      out[j++] = 2;
    } else if (c == kQuote) {
      out[j++] = 1;
      out[j++] = 3;
    } else {
      out[j++] = static_cast<unsigned char>(c);
    }
  }
  out[j] = 0;
  return j;
}

int qebdb_decode_binary(const unsigned char* in, unsigned char* out) {
  // Reading stops at the terminator, and an escape byte always needs a
  // second byte: a text that ends right after 1 meets the terminator as
  // that second byte and is refused.
  int e = in[0];
  if (e == 0) return 0;
  int i = 1;
  int j = 0;
  int c;
  while ((c = in[i++]) != 0) {
    if (c == 1) {
      int d = in[i++];
      if (d == 1) {
        c = 0;
      } else if (d == 2) {
        c = 1;
      } else if (d == 3) {
        c = kQuote;
      } else {
        return -1;
      }
    }
    out[j++] = static_cast<unsigned char>((c + e) & 0xff);
  }
  return j;
}

// ---------------------------------------------------------------- QEBDBCtrolBinary

QEBDBCtrolBinary::~QEBDBCtrolBinary() { clear(); }

void QEBDBCtrolBinary::clear() {
  std::free(m_pBuf);
  m_pBuf = nullptr;
  m_nBinaryLen = 0;
  m_nBufferLen = 0;
  m_nEncodedLen = 0;
  m_bEncoded = false;
}

unsigned char* QEBDBCtrolBinary::allocBuffer(int size) {
  clear();
  m_pBuf = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
  if (m_pBuf == nullptr) throw QEBDBCtrolException(QEBDB_LAYER_ERROR, "Cannot allocate memory");
  m_nBufferLen = size;
  return m_pBuf;
}

void QEBDBCtrolBinary::setBinary(const unsigned char* data, int length) {
  if (length < 0) length = 0;
  // Room for the encoded form, which is at most 3 bytes in 254 longer.
  allocBuffer(static_cast<int>(static_cast<long long>(length) * 257 / 254 + 3));
  if (length > 0) std::memcpy(m_pBuf, data, static_cast<std::size_t>(length));
  m_nBinaryLen = length;
  m_bEncoded = false;
}

void QEBDBCtrolBinary::setEncoded(const unsigned char* text) {
  std::size_t len = std::strlen(reinterpret_cast<const char*>(text));
  allocBuffer(static_cast<int>(len + 1));
  std::memcpy(m_pBuf, text, len + 1);
  m_nEncodedLen = static_cast<int>(len);
  m_nBinaryLen = 0;
  m_bEncoded = true;
}

const unsigned char* QEBDBCtrolBinary::getEncoded() {
  if (m_pBuf == nullptr) setBinary(nullptr, 0);
  if (!m_bEncoded) {
    // Encoding in place needs the input apart from the output.
    unsigned char* copy = static_cast<unsigned char*>(
        std::malloc(static_cast<std::size_t>(m_nBinaryLen > 0 ? m_nBinaryLen : 1)));
    if (copy == nullptr) throw QEBDBCtrolException(QEBDB_LAYER_ERROR, "Cannot allocate memory");
    if (m_nBinaryLen > 0) std::memcpy(copy, m_pBuf, static_cast<std::size_t>(m_nBinaryLen));
    m_nEncodedLen = qebdb_encode_binary(copy, m_nBinaryLen, m_pBuf);
    std::free(copy);
    m_bEncoded = true;
  }
  return m_pBuf;
}

const unsigned char* QEBDBCtrolBinary::getBinary() {
  if (m_pBuf == nullptr) setBinary(nullptr, 0);
  if (m_bEncoded) {
    int n = qebdb_decode_binary(m_pBuf, m_pBuf);
    if (n < 0) throw QEBDBCtrolException(QEBDB_LAYER_ERROR, "Cannot decode binary");
    m_nBinaryLen = n;
    m_bEncoded = false;
  }
  return m_pBuf;
}

int QEBDBCtrolBinary::getBinaryLength() {
  getBinary();
  return m_nBinaryLen;
}
