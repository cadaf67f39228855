#include "pullout/command_receiver.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
    // Removing the queue wakes a waiting msgrcv with EIDRM. The thread may
    // be between two steps and make a new queue, so this repeats until it
    // has seen the stop.
    key_t key = m_key.load();
    if (key != -1) {
      int id = ::msgget(key, 0);
      if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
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
  m_key = key;
  while (!m_stop) {
    const int id = ::msgget(key, IPC_CREAT | 0600);
    if (id < 0) {
      std::fprintf(m_log, " Creat Message  Error:%s\a\n ", std::strerror(errno));
      std::fflush(m_log);
      m_fatal(1);
      return;
    }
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
}

}  // namespace qeb::pullout
