// Read access (and a little editing) to one parsed XML document.
//
// CXml owns the element tree; CXmlNode and CXmlNodes are light wrappers of
// one element, handed out in std::unique_ptr. A wrapper and every text
// pointer taken from it are valid only while the CXml holds the same
// document. Nothing here throws: missing elements give null pointers, empty
// handles or the small result codes below.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeb::xml {

// One element of the tree.
struct Element {
  Element() = default;
  ~Element();  // frees deep trees without deep recursion
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // document order
  std::string text;                // the element's own character data, joined
  bool hasText = false;            // false when absent or only blanks
  std::vector<std::unique_ptr<Element>> children;
  Element* parent = nullptr;
};

// Result of one parse: the error code is expat's, 0 on success.
struct ParseResult {
  std::unique_ptr<Element> root;
  int errorCode = 0;
  std::string errorText;
};

// Parses a whole document held in memory. A document with a document type
// declaration is refused (no entity of ours needs one and its entities
// could expand without limit).
ParseResult Parse(const char* data, std::size_t length);

// Writes the tree as an escaped, well-formed UTF-8 document.
std::string Serialize(const Element& root);

// The text with & < > and " escaped, for values put between tags or into a
// double-quoted attribute of a document built by hand, so that no value can
// change the document's structure. Other bytes are kept as they are.
std::string Escape(std::string_view text);

}  // namespace qeb::xml

class CXmlNodes;

class CXmlNode {
 public:
  explicit CXmlNode(qeb::xml::Element* element);
  ~CXmlNode();
  CXmlNode(const CXmlNode&) = delete;
  CXmlNode& operator=(const CXmlNode&) = delete;

  const char* GetName();
  const char* GetValue();
  const char* GetString();
  int GetInt();
  bool GetBool();
  const char* GetAttribute(const char* name);
  const char* GetAttribute(unsigned int index);
  const char* GetAttributeNameByIndex(unsigned int index);
  int GetAttrNum();
  unsigned int GetAttributeCount();
  int GetChildCount();
  bool HasChildren();
  std::unique_ptr<CXmlNode> GetChild(const char* name);
  std::unique_ptr<CXmlNodes> GetChildren();
  int SetValue(const char* text);
  int SetAttribute(const char* name, const char* value);

 private:
  qeb::xml::Element* m_element;
  std::unique_ptr<CXmlNodes> m_nodes;  // never filled; kept for layout
};

class CXmlNodes {
 public:
  explicit CXmlNodes(qeb::xml::Element* element);

  unsigned int GetCount();
  std::unique_ptr<CXmlNode> GetItem(unsigned int index);
  std::unique_ptr<CXmlNode> GetItem(const char* name);
  int DeleteNode(const char* name);
  int DeleteNodes(const char* name);

 private:
  qeb::xml::Element* m_element;
};

class CXml {
 public:
  CXml();
  ~CXml();
  CXml(const CXml&) = delete;
  CXml& operator=(const CXml&) = delete;

  bool Open(const char* path);
  bool LoadXml(const char* buffer, unsigned int length);
  int Save(const char* path);
  int Close();
  std::unique_ptr<CXmlNode> GetRoot();

 private:
  bool Load(const char* data, std::size_t length, const char* where);

  // expat's parser lives only during a load; the tree is what is kept.
  std::unique_ptr<qeb::xml::Element> m_tree;
};
