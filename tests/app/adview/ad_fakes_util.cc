#include "ad_fakes_util.h"

namespace qeb::adview::test {

std::vector<std::string> FakeAdView::CallLog() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name + "(" + c.argument + ")");
  return out;
}

bool FakeAdView::Answer(ScriptResult r) {
  while (answered < calls.size()) {
    // Copy first: answering may make further calls, which grow `calls`.
    auto done = calls[answered].done;
    ++answered;
    if (done) {
      done(r);
      return true;
    }
  }
  return false;
}

}  // namespace qeb::adview::test
