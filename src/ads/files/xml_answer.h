// Reading the XML lists and answers of the file updaters: walking an
// element's children, and finding the root of an "AD Service" answer.
//
// Threads: no state of its own; called on whichever thread parses.
#pragma once

#include <memory>
#include <string>

#include "base/xml.h"

namespace qeb::ads {

// Calls f(child) for each child element in order until f answers false.
template <typename F>
void EachChild(CXmlNode* node, F&& f) {
  auto kids = node->GetChildren();
  if (!kids) return;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (child && !f(child.get())) return;
  }
}

// The root element of an answer, searched for by its name (the answer may
// carry text before it); null unless it has that name, result "Success"
// and a docver.
std::unique_ptr<CXmlNode> AnswerRoot(CXml& xml, const std::string& answer, const char* root);

}  // namespace qeb::ads
