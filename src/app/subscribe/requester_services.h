// SubscribeServices over the account requesters: one requester per call,
// sharing the process-wide base requester's servers.
//
// Threads: made on the main thread; the calls come from the request thread,
// one at a time (the base requester is used only there). Each blocks until
// the service answers or the HTTP client times out.
#pragma once

#include "app/subscribe/subscribe_flow.h"
#include "service/account/ssl_requester.h"
#include "service/app_info.h"

namespace qeb::subscribe {

class RequesterServices : public SubscribeServices {
 public:
  // `shared` is not owned and outlives this object; the application's
  // identity is copied, so no other thread's refill reaches a request.
  RequesterServices(CSSLRequester* shared, const CAppInfo& appInfo) : m_shared(shared), m_appInfo(appInfo) {}

  std::optional<PlanChoice> FindPlan(int channelId) override;
  bool CheckSubscribe(const std::string& userIdText, int channelId, std::string* planStart) override;
  std::string GetCCNumber(const std::string& userIdText) override;
  RequestResult CreateAccount(const NewAccount& account) override;
  RequestResult RegisterCC(const CardDetails& card) override;
  RequestResult Confirm(const std::string& userIdText, const std::string& assetId,
                        const std::string& planId) override;

 private:
  CSSLRequester* m_shared;
  const CAppInfo m_appInfo;
};

}  // namespace qeb::subscribe
