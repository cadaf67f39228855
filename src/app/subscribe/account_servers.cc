/*
 * Copies the locator's null-terminated server lists into owned vectors, then posts a job that
 * hands those copies to the sign-in record and to the requester base on the runner's thread.
 */
#include "app/subscribe/account_servers.h"

#include <memory>

namespace qeb::subscribe {

ServerList::ServerList(_ServiceInfo* const* list) : m_null(list == nullptr) {
  if (list == nullptr) return;
  for (; *list != nullptr; ++list) m_entries.push_back(**list);
}

ServerList::ServerList(const ServerList& other) : m_null(other.m_null), m_entries(other.m_entries) {}

_ServiceInfo** ServerList::get() {
  if (m_null) return nullptr;
  // Each call rebuilds the pointer array, which invalidates any array returned by an earlier call.
  m_pointers.clear();
  for (_ServiceInfo& e : m_entries) m_pointers.push_back(&e);
  m_pointers.push_back(nullptr);
  return m_pointers.data();
}

void SetUpAccountServers(RequestRunner& runner, ServerList users, ServerList subscribe, CUser& signIn,
                         CSSLRequester* requester) {
  // The pair is shared so both copies live as long as the posted job holds it.
  auto lists = std::make_shared<std::pair<ServerList, ServerList>>(std::move(users), std::move(subscribe));
  runner.Run(
      [lists, &signIn, requester] {
        signIn.SetUserServiceInfo(lists->first.get());
        if (requester) requester->SetUserServiceInfo(lists->second.get());
      },
      [] {});
}

}  // namespace qeb::subscribe
