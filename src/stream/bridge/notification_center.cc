/*
 * Keeps a locked list of shared entries, each with a callback, its own mutex and the threads now
 * inside that callback. Post copies the matching entries under the centre lock, then calls each
 * one outside it after recording the calling thread on the entry. RemoveObserver unlinks the
 * entry, marks it removed and waits until no other thread is among its callers. The shared_ptr
 * copies keep an entry alive while a Post or a removal still uses it after it has left the list.
 */
#include "stream/bridge/notification_center.h"

#include <algorithm>
#include <thread>

namespace qeb {

NotificationCenter& NotificationCenter::Default() {
  // A function-local static is built once, on first use, even when several threads call at once.
  static NotificationCenter center;
  return center;
}

ObserverToken NotificationCenter::AddObserver(std::string name, Callback callback) {
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->callback = std::move(callback);
  std::lock_guard lock(m_mutex);
  // Tokens count up from 1 under the lock, so each registration gets a distinct one.
  e->token = m_next++;
  m_entries.push_back(e);
  return e->token;
}

void NotificationCenter::RemoveObserver(ObserverToken token) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const auto& p) { return p->token == token; });
    if (it == m_entries.end()) return;
    e = *it;
    m_entries.erase(it);
  }
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(e->mutex);
  // Set under the entry mutex, so a Post that has not yet registered as a caller sees it and skips
  // the callback.
  e->removed = true;
  // Wait for calls running on other threads; a call on this thread is the
  // one we are inside of.
  e->idle.wait(lock, [&] {
    return std::all_of(e->callers.begin(), e->callers.end(),
                       [&](std::thread::id t) { return t == self; });
  });
}

void NotificationCenter::Post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries) {
      if (e->name == notification.name) targets.push_back(e);
    }
  }
  const auto self = std::this_thread::get_id();
  for (const auto& e : targets) {
    {
      std::lock_guard lock(e->mutex);
      // An observer removed after the copy was taken is skipped here.
      if (e->removed) continue;
      e->callers.push_back(self);
    }
    // Leaves the caller list even when the callback throws.
    struct Leave {
      Entry& e;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard lock(e.mutex);
          auto it = std::find(e.callers.begin(), e.callers.end(), self);
          if (it != e.callers.end()) e.callers.erase(it);
        }
        e.idle.notify_all();
      }
    } leave{*e, self};
    e->callback(notification);
  }
}

std::size_t NotificationCenter::ObserverCount() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace qeb
