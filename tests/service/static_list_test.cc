// The static channel list: scripted full and incremental answers against a
// recording receiver, and the ChannelList.xml cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/xml.h"
#include "common/test_util.h"
#include "recording_receiver.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/static_update.h"
#include "service/channel/subscribe_update.h"

namespace {

using qeb::test::RecordingReceiver;
using Lines = std::vector<std::string>;

// Wires one receiver, one deliverer and the three update objects together: the receiver is
// registered before the lists are initialised, and every list reports through the same deliverer,
// so rec sees all events in the order they were raised.
struct Fixture {
  Fixture() {
    deliverer.AddEventListener(&rec);
    list.Initialize(&deliverer);
    dynamic.Initialize(&deliverer);
    subscribe.Initialize(&deliverer);
  }
  // Parses the answer text and hands it to the static list with the fixture's own version and
  // country, which UpdateStaticInfo updates in place; -2 marks text that is not XML, kept apart
  // from the results 0, 1 and -1 the tests expect from the list.
  int Apply(const std::string& xmlText, bool signedIn = false) {
    CXml xml;
    if (!xml.LoadXml(xmlText.data(), static_cast<unsigned>(xmlText.size()))) return -2;
    // dynamic and subscribe are passed so values they already hold can be applied to channels the
    // list creates.
    return list.UpdateStaticInfo(xml, version, country, signedIn, &dynamic, &subscribe);
  }
  RecordingReceiver rec;
  CEventDeliverer deliverer;
  CStaticUpdate list;
  CDynamicUpdate dynamic;
  CSubscribeUpdate subscribe;
  // Starts at the list's initial version so that the first full answer of any version is accepted.
  std::string version = CStaticUpdate::kInitialVersion;
  std::string country;
};

// Wraps a body in a successful docver 3.1 response of the given type and version; the refusal
// steps write their root by hand to break one attribute at a time.
std::string Answer(const char* type, const char* version, const std::string& body) {
  return std::string("<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"") + type +
         "\" version=\"" + version + "\">" + body + "</X_GET_CHANNEL_LIST_RESPONSE>";
}

// FCHID of a channel id with stream bits 0x145.
std::string Fchid(unsigned id) { return std::to_string((id << 12) | 0x145); }

// Renders the group tree one group per line, indented one space per depth, as id:name[channel
// ids]; a group 1 named Sports holding channel 18 under the root prints " 1:Sports[18]".
std::string Tree(const CStaticUpdate& list) {
  std::string out;
  std::function<void(const CGroupTreeBase*, int)> walk = [&](const CGroupTreeBase* n, int depth) {
    // The cast assumes every node reachable from the root group is a CGroupNode.
    const auto* g = static_cast<const CGroupNode*>(n);
    out += std::string(static_cast<std::size_t>(depth), ' ') + std::to_string(g->GetNode()->id) + ":" +
           g->GetNode()->name + "[";
    // Channel ids are joined with commas in the group's own item order, which lets tests check how
    // items are sorted.
    for (unsigned i = 0; i < g->GetItemCount(); ++i) out += (i ? "," : "") + std::to_string(g->GetItem(i)->id);
    out += "]\n";
    for (unsigned i = 0; i < g->GetChildCount(); ++i) walk(g->GetChild(i), depth + 1);
  };
  walk(list.GetRootGroup(), 0);
  return out;
}

// One scripted answer and what must follow it: the return value, the exact events taken from the
// receiver, and optionally the resulting tree.
struct Step {
  const char* what;
  std::string answer;
  int result;
  Lines events;
  std::string tree;  // empty: not checked
};

// All steps run against one fixture, so each expects the state that the previously accepted steps
// left behind.
TEST(StaticList, ScriptedAnswers) {
  const std::string ch18 = "<CH FCHID=\"" + Fchid(18) +
                           "\" AF=\"2\"><N L=\"de\">One</N><NUM>5</NUM><D>first</D><T>S</T><STATUS>1</STATUS></CH>";
  const std::string ch19 = "<CH FCHID=\"" + Fchid(19) + "\"><N>Two</N><NUM>3</NUM><STATUS>0</STATUS><BP>1</BP></CH>";
  // In the first step News, with S=2, is expected before Sports, with S=5, although it comes later
  // in the text, and the GC entries 999 and the empty one add nothing to News.
  const std::vector<Step> steps = {
      {"first full list", Answer("full", "2009-12-31 23:59:59",
                                 ch18 + ch19 +
                                     "<G N=\"Sports\" ID=\"1\" S=\"5\"><GC>18</GC><G N=\"Soccer\" ID=\"2\"><GC>19</GC></G></G>"
                                     "<G N=\"News\" ID=\"3\" S=\"2\"><GC>19</GC><GC>999</GC><GC/></G>"
                                     "<CHS CHID=\"50\"/><LOCALE><COUNTRY>US</COUNTRY></LOCALE>"),
       0,
       {"1030 p=18 d=18", "1030 p=19 d=19", "1020 p=0 d=1", "1033 p=1 d=18", "1020 p=1 d=2", "1033 p=2 d=19",
        "1020 p=0 d=3", "1033 p=3 d=19", "cmd", "1025 p=0 d=-"},
       "0:root[]\n 3:News[19]\n 1:Sports[18]\n  2:Soccer[19]\n"},
      {"same version again", Answer("full", "2009-12-31 23:59:59", ch18), -1, {}, ""},
      {"older version", Answer("full", "2009-01-01 00:00:00", ch18), -1, {}, ""},
      {"second full list", Answer("full", "2010-01-01 00:00:00",
                                  "<CH FCHID=\"" + Fchid(18) +
                                      "\" AF=\"2\"><N L=\"fr\">One</N><NUM>7</NUM><D L=\"fr\">second</D><T>S</T></CH>"
                                      "<CH FCHID=\"" + Fchid(18) + "\"><N>Dup</N><NUM>8</NUM></CH>"
                                      "<G N=\"Sport\" ID=\"1\"><GC>18</GC></G><G N=\"Soccer\" ID=\"2\" S=\"1\"/>"),
       0,
       {"1032 p=10 d=18",                                    // number and description changed
        "1022 p=1 d=1",                                      // renamed
        "1024 p=1 d=2", "1023 p=0 d=2", "1034 p=2 d=19",     // moved to the top, 19 left it
        "1034 p=3 d=19", "1031 p=19 d=19", "cmd",            // 19 unseen: deleted
        "cmd",                                               // after the channel deletions
        "cmd", "1021 p=0 d=3",                               // group 3 unseen: branch deleted
        "1025 p=0 d=-"},
       "0:root[]\n 2:Soccer[]\n 1:Sport[18]\n"},
      {"increment", Answer("increment", "2010-01-02 00:00:00",
                           "<CH FCHID=\"" + Fchid(18) + "\" I=\"D\"/>"
                           "<CH FCHID=\"" + Fchid(20) + "\"><N>Three</N><NUM>1</NUM><T>F</T></CH>"
                           "<CH FCHID=\"" + Fchid(77) + "\" I=\"D\"/>"
                           "<G N=\"Sport\" ID=\"1\"><GC I=\"A\">20</GC><GC I=\"A\">999</GC><GC I=\"X\">20</GC>"
                           "<G N=\"Football\" ID=\"2\"/></G>"),
       1,
       {"1034 p=1 d=18", "1031 p=18 d=18", "cmd",             // deletion
        "1030 p=20 d=20",                                     // new channel
        "1033 p=1 d=20",                                      // put into group 1
        "1022 p=2 d=2", "1024 p=0 d=2", "1023 p=1 d=2", "cmd",  // rename first, then move; end of group 2
        "cmd",                                                // end of group 1
        "cmd"},                                               // end of the increment
       "0:root[]\n 1:Sport[20]\n  2:Football[]\n"},
      {"increment that leaves a group out", Answer("increment", "2010-01-03 00:00:00",
                                                   "<G N=\"Sport\" ID=\"1\"><GC I=\"D\">20</GC><GC I=\"D\">20</GC></G>"),
       1,
       {"1034 p=1 d=20", "cmd", "cmd", "cmd", "1021 p=1 d=2"},
       "0:root[]\n 1:Sport[]\n"},
      {"empty increment", Answer("increment", "2010-01-04 00:00:00", ""), 1, {}, ""},
      {"wrong docver", "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.0\" type=\"full\" version=\"2011\"/>",
       -1, {}, ""},
      {"wrong type", "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"half\" version=\"2011\"/>",
       -1, {}, ""},
      {"no version", "<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"full\"/>", -1, {}, ""},
      {"failure", "<X_GET_CHANNEL_LIST_RESPONSE result=\"failure\" docver=\"3.1\" type=\"full\" version=\"2011\"/>",
       -1, {}, ""},
      {"other root", "<X_GET_CHANNEL_LIST result=\"success\"/>", -1, {}, ""},
  };
  Fixture f;
  qeb::diag::Capture capture;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Saved so that a refused step can be checked to leave the version untouched.
    std::string before = f.version;
    EXPECT_EQ(f.Apply(s.answer), s.result);
    EXPECT_EQ(f.rec.Take(), s.events);
    if (!s.tree.empty()) {
      EXPECT_EQ(Tree(f.list), s.tree);
    }
    if (s.result < 0) {
      EXPECT_EQ(f.version, before);
    }
  }
  // The country comes from the first step's LOCALE and survives later answers without one; the
  // final version is the empty increment's, so an increment with no content still advances it,
  // while the refused answers carrying 2011 do not.
  EXPECT_EQ(f.country, "US");
  EXPECT_EQ(f.version, "2010-01-04 00:00:00");
  // Each refusal path leaves its own diagnostic text in the capture opened before the loop; the
  // step with result="failure" is the one that matches the download message.
  EXPECT_NE(capture.Text().find("UpdateStaticInfo - Channel list is lastest. Ignored."), std::string::npos);
  EXPECT_NE(capture.Text().find("UpdateStaticInfo - docver isn't correct."), std::string::npos);
  EXPECT_NE(capture.Text().find("UpdateStaticInfo - type isn't correct."), std::string::npos);
  EXPECT_NE(capture.Text().find("UpdateStaticInfo - XML root name is not correct."), std::string::npos);
  EXPECT_NE(capture.Text().find("UpdateStaticInfo - XML file is not download successfully."), std::string::npos);
}

// Checks how single channel fields are clamped or defaulted when a channel is first read.
TEST(StaticList, ChannelFieldsDefaultsAndKeptNumber) {
  Fixture f;
  // 3000 characters, against the 2047 expected to be kept below.
  std::string longDesc(3000, 'd');
  ASSERT_EQ(f.Apply(Answer("full", "2009", "<CH FCHID=\"" + Fchid(18) + "\"><N>A</N><NUM>5</NUM><D>" + longDesc +
                                              "</D><VP>65535</VP><OAP>-1</OAP><BP>131071</BP><QC>-1</QC><B>x</B></CH>"
                                              "<CH FCHID=\"" + Fchid(19) + "\"><N>B</N><NUM>6</NUM></CH>"
                                              "<CH FCHID=\"4095\"><N>C</N><NUM>1</NUM></CH>"
                                              "<CH FCHID=\"" + Fchid(21) + "\"><NUM>1</NUM></CH>"
                                              "<CH FCHID=\"" + Fchid(22) + "\"><N>E</N></CH>")),
            0);
  const _CHANNEL_ITEM* a = f.list.FindChannelByID(18);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->desc.size(), 2047u);
  EXPECT_EQ(a->vp, 1);   // 65535 counts as missing
  EXPECT_EQ(a->oap, 0);  // -1 counts as missing
  EXPECT_EQ(a->bp, 0);   // low 16 bits all ones
  EXPECT_EQ(a->qc, 0);
  EXPECT_EQ(a->status, 1u);
  EXPECT_EQ(a->b, 0);
  EXPECT_EQ(a->af, 1u);
  EXPECT_EQ(a->pl, "en");
  EXPECT_EQ(a->nameLang, "en");
  const _CHANNEL_ITEM* b = f.list.FindChannelByID(19);
  // Channel 19 has no D element, and its description is expected to be its number, 6.
  EXPECT_EQ(b->desc, "6");
  // Of five CH entries only 18 and 19 count: FCHID 4095 is 0xFFF, whose bits above the low 12 give
  // id 0, channel 21 lacks N and channel 22 lacks NUM.
  EXPECT_EQ(f.list.GetAllChannelsCount(), 2u);  // no id 0, no name, no number
  // FindFullID gives back the whole FCHID, here (19 << 12) | 0x145 = 77824 + 325 = 78149.
  EXPECT_EQ(f.list.FindFullID(19), (19u << 12) | 0x145);
  EXPECT_EQ(f.list.FindStreamID(19), 4u);
  std::string url = "qebp://x:1/";
  // GetURL appends to url instead of replacing it; the low bits 0x145 come out as 1.4.5 after the
  // id, and an unknown id returns false.
  EXPECT_TRUE(f.list.GetURL(19, url));
  EXPECT_EQ(url, "qebp://x:1/19.1.4.5");
  EXPECT_FALSE(f.list.GetURL(77, url));
  EXPECT_EQ(f.list.FindChannelByNum(6), b);
  // Index 2 lies past the two kept channels, so the lookup yields null.
  EXPECT_EQ(f.list.GetChannelByIndex(1), b);
  EXPECT_EQ(f.list.GetChannelByIndex(2), nullptr);
}

// Group a reached again through b, group c nested in itself and a group carrying the root's id 0
// are each dropped, leaving a, b and c once each.
TEST(StaticList, GroupLoopsAreRefused) {
  Fixture f;
  ASSERT_EQ(f.Apply(Answer("full", "2009",
                           "<CH FCHID=\"" + Fchid(18) + "\"><N>A</N><NUM>5</NUM></CH>"
                           "<G N=\"a\" ID=\"1\"><G N=\"b\" ID=\"2\"><G N=\"a\" ID=\"1\"/></G></G>"
                           "<G N=\"c\" ID=\"3\"><G N=\"c\" ID=\"3\"/></G><G N=\"r\" ID=\"0\"/>")),
            0);
  EXPECT_EQ(Tree(f.list), "0:root[]\n 1:a[]\n  2:b[]\n 3:c[]\n");
}

// The same content under a newer version is accepted with result 0 but raises none of the
// per-channel or per-group events.
TEST(StaticList, UnchangedListRaisesOnlyReplaced) {
  Fixture f;
  std::string body = "<CH FCHID=\"" + Fchid(18) + "\"><N>A</N><NUM>5</NUM></CH><G N=\"g\" ID=\"1\"><GC>18</GC></G>";
  ASSERT_EQ(f.Apply(Answer("full", "2009", body)), 0);
  f.rec.Take();
  ASSERT_EQ(f.Apply(Answer("full", "2010", body)), 0);
  EXPECT_EQ(f.rec.Take(), (Lines{"cmd", "1025 p=0 d=-"}));
}

// Live values delivered before the channel exists are applied when the full list creates it,
// overriding the list's own STATUS of 0.
TEST(StaticList, SubscribedAndLiveValuesOnCreation) {
  Fixture f;
  bool changed = false;
  const unsigned char live[] = {3, 0, 0, 14, 0, 0, 0, 0, 0, 0x01, 0x21, 0x45, 9, 2};  // id 18 qc 9 status 2
  // changed is an output of UpdateDynamicInfo and is not checked here.
  ASSERT_TRUE(f.dynamic.UpdateDynamicInfo(reinterpret_cast<const char*>(live), sizeof live, changed, &f.list));
  ASSERT_EQ(f.Apply(Answer("full", "2009", "<CH FCHID=\"" + Fchid(18) + "\"><N>A</N><NUM>5</NUM><STATUS>0</STATUS></CH>")), 0);
  EXPECT_EQ(f.list.FindChannelByID(18)->status, 2u);
  EXPECT_EQ(f.list.FindChannelByID(18)->qc, 9);
}

// A channel the service renumbers, or whose FCHID names other stream parts:
// the number index and the stream parts follow the list (the events stay as
// they were: mask 2 for the number, none for the stream parts), and the
// cache written afterwards keeps the new values.
TEST(StaticList, RenumberedChannelAndChangedStreamParts) {
  const std::string first =
      "<CH FCHID=\"" + std::to_string(18u << 12) + "\"><N>A</N><NUM>5</NUM><D>a</D></CH>"
      "<CH FCHID=\"" + Fchid(19) + "\"><N>B</N><NUM>6</NUM><D>b</D></CH>"
      "<CH FCHID=\"" + Fchid(20) + "\"><N>C</N><NUM>7</NUM><D>c</D></CH>"
      "<G N=\"g\" ID=\"1\"><GC>18</GC><GC>19</GC><GC>20</GC></G>";
  // 18 moves from 5 to 9 and to stream parts 1.4.5; 19 and 20 swap numbers.
  const std::string ch18 = "<CH FCHID=\"" + Fchid(18) + "\"><N>A</N><NUM>9</NUM><D>a</D></CH>";
  const std::string swap = "<CH FCHID=\"" + Fchid(19) + "\"><N>B</N><NUM>7</NUM><D>b</D></CH>"
                           "<CH FCHID=\"" + Fchid(20) + "\"><N>C</N><NUM>6</NUM><D>c</D></CH>";
  const struct {
    const char* what;
    std::string answer;
    int result;
    Lines events;
  } cases[] = {
      {"full list", Answer("full", "2010", ch18 + swap + "<G N=\"g\" ID=\"1\"><GC>18</GC><GC>19</GC><GC>20</GC></G>"),
       0, {"1032 p=2 d=18", "1032 p=2 d=19", "1032 p=2 d=20", "cmd", "1025 p=0 d=-"}},
      {"increment", Answer("increment", "2010", ch18 + swap + "<G N=\"g\" ID=\"1\"/>"),
       1, {"1032 p=2 d=18", "1032 p=2 d=19", "1032 p=2 d=20", "cmd", "cmd"}},
  };
  // Each case gets a fresh fixture seeded with the same first list, so the full and the
  // incremental path start from equal states.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_EQ(f.Apply(Answer("full", "2009", first)), 0);
    std::string url;
    ASSERT_TRUE(f.list.GetURL(18, url));
    ASSERT_EQ(url, "18.0.0.0");
    // Drops the events of the seeding list so only the second answer's events are compared.
    f.rec.Take();
    ASSERT_EQ(f.Apply(c.answer), c.result);
    EXPECT_EQ(f.rec.Take(), c.events);

    // Shared by the live list and the list reloaded from the cache, so both must agree on numbers,
    // stream parts and order; with 20 on 6, 19 on 7 and 18 on 9 the group reads 20,19,18.
    const auto check = [](const CStaticUpdate& list) {
      const _CHANNEL_ITEM* a = list.FindChannelByID(18);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->num, 9u);
      EXPECT_EQ(list.FindChannelByNum(9), a);
      EXPECT_EQ(list.FindChannelByNum(5), nullptr);
      EXPECT_EQ(list.FindChannelByNum(6), list.FindChannelByID(20));
      EXPECT_EQ(list.FindChannelByNum(7), list.FindChannelByID(19));
      EXPECT_EQ(list.GetAllChannelsCount(), 3u);
      std::string url;
      EXPECT_TRUE(list.GetURL(18, url));
      EXPECT_EQ(url, "18.1.4.5");
      EXPECT_EQ(list.FindStreamID(18), 4u);
      EXPECT_EQ(list.FindFullID(18), (18u << 12) | 0x145);
      // Channels in a group stay sorted by their numbers.
      EXPECT_EQ(Tree(list), "0:root[]\n 1:g[20,19,18]\n");
    };
    check(f.list);

    // Saves under the current version and reads the file into a new fixture, as a restart would,
    // through the same UpdateStaticInfo used for service answers; a cached full list must return
    // 0.
    qeb::test::TempDir dir;
    const std::string path = dir.file("ChannelList.xml");
    ASSERT_TRUE(f.list.SaveChannelList(path.c_str(), f.version.c_str(), &f.dynamic));
    Fixture restarted;
    CXml xml;
    ASSERT_TRUE(xml.Open(path.c_str()));
    ASSERT_EQ(restarted.list.UpdateStaticInfo(xml, restarted.version, restarted.country, false, &restarted.dynamic,
                                              &restarted.subscribe),
              0);
    check(restarted.list);
  }
}

// --------------------------------------------------------------- the cache

std::string Hostile() { return "A&B <x> \"q\" 'a' 100% ]]> \xC3\xA9"; }

// Names, languages and other texts full of XML-reserved characters, a quote, an apostrophe, a
// percent sign, a CDATA end marker and a two-byte UTF-8 letter must survive save and reload
// unchanged.
TEST(StaticList, CacheFileRoundTripWithHostileTexts) {
  Fixture f;
  std::string longDesc;
  for (int i = 0; i < 500; ++i) longDesc += "&<\"%>x\xC3\xA9";  // 5000 bytes of reserved characters
  // The input itself must be valid XML, so the texts are escaped here; the apostrophe stays raw,
  // which XML allows inside double-quoted attributes.
  std::string esc;
  for (char c : Hostile()) {
    if (c == '&') esc += "&amp;";
    else if (c == '<') esc += "&lt;";
    else if (c == '>') esc += "&gt;";
    else if (c == '"') esc += "&quot;";
    else esc += c;
  }
  // Element text needs no quote escaping, so the description keeps its double quotes.
  std::string descEsc;
  for (char c : longDesc) {
    if (c == '&') descEsc += "&amp;";
    else if (c == '<') descEsc += "&lt;";
    else if (c == '>') descEsc += "&gt;";
    else descEsc += c;
  }
  // Channel 18 sits in group 1 and its child group 2, which lists 19 before 18; channel 19 has an
  // empty D and no AF; group 3 is empty.
  std::string body = "<CH FCHID=\"" + Fchid(18) + "\" AF=\"3\"><N L=\"" + esc + "\">" + esc + "</N><NUM>5</NUM><D L=\"" +
                     esc + "\">" + descEsc + "</D><T>S</T><B>2</B><C>" + esc + "</C><PL>" + esc +
                     "</PL><VP>0</VP><OAP>1</OAP><BP>1</BP><STATUS>2</STATUS><QC>4</QC></CH>"
                     "<CH FCHID=\"" + std::to_string((19u << 12) | 0x345) + "\"><N>Plain</N><NUM>6</NUM><D></D></CH>"
                     "<G N=\"" + esc + "\" ID=\"1\" S=\"4\"><GC>18</GC><G N=\"sub\" ID=\"2\"><GC>19</GC><GC>18</GC></G></G>"
                     "<G N=\"empty\" ID=\"3\"/>";
  ASSERT_EQ(f.Apply(Answer("full", "2009-05-05 05:05:05", body)), 0);
  qeb::test::TempDir dir;
  std::string path = dir.file("ChannelList.xml");
  ASSERT_TRUE(f.list.SaveChannelList(path.c_str(), f.version.c_str(), &f.dynamic));
  std::string text = qeb::test::ReadFile(path);
  // rfind from position 0 can only match at the start, so this is a prefix test: the saved root
  // writes its attributes in name order and indents children three spaces per level.
  EXPECT_EQ(text.rfind("<X_GET_CHANNEL_LIST_RESPONSE docver=\"3.1\" result=\"success\" type=\"full\" "
                       "version=\"2009-05-05 05:05:05\">\n   <CH FCHID=\"" + Fchid(18) + "\" AF=\"3\">\n      <N L=",
                       0),
            0u)
      << text.substr(0, 300);
  EXPECT_NE(text.find("      <OAP>1</OAP>\n"), std::string::npos);
  // Channel 19 had no AF in the answer and is written with AF="1", the default seen as af 1 in the
  // field test; its low FCHID bits are expected as 0x330 in the file.
  EXPECT_NE(text.find("   <CH FCHID=\"" + std::to_string((19u << 12) | 0x330) + "\" AF=\"1\">"), std::string::npos);
  // A channel without C still gets an empty C element.
  EXPECT_NE(text.find("      <C/>\n"), std::string::npos);
  EXPECT_NE(text.find("   <G ID=\"3\" N=\"empty\"/>\n"), std::string::npos);
  std::string lint;
  // xmllint reads the saved file on its own, so well-formedness is judged outside our parser; its
  // messages go into lint for the failure report.
  EXPECT_EQ(qeb::test::RunCommand("xmllint --noout " + path + " 2>&1", &lint), 0) << lint;

  Fixture g;
  CXml xml;
  ASSERT_TRUE(xml.Open(path.c_str()));
  ASSERT_EQ(g.list.UpdateStaticInfo(xml, g.version, g.country, false, &g.dynamic, &g.subscribe), 0);
  EXPECT_EQ(g.version, "2009-05-05 05:05:05");
  const _CHANNEL_ITEM* a = f.list.FindChannelByID(18);
  const _CHANNEL_ITEM* b = g.list.FindChannelByID(18);
  ASSERT_NE(b, nullptr);
  // CompareChannelInfo yields 0 for channels it judges equal; the field checks that follow point
  // at the culprit when it does not.
  EXPECT_EQ(CStaticUpdate::CompareChannelInfo(a, b), 0u);
  EXPECT_EQ(b->name, Hostile());
  EXPECT_EQ(b->nameLang, Hostile());
  EXPECT_EQ(b->descLang, Hostile());
  EXPECT_EQ(b->desc, a->desc);
  EXPECT_EQ(b->c, Hostile());
  EXPECT_EQ(b->pl, Hostile());
  EXPECT_EQ(b->status, 2u);
  EXPECT_EQ(b->qc, 4);
  EXPECT_EQ(b->showStatus, a->showStatus);
  // An empty D is reloaded as the channel number too, as in the field test.
  EXPECT_EQ(g.list.FindChannelByID(19)->desc, "6");
  EXPECT_EQ(Tree(g.list), Tree(f.list));
  EXPECT_EQ(g.list.FindGroup(1)->GetNode()->name, Hostile());
  EXPECT_EQ(g.list.FindGroup(1)->GetNode()->sortIndex, 0xEFFFFFFFu);  // sort indexes are not kept
  // Channel 18 belongs to both group 1 and its child group 2 after the reload.
  EXPECT_EQ(g.list.GetChannelGroupSet(18), (std::set<std::uint32_t>{1, 2}));
}

// SaveChannelList returns false for a null path, a null version and a folder that does not exist.
TEST(StaticList, SaveRefusesMissingArguments) {
  Fixture f;
  EXPECT_FALSE(f.list.SaveChannelList(nullptr, "v", nullptr));
  EXPECT_FALSE(f.list.SaveChannelList("/tmp/x", nullptr, nullptr));
  EXPECT_FALSE(f.list.SaveChannelList("/nonexistent-folder/ChannelList.xml", "v", nullptr));
}

}  // namespace
