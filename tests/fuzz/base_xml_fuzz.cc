// Feeds arbitrary bytes to the XML loader and walks whatever tree results,
// then writes it out and loads the written text again (it must load).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/xml.h"

namespace {

void Walk(CXmlNode& node, int depth) {
  (void)node.GetName();
  (void)node.GetValue();
  (void)node.GetInt();
  (void)node.GetBool();
  for (unsigned i = 0; i <= node.GetAttributeCount(); ++i) {
    (void)node.GetAttribute(i);
    (void)node.GetAttributeNameByIndex(i);
  }
  if (depth > 64) return;
  auto kids = node.GetChildren();
  if (!kids) return;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto c = kids->GetItem(i);
    if (c) Walk(*c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Failed loads print a line each; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CXml xml;
  if (!xml.LoadXml(text, static_cast<unsigned int>(size))) return 0;
  auto root = xml.GetRoot();
  if (!root) std::abort();
  Walk(*root, 0);

  // Whatever we write must read back, even with arbitrary bytes as text.
  qeb::xml::ParseResult tree = qeb::xml::Parse(text, size);
  if (!tree.root) std::abort();
  tree.root->text.assign(text, size);
  tree.root->hasText = size > 0;
  std::string out = qeb::xml::Serialize(*tree.root);
  if (!qeb::xml::Parse(out.data(), out.size()).root) std::abort();
  return 0;
}
