/*
 * Loads the answer from the first text beginning with the root's tag, then keeps the root only if
 * its name, result and docver all check out.
 */
#include "ads/files/xml_answer.h"

#include <cstring>

namespace qeb::ads {

std::unique_ptr<CXmlNode> AnswerRoot(CXml& xml, const std::string& answer, const char* root) {
  std::size_t at = answer.find(std::string("<") + root);
  if (at == std::string::npos) return nullptr;
  if (!xml.LoadXml(answer.data() + at, static_cast<unsigned>(answer.size() - at))) return nullptr;
  auto node = xml.GetRoot();
  // The search also matches longer tag names sharing this prefix, so the exact name comparison
  // rejects those.
  if (!node || std::strcmp(node->GetName(), root) != 0) return nullptr;
  const char* result = node->GetAttribute("result");
  if (result == nullptr || std::strcmp(result, "Success") != 0 || node->GetAttribute("docver") == nullptr) {
    return nullptr;
  }
  return node;
}

}  // namespace qeb::ads
