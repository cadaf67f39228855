// The servers of the two account services (sign-in and subscription) as
// the locator lists them, handed to the sign-in record and the requester
// base. Taking a list builds a fail-over list that looks up every name the
// locator left without an address, which may take a resolver time-out per
// name: so the main thread only copies the lists, and the records take
// them on the request thread, before any request that uses them.
//
// Threads: ServerList on any thread; SetUpAccountServers on the main
// thread (it only posts).
#pragma once

#include <vector>

#include "app/subscribe/subscribe_flow.h"
#include "service/account/ssl_requester.h"
#include "service/account/user.h"
#include "service/locator/service_info.h"

namespace qeb::subscribe {

// A copy of a null-terminated server list (a null list stays null).
class ServerList {
 public:
  explicit ServerList(_ServiceInfo* const* list);
  ServerList(const ServerList& other);
  ServerList& operator=(const ServerList&) = delete;
  // The copy as a null-terminated list; null when the original was.
  _ServiceInfo** get();

 private:
  bool m_null = true;
  std::vector<_ServiceInfo> m_entries;
  std::vector<_ServiceInfo*> m_pointers;
};

// Gives `users` to the sign-in record and `subscribe` to the requester
// base (when there is one), on the runner's thread; both must outlive the
// runner's jobs.
// Returns at once.
void SetUpAccountServers(RequestRunner& runner, ServerList users, ServerList subscribe, CUser& signIn,
                         CSSLRequester* requester);

}  // namespace qeb::subscribe
