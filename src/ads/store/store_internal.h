// Inner parts of the store, apart for its own files and the tests: the
// seams (clock, busy time-out, a hook inside the lock) and the operation
// frame every store operation runs in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "ads/store/db_operator.h"
#include "ads/store/db_schema.h"
#include "ads/store/lite_db.h"

namespace qeb::store {

struct StoreSeams {
  // Seconds since 1970 for the targeting query's validity window.
  std::function<std::int64_t()> now;
  // Busy time-out given to every connection (tests shorten the wait for
  // another process's lock).
  int busyTimeoutMs = QEBDB_DEFAULT_BUSY_TIMEOUT_MS;
  // Called with the store lock held, at the start of every operation.
  std::function<void()> insideLock;
};

// Set by tests before any store thread runs; read under the store lock.
StoreSeams& Seams();
void ResetSeams();
std::int64_t NowSeconds();

enum class Frame {
  kNoTransaction,
  kTransaction,        // IMMEDIATE transaction; roll-back after a 100 µs wait
  kTransactionNoWait,  // the same, rolled back at once
};

// Runs `work(db)` under the store lock, inside an IMMEDIATE transaction
// when asked. A QEBDBCtrolException from any step rolls the transaction
// back and becomes its code; the lock is released on every path. What
// `work` answers is committed and answered.
template <typename Work>
unsigned RunOperation(QEBDBCtrolDB& db, Frame frame, Work&& work) {
  std::lock_guard<std::mutex> lock(CDBOperator::m_userLock);
  if (Seams().insideLock) Seams().insideLock();
  bool begun = false;
  try {
    db.setBusyTimeout(Seams().busyTimeoutMs);
    if (frame != Frame::kNoTransaction) {
      db.execDML(szBeginTranDML);
      begun = true;
    }
    unsigned result = work(db);
    if (begun) db.execDML(szEndTranDML);
    return result;
  } catch (const QEBDBCtrolException& e) {
    if (begun) {
      // A short pause lets a commit that is still settling in another
      // connection finish before we give our transaction up.
      if (frame == Frame::kTransaction) std::this_thread::sleep_for(std::chrono::microseconds(100));
      try {
        db.execDML(szEndRollBackDML);
      } catch (const QEBDBCtrolException&) {
        // Nothing more can be done; SQLite rolls back when the connection closes.
      }
    }
    return static_cast<unsigned>(e.errorCode());
  } catch (...) {
    // Anything else (out of memory) still must not leave the connection
    // inside a transaction, or every later operation would fail to begin.
    if (begun) {
      try {
        db.execDML(szEndRollBackDML);
      } catch (const QEBDBCtrolException&) {
      }
    }
    throw;
  }
}

// Binds a value that the store keeps as an unsigned 32-bit number: stored
// as its value (0 … 4294967295), never as a negative number.
inline void BindU32(QEBDBCtrolStatement& st, int param, std::uint32_t value) {
  st.bind(param, static_cast<long long>(value));
}
inline std::uint32_t U32Field(const QEBDBCtrolQuery& q, const char* name) {
  return static_cast<std::uint32_t>(q.getInt64Field(name, 0));
}

}  // namespace qeb::store
