/*
 * Keeps this computer's peer id and moves it to and from the PID file. GenerateUniquePeerId builds
 * the id from the first Ethernet address and a random byte. SavePeerId enciphers the id with its
 * MD5 digest into m_content and writes it; LoadPeerId reads m_content back and accepts the id only
 * when the digest matches. The file path is tried first in the system folder, then in the user
 * folder, both set by Initialize, which must run before loading or saving: with neither path set,
 * both fail with -1.
 */
#include "stream/bridge/unique_peer_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/evp_encrypt.h"
#include "base/program_key.h"
#include "base/settings.h"

namespace {

constexpr char kCipher[] = "aes-256-cbc";

// mkdir -p; folders made here are owner-only. Failure is not reported: the
// file open that follows decides.
void MakeFolders(const std::string& path) {
  if (path.empty()) return;
  std::string part;
  // Each pass extends the prefix to the next slash and creates it. For "/a/b" the search starts
  // past index 0, giving "/a" and then "/a/b"; the loop ends when find returns npos, after the
  // whole path.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    // An existing folder is accepted; any other failure stops the creation of deeper folders.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::string PidPath(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return {};
  return std::string(folder) + "/PID";
}

// Reads until end of file or until cap bytes. At exactly cap it probes one more byte, and any
// further byte or read error fails the whole read, so a 513-byte file is refused with a cap of
// 512. EINTR retries.
bool ReadAll(int fd, unsigned char* buf, int cap, int* got) {
  int total = 0;
  for (;;) {
    ssize_t n = read(fd, buf + total, static_cast<std::size_t>(cap - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
    if (total == cap) {
      // Anything more means the file is longer than allowed.
      unsigned char extra;
      ssize_t m;
      do {
        m = read(fd, &extra, 1);
      } while (m < 0 && errno == EINTR);
      if (m != 0) return false;
      break;
    }
  }
  *got = total;
  return true;
}

// Loops over short writes, retrying on EINTR; any other error fails the write.
bool WriteAll(int fd, const unsigned char* data, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, static_cast<std::size_t>(len - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<int>(n);
  }
  return true;
}

}  // namespace

CUniquePeerId* CUniquePeerId::GetInstance() {
  static CUniquePeerId instance;
  return &instance;
}

// Copies the first 32 bytes of the program key, so ProgramKey must yield at least that many. The
// random source is one random_device shared by every call.
CUniquePeerId::CUniquePeerId() : m_digest(std::make_unique<CVerify>()) {
  m_digest->SetAlgorithm("md5");
  auto key = qeb::ProgramKey();
  std::memcpy(m_key, key.data(), sizeof m_key);
  m_lister = qeb::ListLinkAddresses;
  m_random = [] {
    static std::random_device dev;
    return static_cast<unsigned int>(dev());
  };
}

// Always returns 0. A null or empty folder leaves its earlier path as it was.
int CUniquePeerId::Initialize(const char* systemFolder, const char* userFolder) {
  if (systemFolder != nullptr && systemFolder[0] != '\0') {
    MakeFolders(systemFolder);
    m_firstPath = PidPath(systemFolder);
  }
  if (userFolder != nullptr && userFolder[0] != '\0') {
    MakeFolders(userFolder);
    m_secondPath = PidPath(userFolder);
  }
  return 0;
}

int CUniquePeerId::Initialize() {
  const std::string shared = qeb::settings::SharedFolder();
  const std::string user = qeb::settings::UserFolder();
  return Initialize(shared.c_str(), user.c_str());
}

int CUniquePeerId::GenerateUniquePeerId() {
  std::array<std::uint8_t, 6> mac{};
  if (!m_lister || !qeb::FirstEthernetAddress(m_lister(), &mac)) return -1;
  // Without a random source the byte is 0. r % 255 keeps it in 0..254: for example, r = 300 gives
  // 45.
  unsigned int r = m_random ? m_random() : 0;
  m_peerId[0] = mac[0];
  m_peerId[1] = mac[1];
  m_peerId[2] = 1;  // bit 7 clear: an ordinary client
  m_peerId[3] = static_cast<unsigned char>(r % 255);
  std::memcpy(m_peerId + 4, mac.data() + 2, 4);
  return 0;
}

int CUniquePeerId::LoadPeerId() {
  if (LoadFromFile() != 0) return -1;
  return DecryptPid();
}

int CUniquePeerId::SavePeerId() {
  if (EncryptPid() != 0) return -1;
  return SaveToFile();
}

int CUniquePeerId::LoadFromFile() {
  int fd = -1;
  // The second path is tried only when the first is unset or cannot be opened. Once one opens,
  // failing checks below do not fall back to the other.
  for (const std::string* path : {&m_firstPath, &m_secondPath}) {
    if (path->empty()) continue;
    // Non-blocking so that a FIFO planted in the folder cannot hang us.
    fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) break;
  }
  if (fd < 0) return -1;

  struct stat st{};
  int got = 0;
  // Only a regular file of at most kMaxFile bytes is read. On any failure m_contentLen is zeroed,
  // so DecryptPid refuses the content.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFile &&
            ReadAll(fd, m_content, kMaxFile, &got);
  close(fd);
  if (!ok) {
    m_contentLen = 0;
    return -1;
  }
  m_contentLen = got;
  return 0;
}

int CUniquePeerId::SaveToFile() {
  int fd = -1;
  for (const std::string* path : {&m_firstPath, &m_secondPath}) {
    if (path->empty()) continue;
    // Never follow a link planted in place of the file.
    fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
  }
  if (fd < 0) return -1;
  bool ok = WriteAll(fd, m_content, m_contentLen);
  // A failing close counts as a failed save.
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

bool CUniquePeerId::Md5(const unsigned char* data, int len, unsigned char* out, int* outLen) {
  *outLen = 0;
  if (!m_digest->Initialize() || m_digest->AppendData(data, len) != 0) return false;
  return m_digest->Finalize(out, outLen) == 1;
}

int CUniquePeerId::DecryptPid() {
  if (!m_digest || m_contentLen <= 0) return -1;
  CEvpEncrypt cipher;
  if (cipher.Initialize(kCipher, m_key, 32, 0) != 0) return -1;
  // The buffer leaves 32 bytes beyond the largest file for the cipher's output.
  unsigned char plain[kMaxFile + 32] = {};
  int n = cipher.CryptData(m_content, m_contentLen, plain);
  if (n < kIdSize) return -1;

  unsigned char digest[64] = {};
  int len = 0;
  if (!Md5(plain, kIdSize, digest, &len)) return -1;
  // The decrypted text must be exactly the id plus its digest. With a 16-byte MD5 digest n must be
  // 24, and the trailing bytes must equal the digest of the first 8; otherwise m_peerId is left
  // unchanged.
  if (len == 0 || len != n - kIdSize || std::memcmp(digest, plain + kIdSize, len) != 0) {
    return -1;
  }
  std::memcpy(m_peerId, plain, kIdSize);
  return 0;
}

int CUniquePeerId::EncryptPid() {
  if (!m_digest) return -1;
  unsigned char plain[kIdSize + 64] = {};
  std::memcpy(plain, m_peerId, kIdSize);
  unsigned char* digest = plain + kIdSize;
  int len = 0;
  // Only a 16-byte digest is accepted, so the plaintext is always 24 bytes: the id, then its
  // digest.
  if (!Md5(m_peerId, kIdSize, digest, &len) || len != 16) return -1;

  CEvpEncrypt cipher;
  if (cipher.Initialize(kCipher, m_key, 32, 1) != 0) return -1;
  int n = cipher.CryptData(plain, kIdSize + len, m_content);
  // A failed encryption leaves no content length behind.
  if (n < 1) {
    m_contentLen = 0;
    return -1;
  }
  m_contentLen = n;
  return 0;
}
