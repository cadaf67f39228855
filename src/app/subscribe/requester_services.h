// SubscribeServices over the account requesters: one requester per call,
// sharing the process-wide base requester's servers.
//
// Threads: main thread only; each call blocks until the service answers or
// the HTTP client times out.
#pragma once

#include "app/subscribe/subscribe_flow.h"
#include "service/account/ssl_requester.h"
#include "service/app_info.h"

namespace qeb::subscribe {

class RequesterServices : public SubscribeServices {
 public:
  // Neither is owned; both outlive this object.
  RequesterServices(CSSLRequester* shared, CAppInfo* appInfo) : m_shared(shared), m_appInfo(appInfo) {}

  std::optional<PlanChoice> FindPlan(int channelId) override;
  bool CheckSubscribe(const std::string& userIdText, int channelId, std::string* planStart) override;
  std::string GetCCNumber(const std::string& userIdText) override;
  RequestResult CreateAccount(const NewAccount& account) override;
  RequestResult RegisterCC(const CardDetails& card) override;
  RequestResult Confirm(const std::string& userIdText, const std::string& assetId,
                        const std::string& planId) override;

 private:
  CSSLRequester* m_shared;
  CAppInfo* m_appInfo;
};

}  // namespace qeb::subscribe
