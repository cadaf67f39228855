/*
 * Wraps an OpenSSL cipher chosen by name for encryption (mode 1) or decryption (mode 0).
 * Initialize stores the key and IV in fixed fields and readies the matching context. Then either
 * CryptData processes one whole buffer, or AppendData feeds pieces that Finalize completes. Each
 * path resets the context when it ends, so every run needs a fresh Initialize; the piecewise
 * output is kept in an internal buffer per mode.
 */
#include "base/evp_encrypt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include "base/diag.h"

CEvpEncrypt::CEvpEncrypt()
    : m_ctxEncrypt(EVP_CIPHER_CTX_new()), m_ctxDecrypt(EVP_CIPHER_CTX_new()) {
  Init();
}

CEvpEncrypt::~CEvpEncrypt() {
  // Key material and plain text do not outlive the object.
  OPENSSL_cleanse(m_key, sizeof m_key);
  OPENSSL_cleanse(m_encBuf, sizeof m_encBuf);
  OPENSSL_cleanse(m_decBuf, sizeof m_decBuf);
}

void CEvpEncrypt::Init() {
  m_encLen = 0;
  m_decLen = 0;
  std::memset(m_name, 0, sizeof m_name);
  std::memset(m_encBuf, 0, sizeof m_encBuf);
  std::memset(m_decBuf, 0, sizeof m_decBuf);
  std::memset(m_iv, 0, sizeof m_iv);
}

int CEvpEncrypt::Initialize(const char* name, const unsigned char* key, int keyLen, int mode,
                            const unsigned char* iv, int ivLen) {
  // Returns -1 for a missing name or key or a key length outside 1..kKeySize, -3 for an unknown
  // cipher, -4 for oversize or failed set-up, and -6 for a mode other than 0 or 1.
  if (name == nullptr || key == nullptr || keyLen <= 0 || keyLen > kKeySize) return -1;

  // Copied into the fixed name field, so a longer name is cut short before the lookup.
  std::snprintf(m_name, sizeof m_name, "%s", name);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(m_name);
  if (cipher == nullptr) {
    qeb::diag::Out("Unknown digest %s\n", name);
    return -3;
  }
  // The key and IV fields are fixed in size; a cipher that needs more
  // cannot be served from them.
  if (EVP_CIPHER_get_key_length(cipher) > kKeySize || EVP_CIPHER_get_iv_length(cipher) > kIvSize) {
    return -4;
  }
  m_cipher = cipher;

  std::memset(m_key, 0, sizeof m_key);
  // A shorter key is zero-filled to the full field, and SetUp always hands over the whole field.
  std::memcpy(m_key, key, static_cast<std::size_t>(keyLen));
  std::memset(m_iv, 0, sizeof m_iv);
  if (iv != nullptr && ivLen > 0) {
    // A longer IV is cut to kIvSize bytes; a missing one leaves the field zero-filled.
    std::memcpy(m_iv, iv, static_cast<std::size_t>(std::min(ivLen, kIvSize)));
  }

  m_mode = mode;
  if (mode == 1) {
    m_encLen = 0;
    std::memset(m_encBuf, 0, sizeof m_encBuf);
    return SetUp(m_ctxEncrypt.get(), 1);
  }
  if (mode == 0) {
    m_decLen = 0;
    std::memset(m_decBuf, 0, sizeof m_decBuf);
    return SetUp(m_ctxDecrypt.get(), 0);
  }
  return -6;
}

int CEvpEncrypt::SetUp(EVP_CIPHER_CTX* ctx, int enc) {
  // A context that failed to allocate in the constructor ends here as -4.
  if (ctx == nullptr) return -4;
  EVP_CIPHER_CTX_reset(ctx);
  // The first init only binds the cipher, so the key length can be adjusted before key and IV are
  // set.
  if (EVP_CipherInit_ex(ctx, m_cipher, nullptr, nullptr, nullptr, enc) != 1) {
    EVP_CIPHER_CTX_reset(ctx);
    return -4;
  }
  // Always a 32-byte key; a cipher of fixed, shorter length keeps its own.
  if (EVP_CIPHER_CTX_get_key_length(ctx) != kKeySize) {
    EVP_CIPHER_CTX_set_key_length(ctx, kKeySize);
  }
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, m_key, m_iv, enc) != 1) {
    EVP_CIPHER_CTX_reset(ctx);
    return -4;
  }
  return 0;
}

EVP_CIPHER_CTX* CEvpEncrypt::CurrentCtx(const char* func) {
  EVP_CIPHER_CTX* ctx = m_mode == 1 ? m_ctxEncrypt.get() : m_ctxDecrypt.get();
  if (ctx == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) {
    qeb::diag::Out(m_mode == 1 ? "%s - ctxEncryptCipher null" : "%s - ctxDecryptCipher null", func);
    return nullptr;
  }
  return ctx;
}

int CEvpEncrypt::CryptData(const void* in, int inLen, void* out) {
  if (in == nullptr || out == nullptr || inLen <= 0) {
    qeb::diag::Out("%s - In or Out Buffer is invalid.", "CryptData");
    return -1;
  }
  if (m_mode != 0 && m_mode != 1) return -1;
  EVP_CIPHER_CTX* ctx = CurrentCtx("CryptData");
  // Also -2 after a finished run, since the reset clears the context's cipher until the next
  // Initialize.
  if (ctx == nullptr) return -2;

  unsigned char* buf = m_mode == 1 ? m_encBuf : m_decBuf;
  const auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  int total = 0;
  bool ok = true;

  // Input goes through in kStep chunks, then the remainder and the final block; each piece's
  // output is copied to out at once, so out must have room for everything the cipher produces.
  int steps = inLen / kStep;
  for (int i = 0; ok && i < steps; ++i) {
    std::memset(buf, 0, kBufSize);
    int n = 0;
    ok = EVP_CipherUpdate(ctx, buf, &n, src, kStep) == 1;
    if (!ok) break;
    std::memcpy(dst, buf, static_cast<std::size_t>(n));
    src += kStep;
    dst += n;
    total += n;
  }
  if (ok) {
    int rem = inLen % kStep;
    std::memset(buf, 0, kBufSize);
    int n = 0;
    if (rem > 0) ok = EVP_CipherUpdate(ctx, buf, &n, src, rem) == 1;
    int fin = 0;
    // A failing final step (wrong key, bad padding) is a failure, not a
    // shorter result.
    if (ok) ok = EVP_CipherFinal_ex(ctx, buf + n, &fin) == 1;
    if (ok) {
      std::memcpy(dst, buf, static_cast<std::size_t>(n + fin));
      total += n + fin;
    }
  }
  // Reset on success and failure alike, and the scratch buffer is wiped.
  EVP_CIPHER_CTX_reset(ctx);
  OPENSSL_cleanse(buf, kBufSize);
  return ok ? total : -5;
}

int CEvpEncrypt::AppendData(const void* in, int len) {
  if (in == nullptr || len <= 0) {
    qeb::diag::Out("%s - Cannot append invalid check data.", "AppendData");
    return -1;
  }
  if (m_mode != 0 && m_mode != 1) return -1;
  EVP_CIPHER_CTX* ctx = CurrentCtx("AppendData");
  if (ctx == nullptr) return -2;

  int& held = m_mode == 1 ? m_encLen : m_decLen;
  unsigned char* buf = m_mode == 1 ? m_encBuf : m_decBuf;
  // Rejects input that would take the held total past kStreamLimit, comparing against the room
  // left so no sum can overflow.
  if (len > kStreamLimit - held) return -3;
  // The buffer is cleared only when a new stream starts; later pieces land after the output
  // already held.
  if (held == 0) std::memset(buf, 0, kBufSize);
  int n = 0;
  if (EVP_CipherUpdate(ctx, buf + held, &n, static_cast<const unsigned char*>(in), len) != 1) {
    EVP_CIPHER_CTX_reset(ctx);
    held = 0;
    OPENSSL_cleanse(buf, kBufSize);
    // A failed piece throws away the whole stream, not just this piece.
    return -5;
  }
  held += n;
  return 0;
}

int CEvpEncrypt::Finalize(unsigned char*& out, int* outLen) {
  if (m_mode != 0 && m_mode != 1) return -1;
  EVP_CIPHER_CTX* ctx = CurrentCtx("Finalize");
  if (ctx == nullptr) return -2;

  int& held = m_mode == 1 ? m_encLen : m_decLen;
  unsigned char* buf = m_mode == 1 ? m_encBuf : m_decBuf;
  int fin = 0;
  // The final block lands right after the held output.
  bool ok = EVP_CipherFinal_ex(ctx, buf + held, &fin) == 1;
  EVP_CIPHER_CTX_reset(ctx);
  if (!ok) {
    held = 0;
    OPENSSL_cleanse(buf, kBufSize);
    return -5;
  }
  int total = held + fin;
  // out points into this object's buffer, terminated there; it is cleared when the next stream of
  // that mode starts and cleansed on destruction.
  buf[total] = 0;
  out = buf;
  if (outLen != nullptr) *outLen = total;
  // held goes back to 0 so the next AppendData starts a new stream.
  held = 0;
  return 0;
}
