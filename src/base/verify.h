// Message digest by OpenSSL name ("md5", "sha512", ...).
#pragma once

#include <openssl/evp.h>

#include <memory>

class CVerify {
 public:
  CVerify();
  ~CVerify();
  CVerify(const CVerify&) = delete;
  CVerify& operator=(const CVerify&) = delete;

  bool SetAlgorithm(const char* name);
  bool Initialize();
  // 0, -1 for invalid data, -2 when no digest has been initialised.
  int AppendData(const void* data, int len);
  // Copies the digest into the caller's 64-byte buffer `digest` and its
  // length into *length. 1 on success, -1 for null arguments, -2 when no
  // digest was running.
  int Finalize(unsigned char*& digest, int* length);

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  std::unique_ptr<EVP_MD_CTX, CtxFree> m_ctx;
  const EVP_MD* m_md = nullptr;
  char m_name[64] = {};
  unsigned char m_digest[64] = {};
  int m_digestLen = 0;
  bool m_running = false;
};
