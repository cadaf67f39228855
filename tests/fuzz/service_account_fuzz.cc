// Sign-in and account answers: every requester's reader, then the texts
// built from what it kept.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/diag.h"
#include "service/account/ssl_requesters.h"
#include "service/account/user.h"

// Every diagnostic goes to a sink that drops it, so the readers' reports on rejected answers do
// not fill the run's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeb::diag::SetSink([](qeb::diag::Stream, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const auto length = static_cast<unsigned>(size);

  CUser user;
  // The user is initialised before its sign-in reader runs, and the alias getter then reads
  // whatever that reader kept.
  user.Initialize();
  user.ParseLoginResult(text, length);
  (void)user.GetAlias();

  CSSLRequester base;
  // Each requester is built over the same base requester, which lives for the whole input.
  CSSLFindPlanRequester plan(&base);
  plan.ParseResult(text, length);
  std::string a, b, c, d;
  // ChoosePlan runs after ParseResult, so it works from whatever plans the reader kept; the four
  // strings start empty.
  plan.ChoosePlan(a, b, c, d);
  // Each kept asset and each of its plans is read through its getters, so every record the reader
  // built is touched.
  for (const auto& asset : plan.GetAssets()) {
    (void)asset.GetAssetContent();
    for (const auto& p : asset.plans) (void)p.GetPrice();
  }
  // Each remaining reader gets the same whole input on a fresh requester, independently of the
  // readers before it.
  CSSLSubCheckRequester check(&base);
  check.ParseResult(text, length);
  CSSLGetCCRequester cc(&base);
  cc.ParseResult(text, length);
  CSSLCreateAccountRequester create(&base);
  create.ParseResult(text, length);
  CSSLRegisterCCRequester reg(&base);
  reg.ParseResult(text, length);
  CSSLConfirmRequester sub(&base);
  sub.ParseResult(text, length);
  return 0;
}
