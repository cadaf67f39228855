// The helper's System V objects (the command queue, the single-run
// segment) have fixed keys, so another local user could make them first:
// on a queue of theirs they could steer the helper, and by holding a
// segment of theirs keep it alive. The helper therefore makes each object
// exclusively where it can, and uses one that already exists only when its
// owner and its creator are both its own effective user (a creator can
// hand the ownership to anyone, so the owner alone says little); otherwise
// it refuses to run.
//
// Threads: any; no state.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>

namespace qeb::pullout {

inline constexpr int kForeignObject = -2;

struct IpcCalls {
  // The object's get call (msgget, shmget) with these flags added to the key.
  std::function<int(int flags)> get;
  // Its IPC_STAT: the permissions of object `id`; false with errno set.
  std::function<bool(int id, ipc_perm& perm)> stat;
};

// The id of the object named `what` under `key`, made with mode 0600 when
// missing. kForeignObject, after printing why the helper refuses to run,
// when it belongs to another user; -1 with errno set when it cannot be had.
int GetOwnObject(const char* what, key_t key, const IpcCalls& calls, std::FILE* log);

}  // namespace qeb::pullout
