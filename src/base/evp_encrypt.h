// Symmetric cipher by OpenSSL name (the system uses AES-256-CBC with
// 32-byte keys and a zero IV), whole-buffer or streaming.
//
// Result codes: 0 success, -1 bad arguments or mode, -2 no cipher set up in
// the current direction, -3 streaming buffer full, -4 the cipher could not
// be set up, -5 the cipher failed (for example wrong key or bad padding
// when deciphering), -6 unknown mode.
#pragma once

#include <openssl/evp.h>

#include <memory>

class CEvpEncrypt {
 public:
  static constexpr int kKeySize = 32;
  static constexpr int kIvSize = 16;
  static constexpr int kStep = 1024;
  // Streaming input is refused once the bytes held would pass this.
  static constexpr int kStreamLimit = 1151;

  CEvpEncrypt();
  ~CEvpEncrypt();
  CEvpEncrypt(const CEvpEncrypt&) = delete;
  CEvpEncrypt& operator=(const CEvpEncrypt&) = delete;

  // mode 1 enciphers, 0 deciphers. Without an IV (or ivLen <= 0) the IV is
  // sixteen zero bytes.
  int Initialize(const char* name, const unsigned char* key, int keyLen, int mode,
                 const unsigned char* iv = nullptr, int ivLen = 0);

  // Whole buffer; `out` needs room for inLen plus one cipher block.
  // Returns the bytes written, or a negative code. The direction's context
  // is spent afterwards: the next call needs another Initialize.
  int CryptData(const void* in, int inLen, void* out);

  // Streaming: feeds bytes into the direction's internal buffer.
  int AppendData(const void* in, int len);
  // Ends the stream: `out` points at the internal buffer (NUL-terminated,
  // valid until the next Initialize/AppendData/CryptData of the direction)
  // and *outLen holds its length.
  int Finalize(unsigned char*& out, int* outLen);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

  // Room for the streaming bound plus what the last update and the final
  // block can add (each at most two cipher blocks) and the NUL.
  static constexpr int kBufSize = 1152 + 2 * EVP_MAX_BLOCK_LENGTH + 1;

  void Init();
  EVP_CIPHER_CTX* CurrentCtx(const char* func);
  int SetUp(EVP_CIPHER_CTX* ctx, int enc);

  CtxPtr m_ctxEncrypt;
  CtxPtr m_ctxDecrypt;
  const EVP_CIPHER* m_cipher = nullptr;
  char m_name[64] = {};
  unsigned char m_key[kKeySize] = {};
  unsigned char m_iv[kIvSize] = {};
  int m_encLen = 0;
  int m_decLen = 0;
  int m_mode = 0;
  unsigned char m_encBuf[kBufSize] = {};
  unsigned char m_decBuf[kBufSize] = {};
};
