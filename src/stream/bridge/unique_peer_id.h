// This computer's 8-byte peer id and its enciphered "PID" file.
//
// Id layout: hardware address bytes 0-1, the value 1, a random byte 0..254,
// hardware address bytes 2-5. The file is AES-256-CBC (program key, zero
// IV) of the id followed by its MD5 digest: 32 bytes. It lives in the
// shared folder, or in the per-user folder when the shared one cannot be
// opened (reading and writing each try the shared one first).
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/verify.h"
#include "stream/bridge/link_address.h"

class CUniquePeerId {
 public:
  static constexpr int kIdSize = 8;
  static constexpr int kMaxFile = 512;

  using RandomSource = std::function<unsigned int()>;

  // The process-wide object.
  static CUniquePeerId* GetInstance();

  CUniquePeerId();
  CUniquePeerId(const CUniquePeerId&) = delete;
  CUniquePeerId& operator=(const CUniquePeerId&) = delete;

  // Folder + "/PID" become the first and second paths; a null or empty
  // folder leaves its path unset. Missing folders are created (owner-only).
  int Initialize(const char* systemFolder, const char* userFolder);
  // The same with the shared and per-user folders from the settings.
  int Initialize();

  // 0, or -1 when no Ethernet address is found.
  int GenerateUniquePeerId();
  const unsigned char* GetPeerId() const { return m_peerId; }
  // Uses the given id for this process (nothing is written): lets several
  // nodes run on one computer with ids of their own.
  void SetPeerId(const unsigned char* id) { std::memcpy(m_peerId, id, kIdSize); }

  // 0 when a valid id was read (the id is unchanged otherwise).
  int LoadPeerId();
  int SavePeerId();

  int LoadFromFile();
  int SaveToFile();
  int DecryptPid();
  int EncryptPid();

  // Seams for tests: where hardware addresses and the random byte come from.
  void SetLinkLister(qeb::LinkAddressLister lister) { m_lister = std::move(lister); }
  void SetRandomSource(RandomSource random) { m_random = std::move(random); }

  const std::string& FirstPath() const { return m_firstPath; }
  const std::string& SecondPath() const { return m_secondPath; }

 private:
  bool Md5(const unsigned char* data, int len, unsigned char* out, int* outLen);

  std::string m_firstPath;
  std::string m_secondPath;
  unsigned char m_peerId[kIdSize] = {};
  unsigned char m_content[kMaxFile] = {};
  int m_contentLen = 0;
  unsigned char m_key[32] = {};
  std::unique_ptr<CVerify> m_digest;
  qeb::LinkAddressLister m_lister;
  RandomSource m_random;
};
