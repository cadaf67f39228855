/*
 * Builds an owned Element tree from XML text with expat, writes a tree back out as indented UTF-8,
 * and offers CXml, CXmlNode and CXmlNodes as views over it. Parse installs handlers that grow the
 * tree through a Builder whose current pointer follows the open element, and it refuses document
 * types and names that would not read back as UTF-8. CXml owns the root; each node wrapper holds a
 * raw Element pointer, so it is usable only while that tree lives and that element has not been
 * deleted or replaced by another load.
 */
#include "base/xml.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "base/diag.h"

namespace qeb::xml {

// Destroying children recursively would use one stack frame per nesting level, so a very deep
// document could exhaust the stack. Instead the subtree is moved into a list, and each element's
// children are detached before it is destroyed, so every destructor sees an empty vector.
Element::~Element() {
  // Unlink the subtree first so that no destructor recurses into children.
  std::vector<std::unique_ptr<Element>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Element> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->children) pending.push_back(std::move(c));
    e->children.clear();
  }
}

namespace {

bool IsBlank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// current is the element whose end tag is still awaited; it is null before the root starts and
// again after the root ends.
struct Builder {
  XML_Parser parser = nullptr;
  std::unique_ptr<Element> root;
  Element* current = nullptr;
};

// expat takes a few characters as name characters in an 8-bit encoding
// (ISO-8859-1's U+00AA, for one) that it refuses in UTF-8, which is what
// Serialize writes: such a name would make a saved document unreadable.
bool NameReadsBackAsUtf8(const XML_Char* name) {
  bool ascii = true;
  for (const XML_Char* p = name; *p; ++p) ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
  if (ascii) return true;  // ASCII names read the same in every encoding
  // A non-ASCII name is checked by parsing a one-element document made of it with a fresh UTF-8
  // parser; failure to create that parser counts as refusal.
  std::string probe = std::string("<") + name + "/>";
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (p == nullptr) return false;
  const bool ok =
      XML_Parse(p, probe.data(), static_cast<int>(probe.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(user);
  // Element and attribute names are checked before anything is built, so a refused name adds
  // nothing. Stopping without resume makes XML_Parse fail, and Parse then reports no root.
  bool namesOk = NameReadsBackAsUtf8(name);
  for (int i = 0; namesOk && attrs[i] != nullptr; i += 2) namesOk = NameReadsBackAsUtf8(attrs[i]);
  if (!namesOk) {
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  auto e = std::make_unique<Element>();
  e->name = name;
  for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    e->attributes.emplace_back(attrs[i], attrs[i + 1]);
  }
  Element* raw = e.get();
  // The first start tag becomes the root; later ones are attached to the open element and take it
  // as their parent.
  if (b->current == nullptr) {
    b->root = std::move(e);
  } else {
    e->parent = b->current;
    b->current->children.push_back(std::move(e));
  }
  b->current = raw;
}

void XMLCALL OnEnd(void* user, const XML_Char* /*name*/) {
  auto* b = static_cast<Builder*>(user);
  if (b->current == nullptr) return;
  Element* e = b->current;
  // Text is decided only when the element ends, once all its segments, including those between
  // child elements, have been appended. Text of spaces, tabs and line breaks alone counts as none
  // and is cleared.
  e->hasText = !IsBlank(e->text);
  if (!e->hasText) e->text.clear();
  b->current = e->parent;
}

// No answer of the service carries a document type: a DTD would only bring
// entity expansion (a small answer can grow to tens of megabytes), so its
// first sign ends the parse with an error.
void XMLCALL OnDoctype(void* user, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                       const XML_Char* /*pubid*/, int /*hasInternalSubset*/) {
  XML_StopParser(static_cast<Builder*>(user)->parser, XML_FALSE);
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(user);
  // expat may deliver one run of text in several calls, so each piece is appended.
  if (b->current != nullptr && len > 0) b->current->text.append(s, static_cast<std::size_t>(len));
}

// Appends text with the markup characters escaped, dropping what XML 1.0
// cannot carry (control characters) and replacing malformed UTF-8 with
// U+FFFD, so that whatever a caller stored, the output stays well-formed.
void AppendEscaped(std::string& out, const std::string& in, bool attribute) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        // Carriage returns are escaped everywhere because a parser turns a raw one into a line
        // feed. In attributes, line feeds and tabs are escaped too, since attribute normalisation
        // would turn them into spaces.
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default:
          if (c >= 0x20) out += static_cast<char>(c);
          break;
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: check length, continuation bytes and range.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form, and
    // bytes above 0xF4 would exceed U+10FFFF. A lead byte outside these ranges keeps len at 0 and
    // is replaced.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
    }
    if (ok) {
      // Indexed by sequence length. For C3 A9 the code point is 0x03 << 6 | 0x29 = 0xE9, at least
      // 0x80, so both bytes are kept; E0 80 80 gives 0, below 0x800, which is an overlong form.
      // Surrogates, U+FFFE and U+FFFF are refused as well.
      const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
           cp != 0xFFFE && cp != 0xFFFF;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      // Only the lead byte is consumed, so each byte of a broken sequence is examined again and
      // may become its own U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

// Indentation stops growing at some depth so that deep trees stay small.
std::size_t Indent(std::size_t depth) { return 2 * (depth < 32 ? depth : 32); }

// Names are written as stored; values go through attribute escaping and are always double-quoted.
void AppendStartTag(std::string& out, const Element& e, bool empty) {
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attributes) {
    out += ' ';
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  }
  out += empty ? "/>" : ">";
}

}  // namespace

ParseResult Parse(const char* data, std::size_t length) {
  ParseResult result;
  // A null encoding lets the document's declaration or byte order mark choose it, with UTF-8 as
  // expat's default.
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) {
    result.errorCode = XML_ERROR_NO_MEMORY;
    result.errorText = XML_ErrorString(XML_ERROR_NO_MEMORY);
    return result;
  }
  Builder b;
  b.parser = parser;
  XML_SetUserData(parser, &b);
  XML_SetStartDoctypeDeclHandler(parser, OnDoctype);
  // Belt and braces: never load an external DTD or parameter entity.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);

  bool ok = true;
  std::size_t done = 0;
  // expat takes int lengths: feed very large buffers in pieces.
  while (ok && length - done > static_cast<std::size_t>(INT_MAX / 2)) {
    // Each full piece is parsed as not final, and the remainder, at most INT_MAX / 2 bytes, is
    // passed as final below. For a length of 3 × (INT_MAX / 2) + 5 there are three pieces and then
    // 5 bytes.
    ok = XML_Parse(parser, data + done, INT_MAX / 2, 0) == XML_STATUS_OK;
    done += INT_MAX / 2;
  }
  if (ok) ok = XML_Parse(parser, data + done, static_cast<int>(length - done), 1) == XML_STATUS_OK;
  if (ok && b.root == nullptr) ok = false;  // cannot happen with expat, kept for safety
  if (ok) {
    result.root = std::move(b.root);
  } else {
    // A stop from a handler shows up here as expat's aborted-parse code, so refused names and
    // document types are reported like other parse errors.
    result.errorCode = XML_GetErrorCode(parser);
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
    result.errorText = text != nullptr ? text : "unknown error";
  }
  XML_ParserFree(parser);
  return result;
}

// Unlike AppendEscaped, this keeps every byte, control characters and invalid UTF-8 included,
// escapes the double quote in all text and leaves the apostrophe alone.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string Serialize(const Element& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Iterative walk: (element, next child index, depth).
  struct Frame {
    const Element* e;
    std::size_t next;
    std::size_t depth;
    bool inlineChildren;  // elements with text keep their children on the same line
  };
  // Only elements with children are pushed. next is the index of the child to write next, so the
  // walk needs no recursion however deep the tree is.
  std::vector<Frame> stack;
  auto open = [&](const Element& e, std::size_t depth, bool indent) {
    if (indent) out.append(Indent(depth), ' ');
    if (e.children.empty()) {
      // An element without children fits on one line: with text, it is start tag, escaped text and
      // end tag; without text, it is an empty tag such as <b/>.
      if (e.hasText) {
        AppendStartTag(out, e, false);
        AppendEscaped(out, e.text, false);
        out += "</" + e.name + ">";
      } else {
        AppendStartTag(out, e, true);
      }
      if (indent) out += '\n';
      return;
    }
    AppendStartTag(out, e, false);
    // Indentation would become part of the text of an element that has
    // text of its own, so such an element is written on one line.
    bool inlineKids = e.hasText || !indent;
    if (e.hasText) AppendEscaped(out, e.text, false);
    if (!inlineKids) out += '\n';
    stack.push_back(Frame{&e, 0, depth, inlineKids});
  };
  // For <a><b/><c>x</c></a> this gives <a>, then <b/> and <c>x</c> on their own lines indented by
  // two spaces, then </a>. For <a>t<b/></a>, the whole element stays on one line.
  open(root, 0, true);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.e->children.size()) {
      const Element& child = *f.e->children[f.next++];
      open(child, f.depth + 1, !f.inlineChildren);
      continue;
    }
    bool indent = !f.inlineChildren;
    std::size_t depth = f.depth;
    const Element* e = f.e;
    stack.pop_back();
    // An element inside an inline parent gets no line break after its end tag, so nothing is added
    // to the parent's text.
    bool parentInline = !stack.empty() && stack.back().inlineChildren;
    if (indent) out.append(Indent(depth), ' ');
    out += "</" + e->name + ">";
    if (!parentInline) out += '\n';
  }
  return out;
}

}  // namespace qeb::xml

using qeb::xml::Element;

// ---------------------------------------------------------------- CXmlNode

CXmlNode::CXmlNode(Element* element) : m_element(element) {}
CXmlNode::~CXmlNode() = default;

const char* CXmlNode::GetName() { return m_element != nullptr ? m_element->name.c_str() : nullptr; }

const char* CXmlNode::GetValue() {
  return m_element != nullptr && m_element->hasText ? m_element->text.c_str() : nullptr;
}

const char* CXmlNode::GetString() { return GetValue(); }

int CXmlNode::GetInt() {
  const char* v = GetValue();
  // atoi gives 0 for text that is not a number, so only missing text is told apart, as -1.
  return v != nullptr ? std::atoi(v) : -1;
}

bool CXmlNode::GetBool() {
  const char* v = GetValue();
  // Only the exact lower-case text "true" counts; "1" or "True" give false.
  return v != nullptr && std::strcmp(v, "true") == 0;
}

const char* CXmlNode::GetAttribute(const char* name) {
  if (m_element == nullptr || name == nullptr) return nullptr;
  for (const auto& [k, v] : m_element->attributes) {
    if (k == name) return v.c_str();
  }
  return nullptr;
}

const char* CXmlNode::GetAttribute(unsigned int index) {
  if (m_element == nullptr || index >= m_element->attributes.size()) return nullptr;
  return m_element->attributes[index].second.c_str();
}

const char* CXmlNode::GetAttributeNameByIndex(unsigned int index) {
  if (m_element == nullptr || index >= m_element->attributes.size()) return nullptr;
  return m_element->attributes[index].first.c_str();
}

int CXmlNode::GetAttrNum() {
  return m_element != nullptr ? static_cast<int>(m_element->attributes.size()) : -1;
}

unsigned int CXmlNode::GetAttributeCount() {
  return m_element != nullptr ? static_cast<unsigned int>(m_element->attributes.size()) : 0;
}

int CXmlNode::GetChildCount() {
  // 6 is this class's code for "no element", not a count.
  return m_element != nullptr ? static_cast<int>(m_element->children.size()) : 6;
}

bool CXmlNode::HasChildren() { return m_element != nullptr && !m_element->children.empty(); }

std::unique_ptr<CXmlNode> CXmlNode::GetChild(const char* name) {
  if (m_element == nullptr || name == nullptr) return nullptr;
  for (const auto& c : m_element->children) {
    // Returns a new wrapper for the first child with that name; the wrapper does not own the
    // element.
    if (c->name == name) return std::make_unique<CXmlNode>(c.get());
  }
  return nullptr;
}

std::unique_ptr<CXmlNodes> CXmlNode::GetChildren() {
  if (m_element == nullptr) return nullptr;
  // The collection views this element's children directly, so its counts and items reflect later
  // deletions.
  return std::make_unique<CXmlNodes>(m_element);
}

int CXmlNode::SetValue(const char* text) {
  if (m_element == nullptr) return 7;
  m_element->text = text != nullptr ? text : "";
  // Empty text clears hasText, so Serialize then writes an element without children as an empty
  // tag.
  m_element->hasText = !m_element->text.empty();
  return 0;
}

int CXmlNode::SetAttribute(const char* name, const char* value) {
  if (m_element == nullptr) return 6;
  if (name == nullptr) return 5;
  // Only an existing attribute is changed: an unknown name gets 5, the same code as a null name,
  // and nothing is added.
  for (auto& [k, v] : m_element->attributes) {
    if (k == name) {
      v = value != nullptr ? value : "";
      return 0;
    }
  }
  return 5;
}

// --------------------------------------------------------------- CXmlNodes

CXmlNodes::CXmlNodes(Element* element) : m_element(element) {}

unsigned int CXmlNodes::GetCount() {
  return m_element != nullptr ? static_cast<unsigned int>(m_element->children.size()) : 0;
}

std::unique_ptr<CXmlNode> CXmlNodes::GetItem(unsigned int index) {
  if (m_element == nullptr || index >= m_element->children.size()) return nullptr;
  return std::make_unique<CXmlNode>(m_element->children[index].get());
}

std::unique_ptr<CXmlNode> CXmlNodes::GetItem(const char* name) {
  if (m_element == nullptr || name == nullptr) return nullptr;
  for (const auto& c : m_element->children) {
    if (c->name == name) return std::make_unique<CXmlNode>(c.get());
  }
  return nullptr;
}

int CXmlNodes::DeleteNode(const char* name) {
  if (m_element == nullptr) return 6;
  if (name == nullptr) return 0;
  auto& kids = m_element->children;
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if ((*it)->name == name) {
      // Erasing destroys that child's whole subtree, so wrappers pointing into it must not be used
      // afterwards; only the first match is removed.
      kids.erase(it);
      break;
    }
  }
  return 0;
}

int CXmlNodes::DeleteNodes(const char* name) {
  if (m_element == nullptr) return 6;
  if (name == nullptr) return 0;
  std::erase_if(m_element->children, [&](const std::unique_ptr<Element>& c) { return c->name == name; });
  return 0;
}

// -------------------------------------------------------------------- CXml

CXml::CXml() = default;
CXml::~CXml() { Close(); }

bool CXml::Load(const char* data, std::size_t length, const char* where) {
  // A second load replaces the document: wrappers of the old one are void.
  Close();
  // Because Close runs first, a failed load leaves no document at all rather than the previous
  // one.
  qeb::xml::ParseResult r = qeb::xml::Parse(data, length);
  if (!r.root) {
    qeb::diag::Out("Unable to load xml file in %s() (error code #%d: %s)\n", where, r.errorCode,
                r.errorText.c_str());
    return false;
  }
  m_tree = std::move(r.root);
  return true;
}

bool CXml::Open(const char* path) {
  FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) {
    qeb::diag::Out("Can't open file %s\n", path != nullptr ? path : "(null)");
    return false;
  }
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // The whole file is read before parsing. A read error discards any current document, while a
  // file that cannot be opened leaves it untouched.
  bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) {
    Close();
    qeb::diag::Out("Unable to load xml file in Open() (error code #%d: %s)\n", errno, std::strerror(errno));
    return false;
  }
  return Load(data.data(), data.size(), "Open");
}

bool CXml::LoadXml(const char* buffer, unsigned int length) {
  if (buffer == nullptr) return false;
  return Load(buffer, length, "LoadXML");
}

int CXml::Save(const char* path) {
  if (path == nullptr) return 2;
  if (!m_tree) {
    qeb::diag::Out("Unable to load xml file in Save() (error code #%d: %s)\n", 0, "no document");
    return 8;
  }
  std::string text = qeb::xml::Serialize(*m_tree);
  FILE* f = std::fopen(path, "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is taken before fclose can change it; a close failure replaces it only when writing had
  // succeeded.
  int err = errno;
  if (f != nullptr && std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    qeb::diag::Out("Unable to load xml file in Save() (error code #%d: %s)\n", err, std::strerror(err));
    return 8;
  }
  return 0;
}

int CXml::Close() {
  m_tree.reset();
  return 0;
}

std::unique_ptr<CXmlNode> CXml::GetRoot() {
  if (!m_tree) return nullptr;
  return std::make_unique<CXmlNode>(m_tree.get());
}
