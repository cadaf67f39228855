#include "pullout/command_receiver.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pullout/ipc_owner.h"

namespace qeb::pullout {

namespace {

// The receive buffer: the queue's type word and the record's data part.
struct RawMessage {
  long mtype;
  char data[kRecordDataSize];
};

}  // namespace

CommandReceiver::CommandReceiver(std::string keyPath, int keyId, Post post, Fatal fatal,
                                 std::FILE* log)
    : m_keyPath(std::move(keyPath)),
      m_keyId(keyId),
      m_post(std::move(post)),
      m_fatal(std::move(fatal)),
      m_log(log) {}

CommandReceiver::~CommandReceiver() { Stop(); }

void CommandReceiver::Start() {
  m_thread = std::thread([this] {
    RecQEBCommand();
    Finish();
  });
}

void CommandReceiver::Finish() {
  std::lock_guard lock(m_mutex);
  m_done = true;
  m_doneCv.notify_all();
}

void CommandReceiver::Stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  std::unique_lock lock(m_mutex);
  while (!m_done) {
    // Removing our queue wakes a waiting msgrcv with EIDRM. The thread
    // publishes every queue it makes before it looks at the stop flag, so
    // either it sees the flag or this sees its newest queue; repeating
    // covers a queue made between two looks. Only our own queue is
    // removed, never whatever else may sit under the key.
    const int id = m_id.load();
    if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    m_doneCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  m_thread.join();
}

void CommandReceiver::RecQEBCommand() {
  const key_t key = ::ftok(m_keyPath.c_str(), m_keyId);
  if (key == -1) {
    std::fprintf(m_log, "Creat Key Error:%s\a\n", std::strerror(errno));
    std::fflush(m_log);
    m_fatal(1);
    return;
  }
  while (!m_stop) {
    const int id = GetOwnObject(
        "command queue", key,
        {[key](int flags) { return ::msgget(key, flags); },
         [](int id, ipc_perm& perm) {
           msqid_ds info{};
           if (::msgctl(id, IPC_STAT, &info) != 0) return false;
           perm = info.msg_perm;
           return true;
         }},
        m_log);
    if (id == kForeignObject) {
      m_fatal(1);
      return;
    }
    if (id < 0) {
      std::fprintf(m_log, " Creat Message  Error:%s\a\n ", std::strerror(errno));
      std::fflush(m_log);
      m_fatal(1);
      return;
    }
    m_id = id;
    if (m_stop) break;
    RawMessage msg{};
    // MSG_NOERROR: a longer message is cut to the record's size, not refused.
    const ssize_t n = ::msgrcv(id, &msg, kRecordDataSize, 0, MSG_NOERROR);
    bool closing = false;
    if (n < 0) {
      // Our own Stop removes the queue to wake us; that is no error.
      if (!m_stop) {
        std::fprintf(m_log, " Creat Message  Error:%s\a\n ", std::strerror(errno));
        std::fflush(m_log);
      }
    } else {
      PullOutRecord record = DecodeRecord(msg.mtype, msg.data, static_cast<std::size_t>(n));
      std::fprintf(m_log, " Server Receive:%s\n ", record.url.c_str());
      std::fflush(m_log);
      // A close command ends this thread at once: the main thread will set
      // its closing flag only when it gets to the record.
      closing = record.mtype == PULLOUT_CMD_CLOSE;
      m_post(record);
    }
    ::msgctl(id, IPC_RMID, nullptr);
    if (closing) break;
  }
  // Left only after a close or a stop: the queue is gone either way.
  if (m_stop) {
    const int id = m_id.load();
    if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
  }
}

}  // namespace qeb::pullout
