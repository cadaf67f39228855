/*
 * Wraps an OpenSSL digest context. SetAlgorithm stores the digest name, Initialize looks it up and
 * starts the context, AppendData feeds bytes, and Finalize writes the result and resets the
 * context, so each new digest needs a new Initialize.
 */
#include "base/verify.h"

#include <cstdio>
#include <cstring>
#include "base/diag.h"

CVerify::CVerify() : m_ctx(EVP_MD_CTX_new()) {}

CVerify::~CVerify() = default;

bool CVerify::SetAlgorithm(const char* name) {
  if (name == nullptr) {
    qeb::diag::Out("Algorithm can not be set NULL.");
    return false;
  }
  std::snprintf(m_name, sizeof m_name, "%s", name);
  return true;
}

bool CVerify::Initialize() {
  const EVP_MD* md = EVP_get_digestbyname(m_name);
  if (md == nullptr) {
    qeb::diag::Out("Unknown digest %s\n", m_name);
    return false;
  }
  // A context that EVP_MD_CTX_new failed to allocate leaves m_running false, so AppendData and
  // Finalize then return -2.
  if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), md, nullptr) != 1) {
    m_running = false;
    return false;
  }
  m_md = md;
  m_running = true;
  return true;
}

int CVerify::AppendData(const void* data, int len) {
  if (data == nullptr || len <= 0) {
    qeb::diag::Out("Cannot append invalid check data.");
    return -1;
  }
  if (!m_running) return -2;
  return EVP_DigestUpdate(m_ctx.get(), data, static_cast<std::size_t>(len)) == 1 ? 0 : -2;
}

int CVerify::Finalize(unsigned char*& digest, int* length) {
  if (digest == nullptr || length == nullptr) {
    qeb::diag::Out("Invalid parameter(s)\n");
    return -1;
  }
  if (!m_running) return -2;
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(m_ctx.get(), m_digest, &len);
  m_running = false;
  m_digestLen = ok == 1 ? static_cast<int>(len) : 0;
  // The context is reset even when finalising failed; on success the return value is this reset's
  // result, 1 when it succeeds.
  int result = EVP_MD_CTX_reset(m_ctx.get());
  if (ok != 1) return -2;
  if (m_digestLen != 0) {
    std::memcpy(digest, m_digest, static_cast<std::size_t>(m_digestLen));
    *length = m_digestLen;
  }
  return result;
}
