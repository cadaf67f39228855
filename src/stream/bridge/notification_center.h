// A small process-wide notification centre: observers register for a name,
// and Post delivers synchronously on the posting thread to every observer
// of that name before it returns.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeb {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  UserInfo userInfo;
};

using ObserverToken = std::uint64_t;

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& Default();

  // Returns a token (never 0) for RemoveObserver.
  ObserverToken AddObserver(std::string name, Callback callback);

  // After this returns the callback is not running on any other thread and
  // is never called again, so its owner may go away. Called from inside the
  // observer's own callback it does not wait for that call. Unknown tokens
  // are ignored.
  void RemoveObserver(ObserverToken token);

  // Calls the observers registered for the name, in registration order, on
  // this thread. The list is copied under the lock and called outside it,
  // so observers may add or remove observers and post.
  void Post(const Notification& notification);

  std::size_t ObserverCount() const;

 private:
  struct Entry {
    ObserverToken token = 0;
    std::string name;
    Callback callback;
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::vector<std::thread::id> callers;  // threads inside the callback now
  };

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Entry>> m_entries;
  ObserverToken m_next = 1;
};

}  // namespace qeb
