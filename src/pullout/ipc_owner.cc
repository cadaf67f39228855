/*
 * Gets an object's id through the caller's get and stat calls: first an exclusive create, and when
 * the key is already taken, the existing object, accepted only if its owner and creator are both
 * the effective user; otherwise it prints why and returns kForeignObject.
 */
#include "pullout/ipc_owner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qeb::pullout {

namespace {

void Refuse(const char* what, key_t key, const char* why, std::FILE* log) {
  std::fprintf(log, "The %s (key 0x%08x) belongs to another user (%s): refusing to run.\n", what,
               static_cast<unsigned>(key), why);
  std::fflush(log);
}

}  // namespace

int GetOwnObject(const char* what, key_t key, const IpcCalls& calls, std::FILE* log) {
  const uid_t me = ::geteuid();
  // An object that goes between the two looks is made anew.
  for (int attempt = 0;; ++attempt) {
    int id = calls.get(IPC_CREAT | IPC_EXCL | 0600);
    // Success, or any failure other than EEXIST, goes straight back with errno as the get call
    // left it.
    if (id >= 0 || errno != EEXIST) return id;
    id = calls.get(0);
    // A fourth ENOENT in a row is not retried but returned as -1.
    if (id < 0 && errno == ENOENT && attempt < 3) continue;
    if (id < 0 && errno == EACCES) {
      // Not even readable for us: made by someone else for themselves.
      Refuse(what, key, std::strerror(errno), log);
      return kForeignObject;
    }
    if (id < 0) return id;
    ipc_perm perm{};
    if (!calls.stat(id, perm)) return -1;
    if (perm.uid == me && perm.cuid == me) return id;
    char why[96];
    std::snprintf(why, sizeof why, "owner uid %u, creator uid %u, this user uid %u",
                  static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
                  static_cast<unsigned>(me));
    Refuse(what, key, why, log);
    return kForeignObject;
  }
}

}  // namespace qeb::pullout
