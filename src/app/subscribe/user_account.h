// SubscribeAccount over the process-wide CUser.
//
// Threads: main thread only.
#pragma once

#include "app/subscribe/subscribe_flow.h"
#include "service/account/user.h"

namespace qeb::subscribe {

// Each override forwards to the same-named CUser member of the referenced user; the adapter keeps
// no state of its own.
class UserAccount : public SubscribeAccount {
 public:
  // Only a reference is held, so the CUser must outlive this adapter.
  explicit UserAccount(CUser& user) : m_user(user) {}

  unsigned long long GetUserID() override { return m_user.GetUserID(); }
  std::string GetUserStrID() override { return m_user.GetUserStrID(); }
  std::string GetAlias() override { return m_user.GetAlias(); }
  std::string GetUserName() override { return m_user.GetUserName(); }
  void SetUserID(unsigned long long id) override { m_user.SetUserID(id); }
  void SetUserStrID(const std::string& text) override { m_user.SetUserStrID(text); }
  void TakeOverUser(unsigned long long id, const std::string& text) override { m_user.TakeOverUser(id, text); }
  void SetAlias(const std::string& alias) override { m_user.SetAlias(alias); }
  void SetUserName(const std::string& name) override { m_user.SetUserName(name); }
  void Logout() override { m_user.Logout(); }

 private:
  CUser& m_user;
};

}  // namespace qeb::subscribe
