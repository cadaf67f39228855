/*
 * Tests CXml and its node wrappers, with xmllint as an outside judge of well-formedness. The first
 * tests cover loading from a buffer or a file, refusing documents that carry a DTD, refusing 8-bit
 * names that would not read back after a save, and reporting failures as captured diagnostics.
 * Later tests read typed values, attributes and child lists from a fixed document, edit them, save
 * hostile text and reload it, and check the codes returned by wrappers that hold no element.
 * StartDiag must come before the calls whose messages TakeDiag then collects.
 */
#include <optional>
#include "base/diag.h"
#include "base/xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/diag_capture.h"
#include "common/test_util.h"

using qeb::test::StartDiag;
using qeb::test::TakeDiag;

namespace {

using qeb::test::RunCommand;
using qeb::test::TempDir;
using qeb::test::WriteFile;

// LoadXml is given the length and no terminator, so the length alone bounds what is read.
bool Load(CXml& xml, const std::string& text) {
  return xml.LoadXml(text.data(), static_cast<unsigned int>(text.size()));
}

// xmllint is the independent judge of well-formedness.
bool XmllintAccepts(const std::string& path) {
  // --noout makes xmllint parse without printing, and exit status 0 means it accepted the file.
  return RunCommand("xmllint --noout '" + path + "' 2>/dev/null") == 0;
}

TEST(Xml, AcceptsAndRejectsTheSameDocumentsAsXmllint) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty element", "<a/>", true},
      {"declaration and children", "<?xml version=\"1.0\"?><r x=\"1\"><c>t</c></r>", true},
      {"blanks around the root", "  <r/>  \n", true},
      {"cdata", "<r><![CDATA[<x>&]]></r>", true},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9</r>", true},
      {"character references", "<r>&#65;&#x42;&lt;</r>", true},
      {"empty input", "", false},
      {"mismatched tags", "<r><c></r>", false},
      {"junk after the root", "<r/>junk", false},
      {"two roots", "<r/><r/>", false},
      {"undefined entity", "<r>&undefined;</r>", false},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-no-such\"?><r/>", false},
      {"duplicate attribute", "<r a=\"1\" a=\"2\"/>", false},
      {"bad utf-8", "<r>\xff\xfe</r>", false},
      {"nul character reference", "<r>&#0;</r>", false},
      {"unquoted attribute", "<r a=1/>", false},
      {"cut short", "<r><c>text</c>", false},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    // Each case goes to its own file, so the buffer load, the file load and xmllint all judge the
    // same bytes.
    std::string path = dir.file("f" + std::to_string(i++) + ".xml");
    WriteFile(path, c.text);
    CXml fromBuffer;
    CXml fromFile;
    // Capture spans both loads, so messages from either one end up in out.
    StartDiag();
    bool loaded = Load(fromBuffer, c.text);
    bool opened = fromFile.Open(path.c_str());
    std::string out = TakeDiag();
    EXPECT_EQ(loaded, c.ok) << c.name;
    EXPECT_EQ(opened, c.ok) << c.name;
    EXPECT_EQ(XmllintAccepts(path), c.ok) << c.name << " (xmllint disagrees with the table)";
    // After a failed load GetRoot is empty, and after a good one it holds the root.
    EXPECT_EQ(bool(fromBuffer.GetRoot()), c.ok) << c.name;
    if (!c.ok) {
      // A failed load reports its own message from each entry point, naming LoadXML or Open.
      EXPECT_NE(out.find("Unable to load xml file in LoadXML() (error code #"), std::string::npos) << out;
      EXPECT_NE(out.find("Unable to load xml file in Open() (error code #"), std::string::npos) << out;
    } else {
      // A successful load prints nothing at all.
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

// A document type declaration, with or without entities, is refused before
// any entity expands; what plain documents use (the five built-in entities,
// character references) still reads.
TEST(Xml, DocumentsWithADtdAreRefused) {
  // Each entity from b to j is ten references to the previous one, so &j; would expand to 16 ×
  // 10^9 characters if expansion were allowed.
  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    std::string rep;
    for (int k = 0; k < 10; ++k) rep += prev;
    laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"" + rep + "\">";
  }
  laughs += "]><r>&j;</r>";
  // The refused cases are an internal entity, a bare DOCTYPE, an external system identifier, an
  // external parameter entity, and the nested expansion built above.
  const std::string refused[] = {
      "<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>",
      "<!DOCTYPE r><r/>",
      "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]><r/>",
      laughs,
  };
  for (const auto& text : refused) {
    CXml xml;
    StartDiag();
    EXPECT_FALSE(Load(xml, text)) << text.substr(0, 60);
    std::string out = TakeDiag();
    EXPECT_FALSE(xml.GetRoot());
    EXPECT_NE(out.find("Unable to load xml file in LoadXML() (error code #"), std::string::npos);
    // The lower-level Parse refuses them too, with no root and a nonzero error code.
    qeb::xml::ParseResult r = qeb::xml::Parse(text.data(), text.size());
    EXPECT_FALSE(r.root);
    EXPECT_NE(r.errorCode, 0);
  }
  CXml plain;
  // Built-in entities and character references still decode, so &#65; gives "A" and &#x42; gives
  // "B".
  ASSERT_TRUE(Load(plain, "<r a=\"&amp;&quot;\">&lt;&gt;&apos;&#65;&#x42;</r>"));
  EXPECT_STREQ(plain.GetRoot()->GetValue(), "<>'AB");
  EXPECT_STREQ(plain.GetRoot()->GetAttribute("a"), "&\"");
}

// Whatever loads must save to a document that loads again: a name that
// expat takes in ISO-8859-1 but not in UTF-8 (the form we write) refuses
// the document; other non-ASCII names go through.
TEST(Xml, EightBitNamesThatWouldNotReadBackAreRefused) {
  // The declaration makes the bytes be read as ISO-8859-1, while Save writes them back as UTF-8.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {decl + "<r cod\xaa" "e=\"12\"/>", false},
      {decl + "<r\xaa/>", false},
      {decl + "<r c\xe5=\"1\"><M\xc9G>\xe9t\xe9</M\xc9G></r>", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    CXml xml;
    StartDiag();
    EXPECT_EQ(Load(xml, c.text), c.ok) << c.text;
    TakeDiag();
    // Refused cases stop here, and accepted ones must save, reopen and satisfy xmllint.
    if (!c.ok) continue;
    const std::string path = dir.file("saved.xml");
    // Save returns 0 on success.
    ASSERT_EQ(xml.Save(path.c_str()), 0);
    CXml again;
    EXPECT_TRUE(again.Open(path.c_str()));
    EXPECT_TRUE(XmllintAccepts(path));
  }
}

TEST(Xml, LoadFailuresAndLifecycle) {
  CXml xml;
  EXPECT_FALSE(xml.GetRoot());
  // A null buffer fails whatever the length is.
  EXPECT_FALSE(xml.LoadXml(nullptr, 10));

  StartDiag();
  EXPECT_FALSE(xml.Open("/nonexistent/dir/file.xml"));
  // A file that cannot be opened gives exactly this one line.
  EXPECT_EQ(TakeDiag(), "Can't open file /nonexistent/dir/file.xml\n");

  // A length that cuts a well-formed document makes the load fail; bytes
  // past the length are never read (no terminator needed).
  const char doc[] = "<r><c>text</c></r>GARBAGE";
  StartDiag();
  // The first 10 bytes are "<r><c>text", whose elements are never closed.
  EXPECT_FALSE(xml.LoadXml(doc, 10));
  EXPECT_NE(TakeDiag().find("in LoadXML()"), std::string::npos);
  EXPECT_FALSE(xml.GetRoot());
  // 18 bytes is exactly "<r><c>text</c></r>", so the GARBAGE after it is never seen.
  EXPECT_TRUE(xml.LoadXml(doc, 18));
  ASSERT_TRUE(xml.GetRoot());
  EXPECT_STREQ(xml.GetRoot()->GetName(), "r");

  // Loading again replaces the document; a failed load leaves none.
  EXPECT_TRUE(Load(xml, "<second/>"));
  EXPECT_STREQ(xml.GetRoot()->GetName(), "second");
  StartDiag();
  EXPECT_FALSE(Load(xml, "<broken>"));
  TakeDiag();
  // The earlier document is gone even though this load failed.
  EXPECT_FALSE(xml.GetRoot());

  EXPECT_TRUE(Load(xml, "<r/>"));
  // Close returns 0 and may be called again with no document held.
  EXPECT_EQ(xml.Close(), 0);
  EXPECT_FALSE(xml.GetRoot());
  EXPECT_EQ(xml.Close(), 0);
}

// A fixed document built to cover typed reads: numbers with blanks and trailing letters, empty and
// blank-only text, variants of "true", mixed content and repeated names.
const char kDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "<root a=\"1\" b=\"two\">\n"
    "  <num> 42</num>\n"
    "  <mixed>12abc</mixed>\n"
    "  <empty/>\n"
    "  <blank>  \n\t </blank>\n"
    "  <yes>true</yes>\n"
    "  <cap>True</cap>\n"
    "  <spaced> true</spaced>\n"
    "  <split>a<x/>b&amp;<![CDATA[c]]></split>\n"
    "  <item id=\"1\"/>\n"
    "  <item id=\"2\"/>\n"
    "  <notnum>abc</notnum>\n"
    "</root>\n";

TEST(Xml, NodeResultsWithAndWithoutElements) {
  CXml xml;
  ASSERT_TRUE(Load(xml, kDoc));
  auto root = xml.GetRoot();
  ASSERT_TRUE(root);
  EXPECT_STREQ(root->GetName(), "root");
  // The root's own text is only newlines and indentation, which counts as no text.
  EXPECT_EQ(root->GetValue(), nullptr);  // only blanks between the children
  // The 11 children are num, mixed, empty, blank, yes, cap, spaced, split, two item elements and
  // notnum.
  EXPECT_EQ(root->GetChildCount(), 11);
  EXPECT_TRUE(root->HasChildren());
  EXPECT_EQ(root->GetAttrNum(), 2);
  EXPECT_EQ(root->GetAttributeCount(), 2u);
  EXPECT_STREQ(root->GetAttribute("b"), "two");
  EXPECT_EQ(root->GetAttribute("c"), nullptr);
  // Attribute indexes follow document order, so 0 is a and 1 is b.
  EXPECT_STREQ(root->GetAttribute(0u), "1");
  EXPECT_STREQ(root->GetAttributeNameByIndex(1u), "b");
  EXPECT_EQ(root->GetAttribute(2u), nullptr);
  EXPECT_EQ(root->GetAttributeNameByIndex(2u), nullptr);

  struct TextCase {
    const char* child;
    const char* value;  // null: no text
    // GetInt gives -1 when there is no text, otherwise the leading number read as atoi does, or 0
    // when there is none.
    int asInt;
    // GetBool is true only for exactly "true", so "True" and " true" give false.
    bool asBool;
  } texts[] = {
      {"num", " 42", 42, false},       // text is not trimmed; atoi skips the blank
      {"mixed", "12abc", 12, false},
      {"empty", nullptr, -1, false},
      {"blank", nullptr, -1, false},   // blanks only count as no text
      {"yes", "true", 0, true},
      {"cap", "True", 0, false},
      {"spaced", " true", 0, false},
      {"split", "ab&c", 0, false},     // own text joined, the child's left out
      {"notnum", "abc", 0, false},
  };
  for (const auto& t : texts) {
    auto n = root->GetChild(t.child);
    ASSERT_TRUE(n) << t.child;
    if (t.value == nullptr) {
      EXPECT_EQ(n->GetValue(), nullptr) << t.child;
      EXPECT_EQ(n->GetString(), nullptr) << t.child;
    } else {
      EXPECT_STREQ(n->GetValue(), t.value) << t.child;
      // GetString returns the same text as GetValue in every case.
      EXPECT_STREQ(n->GetString(), t.value) << t.child;
    }
    EXPECT_EQ(n->GetInt(), t.asInt) << t.child;
    EXPECT_EQ(n->GetBool(), t.asBool) << t.child;
  }

  auto empty = root->GetChild("empty");
  EXPECT_EQ(empty->GetChildCount(), 0);
  EXPECT_FALSE(empty->HasChildren());
  EXPECT_EQ(empty->GetAttrNum(), 0);
  EXPECT_FALSE(root->GetChild("nosuch"));
  // A null name finds no child.
  EXPECT_FALSE(root->GetChild(nullptr));

  // A wrapper without an element answers with the class's codes.
  CXmlNode none(nullptr);
  // A wrapper around a null element returns these fixed values instead of failing.
  EXPECT_EQ(none.GetName(), nullptr);
  EXPECT_EQ(none.GetValue(), nullptr);
  EXPECT_EQ(none.GetString(), nullptr);
  EXPECT_EQ(none.GetInt(), -1);
  EXPECT_FALSE(none.GetBool());
  EXPECT_EQ(none.GetAttribute("a"), nullptr);
  EXPECT_EQ(none.GetAttribute(0u), nullptr);
  EXPECT_EQ(none.GetAttributeNameByIndex(0u), nullptr);
  EXPECT_EQ(none.GetAttrNum(), -1);
  EXPECT_EQ(none.GetAttributeCount(), 0u);
  // The codes differ between methods: the child count gives 6 here while the attribute count gives
  // -1.
  EXPECT_EQ(none.GetChildCount(), 6);
  EXPECT_FALSE(none.HasChildren());
  EXPECT_FALSE(none.GetChild("x"));
  EXPECT_FALSE(none.GetChildren());
  // Setters on a missing element return nonzero codes and change nothing.
  EXPECT_EQ(none.SetValue("x"), 7);
  EXPECT_EQ(none.SetAttribute("a", "b"), 6);

  CXmlNodes noList(nullptr);
  // A wrapper around a null list reports 0 items, finds nothing and returns 6 from both deletes.
  EXPECT_EQ(noList.GetCount(), 0u);
  EXPECT_FALSE(noList.GetItem(0u));
  EXPECT_FALSE(noList.GetItem("item"));
  EXPECT_EQ(noList.DeleteNode("item"), 6);
  EXPECT_EQ(noList.DeleteNodes("item"), 6);
}

TEST(Xml, ChildListsAndEditing) {
  CXml xml;
  ASSERT_TRUE(Load(xml, kDoc));
  auto root = xml.GetRoot();
  auto kids = root->GetChildren();
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->GetCount(), 11u);
  EXPECT_STREQ(kids->GetItem(0u)->GetName(), "num");
  EXPECT_STREQ(kids->GetItem(10u)->GetName(), "notnum");
  EXPECT_FALSE(kids->GetItem(11u));
  // A lookup by name returns the first match in document order.
  EXPECT_STREQ(kids->GetItem("item")->GetAttribute("id"), "1");
  EXPECT_FALSE(kids->GetItem("nosuch"));

  // DeleteNode removes only the first match, which leaves the item with id 2 as the first one.
  EXPECT_EQ(kids->DeleteNode("item"), 0);
  EXPECT_EQ(kids->GetCount(), 10u);
  EXPECT_STREQ(kids->GetItem("item")->GetAttribute("id"), "2");
  // Deleting a name that does not exist still returns 0.
  EXPECT_EQ(kids->DeleteNode("nosuch"), 0);
  // DeleteNodes removes every remaining match.
  EXPECT_EQ(kids->DeleteNodes("item"), 0);
  EXPECT_FALSE(kids->GetItem("item"));
  // The root's count drops from 11 to 9, so edits through the list change the document itself.
  EXPECT_EQ(root->GetChildCount(), 9);

  // SetAttribute only replaces; an unknown name changes nothing.
  EXPECT_EQ(root->SetAttribute("b", "three"), 0);
  EXPECT_STREQ(root->GetAttribute("b"), "three");
  // An unknown attribute name returns 5 and nothing is added.
  EXPECT_EQ(root->SetAttribute("zz", "v"), 5);
  EXPECT_EQ(root->GetAttrNum(), 2);
  EXPECT_EQ(root->GetAttribute("zz"), nullptr);

  auto num = root->GetChild("num");
  // SetValue replaces the text, and the typed getters read the new value.
  EXPECT_EQ(num->SetValue("7"), 0);
  EXPECT_EQ(num->GetInt(), 7);
}

TEST(Xml, SaveWritesAWellFormedDocumentThatReadsBack) {
  TempDir dir;
  CXml xml;
  // A null path returns 2 before anything is written.
  EXPECT_EQ(xml.Save(nullptr), 2);
  StartDiag();
  // With no document held, Save returns 8 and reports the failure.
  EXPECT_EQ(xml.Save(dir.file("none.xml").c_str()), 8);  // no document held
  EXPECT_NE(TakeDiag().find("in Save()"), std::string::npos);

  ASSERT_TRUE(Load(xml, kDoc));
  auto root = xml.GetRoot();
  // Markup characters, both quotes, "]]>", CR and tab must all be escaped, because a raw CR would
  // read back as LF under XML line-end handling.
  const std::string nasty = "a<b>&c\"d'e]]>f\r\ng\th";
  ASSERT_EQ(root->GetChild("mixed")->SetValue(nasty.c_str()), 0);
  // A raw newline or tab in an attribute would read back as a space, so they must be written as
  // references for this value to survive.
  ASSERT_EQ(root->SetAttribute("b", "q\"<&>\n\tz"), 0);
  // Bytes XML cannot carry are dropped or replaced, not written raw.
  ASSERT_EQ(root->GetChild("notnum")->SetValue("x\x01y\xffz"), 0);

  std::string path = dir.file("out.xml");
  ASSERT_EQ(xml.Save(path.c_str()), 0);
  EXPECT_TRUE(XmllintAccepts(path)) << qeb::test::ReadFile(path);

  CXml again;
  ASSERT_TRUE(again.Open(path.c_str()));
  auto r2 = again.GetRoot();
  EXPECT_STREQ(r2->GetAttribute("b"), "q\"<&>\n\tz");
  EXPECT_EQ(std::string(r2->GetChild("mixed")->GetValue()), nasty);
  // The control byte is dropped and the invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_STREQ(r2->GetChild("notnum")->GetValue(), "xy\xef\xbf\xbdz");
  // The split element keeps both its joined text and its child x through the round trip.
  EXPECT_STREQ(r2->GetChild("split")->GetValue(), "ab&c");
  EXPECT_STREQ(r2->GetChild("split")->GetChild("x")->GetName(), "x");
  EXPECT_STREQ(r2->GetChild("num")->GetValue(), " 42");
  // Blank-only text still counts as none after the save.
  EXPECT_EQ(r2->GetChild("blank")->GetValue(), nullptr);
  EXPECT_EQ(r2->GetChildCount(), 11);

  // Writing where no file can be made fails with 8 and the message.
  StartDiag();
  // A path whose directory does not exist fails with the same 8 and message as having no document.
  EXPECT_EQ(xml.Save(dir.file("no/such/dir.xml").c_str()), 8);
  EXPECT_NE(TakeDiag().find("Unable to load xml file in Save() (error code #"),
            std::string::npos);
}

TEST(Xml, DeepNestingNeitherCrashesLoadNorSave) {
  std::string text;
  // 100000 levels of nesting; load, save and reopen must all succeed at this depth.
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  CXml xml;
  ASSERT_TRUE(Load(xml, text));
  TempDir dir;
  ASSERT_EQ(xml.Save(dir.file("deep.xml").c_str()), 0);
  CXml again;
  EXPECT_TRUE(again.Open(dir.file("deep.xml").c_str()));
}

}  // namespace
