#include "app/subscribe/requester_services.h"

#include "service/account/ssl_requesters.h"

namespace qeb::subscribe {

namespace {

RequestResult ResultOf(const CSSLRequester& r, bool ok) {
  RequestResult result;
  result.ok = ok;
  if (!ok) {
    for (const ResponseError& e : r.GetErrors()) result.errorKeys.push_back(e.key);
  }
  return result;
}

}  // namespace

std::optional<PlanChoice> RequesterServices::FindPlan(int channelId) {
  CSSLFindPlanRequester r(m_shared);
  // Its result is not looked at: a plan found or not decides.
  r.Request(static_cast<unsigned>(channelId), m_appInfo);
  PlanChoice plan;
  if (!r.ChoosePlan(plan.assetId, plan.assetText, plan.planId, plan.price)) return std::nullopt;
  return plan;
}

bool RequesterServices::CheckSubscribe(const std::string& userIdText, int channelId, std::string* planStart) {
  CSSLSubCheckRequester r(m_shared);
  const bool ok = r.Request(userIdText, static_cast<unsigned>(channelId), m_appInfo);
  if (ok && planStart != nullptr) *planStart = r.GetPlanStart();
  return ok;
}

std::string RequesterServices::GetCCNumber(const std::string& userIdText) {
  CSSLGetCCRequester r(m_shared);
  if (!r.Request(userIdText, m_appInfo)) return {};
  return r.GetCardNumber();
}

RequestResult RequesterServices::CreateAccount(const NewAccount& a) {
  CSSLCreateAccountRequester r(m_shared);
  const bool ok = r.Request(a.email, a.nickname, a.password, a.gender, a.year, a.receiveMail, m_appInfo);
  return ResultOf(r, ok);
}

RequestResult RequesterServices::RegisterCC(const CardDetails& c) {
  CSSLRegisterCCRequester r(m_shared);
  const bool ok = r.Request(c.userId, c.firstName, c.lastName, c.cardType, c.cardNumber, c.expiryYear,
                            c.expiryMonth, c.cvv, c.address, c.country, c.city, c.state, c.zip, c.phone,
                            m_appInfo);
  return ResultOf(r, ok);
}

RequestResult RequesterServices::Confirm(const std::string& userIdText, const std::string& assetId,
                                         const std::string& planId) {
  CSSLConfirmRequester r(m_shared);
  const bool ok = r.Request(userIdText, assetId, planId, m_appInfo);
  return ResultOf(r, ok);
}

}  // namespace qeb::subscribe
