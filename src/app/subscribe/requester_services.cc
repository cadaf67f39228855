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
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLFindPlanRequester r(m_shared);
  // Its result is not looked at: a plan found or not decides.
  r.Request(static_cast<unsigned>(channelId), &app);
  PlanChoice plan;
  if (!r.ChoosePlan(plan.assetId, plan.assetText, plan.planId, plan.price)) return std::nullopt;
  return plan;
}

bool RequesterServices::CheckSubscribe(const std::string& userIdText, int channelId, std::string* planStart) {
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLSubCheckRequester r(m_shared);
  const bool ok = r.Request(userIdText, static_cast<unsigned>(channelId), &app);
  // A "success" without an asset means no subscription.
  const bool held = ok && r.HoldsAsset();
  if (held && planStart != nullptr) *planStart = r.GetPlanStart();
  return held;
}

std::string RequesterServices::GetCCNumber(const std::string& userIdText) {
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLGetCCRequester r(m_shared);
  if (!r.Request(userIdText, &app)) return {};
  return r.GetCardNumber();
}

RequestResult RequesterServices::CreateAccount(const NewAccount& a) {
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLCreateAccountRequester r(m_shared);
  const bool ok = r.Request(a.email, a.nickname, a.password, a.gender, a.year, a.receiveMail, &app);
  return ResultOf(r, ok);
}

RequestResult RequesterServices::RegisterCC(const CardDetails& c) {
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLRegisterCCRequester r(m_shared);
  const bool ok = r.Request(c.userId, c.firstName, c.lastName, c.cardType, c.cardNumber, c.expiryYear,
                            c.expiryMonth, c.cvv, c.address, c.country, c.city, c.state, c.zip, c.phone,
                            &app);
  return ResultOf(r, ok);
}

RequestResult RequesterServices::Confirm(const std::string& userIdText, const std::string& assetId,
                                         const std::string& planId) {
  CAppInfo app = m_appInfo;  // the requesters take it writable
  CSSLConfirmRequester r(m_shared);
  const bool ok = r.Request(userIdText, assetId, planId, &app);
  return ResultOf(r, ok);
}

}  // namespace qeb::subscribe
