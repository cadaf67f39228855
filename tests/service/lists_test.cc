// Dynamic, subscribed and peer lists, each against a small static list and
// a recording receiver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diag.h"
#include "base/xml.h"
#include "common/test_util.h"
#include "recording_receiver.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/peer_update.h"
#include "service/channel/static_update.h"
#include "service/channel/subscribe_update.h"

namespace {

using qeb::test::RecordingReceiver;
using Lines = std::vector<std::string>;

// Fixture that wires one static list, one dynamic updater and one subscribe updater to a single
// deliverer, so that every event from any of them reaches the recorder as a text line.
struct Lists {
  Lists() {
    // The recorder is registered before the Initialize calls and the first Apply, so their events
    // are captured too; the constructor then throws them away with Take.
    deliverer.AddEventListener(&rec);
    list.Initialize(&deliverer);
    dynamic.Initialize(&deliverer);
    subscribe.Initialize(&deliverer);
    // 18: subscription channel, status 1 -> shows 2. 19: status 1, plain.
    Apply("<X_GET_CHANNEL_LIST_RESPONSE result=\"success\" docver=\"3.1\" type=\"full\" version=\"2009\">"
          "<CH FCHID=\"73728\"><N>A</N><NUM>1</NUM><T>S</T><STATUS>1</STATUS></CH>"
          "<CH FCHID=\"77824\"><N>B</N><NUM>2</NUM><STATUS>1</STATUS></CH></X_GET_CHANNEL_LIST_RESPONSE>");
    // Empties the recorder so that each test compares only the events its own calls produce.
    rec.Take();
  }
  // Parses the text and feeds it to the static list, handing over the dynamic and subscribe
  // updaters so the list can reach them. A failed ASSERT here returns only from Apply, not from
  // the test that called it.
  void Apply(const std::string& text) {
    CXml xml;
    ASSERT_TRUE(xml.LoadXml(text.data(), static_cast<unsigned>(text.size())));
    ASSERT_EQ(list.UpdateStaticInfo(xml, version, country, false, &dynamic, &subscribe), 0);
  }
  RecordingReceiver rec;
  CEventDeliverer deliverer;
  CStaticUpdate list;
  CDynamicUpdate dynamic;
  CSubscribeUpdate subscribe;
  // Starts at the class's initial version and is passed on every Apply together with the country.
  std::string version = CStaticUpdate::kInitialVersion;
  std::string country;
};

// Bytes made by Python's struct.pack, apart from our reader.
std::string Packed(const std::string& pythonExpr) {
  std::string hex;
  int rc = qeb::test::RunCommand("/usr/bin/python3 -c 'import struct,sys; sys.stdout.write((" + pythonExpr +
                                     ").hex())'",
                                 &hex);
  EXPECT_EQ(rc, 0) << pythonExpr;
  std::vector<unsigned char> b = qeb::test::FromHex(hex);
  return std::string(b.begin(), b.end());
}

// A dynamic answer of (fchid, qc, status) records with a true length.
std::string Dyn(const std::string& records, int lengthDelta = 0) {
  // Builds the answer as one byte 3, the low three bytes of a big-endian length, four zero bytes,
  // and then each record packed as a 4-byte id and two single bytes. The length is 8 plus the
  // record bytes plus lengthDelta: two records give 12 bytes and a length of 20, and no records
  // give a length of 8.
  return "(lambda r: struct.pack(\">B\", 3) + struct.pack(\">I\", 8 + len(r) + (" + std::to_string(lengthDelta) +
         "))[1:] + bytes(4) + r)(b\"\".join(struct.pack(\">IBB\", *x) for x in [" + records + "]))";
}

// One row of the dynamic table: a label, a python expression for the bytes, the expected return of
// UpdateDynamicInfo and the event lines it must emit.
struct DynStep {
  const char* what;
  std::string expr;
  bool valid;
  bool changed;
  Lines events;
};

TEST(DynamicList, MergeTable) {
  Lists l;
  // The rows run in order on one fixture, so each starts from the state the row before it left.
  // For the length rows, one 6-byte record gives 14 bytes: a stated 20 or 13 is rejected, so the
  // length must match exactly. In the partial row, a two-record answer of 20 bytes gets 3 extra
  // bytes and a stated length of 23, so the length matches but the tail is shorter than a record.
  const std::vector<DynStep> steps = {
      {"one live record", "bytes.fromhex(\"03 00 00 0E 00 00 00 00 00 01 20 00 05 01\")", true, true,
       {"1052 p=64 d=18/5/1", "1050 p=18 d=18/5/1", "cmd"}},
      {"8-byte answer changes nothing", Dyn(""), true, false, {}},
      {"status 1 to 0, repeated id: the later record wins; unknown channel",
       Dyn("(73728,5,7),(73728,5,0),(409600,1,1)"), true, true,
       {"1052 p=512 d=18/5/0", "1042 p=0 d=18", "1050 p=100 d=100/1/1", "cmd"}},  // 100: live events only
      {"zeros inside and a channel leaving", Dyn("(0,0,0),(73728,5,0)"), true, true,
       {"1051 p=100 d=100/1/1", "1050 p=0 d=0/0/0", "cmd"}},
      {"length says more than arrived", Dyn("(73728,9,9)", 6), false, false, {}},
      {"length says less than arrived", Dyn("(73728,9,9)", -1), false, false, {}},
      {"wrong kind", "b\"\\x04\\x00\\x00\\x08\\x00\\x00\\x00\\x00\"", false, false, {}},
      {"shorter than the header", "b\"\\x03\\x00\\x00\\x04\"", false, false, {}},
      {"a partial record is ignored", "(lambda a: a[:1] + struct.pack(\">I\", len(a)+3)[1:] + a[4:] + b\"\\x00\\x01\\x20\")(" +
                                         Dyn("(73728,5,0),(77824,2,2)") + ")",
       true, true, {"1051 p=0 d=0/0/0", "1052 p=576 d=19/2/2", "1042 p=0 d=19", "1050 p=19 d=19/2/2", "cmd"}},
  };
  // Collects diagnostic text across all rows; after the loop it must contain the failed
  // subscription request message.
  qeb::diag::Capture capture;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    std::string bytes = Packed(s.expr);
    bool changed = false;
    // The size is passed as an int, and the static list is passed so that status changes reach its
    // entries.
    EXPECT_EQ(l.dynamic.UpdateDynamicInfo(bytes.data(), static_cast<int>(bytes.size()), changed, &l.list), s.valid);
    EXPECT_EQ(l.rec.Take(), s.events);
  }
  EXPECT_NE(capture.Text().find("UpdateDynamicInfo - Failed to request Subscription info'"), std::string::npos);
  // The third row sets channel 18 to status 0 (its later record wins over status 7), and the
  // fourth row leaves it at 0.
  EXPECT_EQ(l.list.FindChannelByID(18)->status, 0u);
  _DYNAMIC_CHANNEL_INFO live;
  // Channel 100 appears in the third row and is gone after the fourth; the all-zero record never
  // creates an entry for 0.
  EXPECT_FALSE(l.dynamic.FindDynamicItem(100, live));
  EXPECT_FALSE(l.dynamic.FindDynamicItem(0, live));
  // The last row's first whole record for 19 carries status 2, while its trailing partial bytes
  // add nothing.
  ASSERT_TRUE(l.dynamic.FindDynamicItem(19, live));
  EXPECT_EQ(live.status, 2);
  bool changed = false;
  // Null data with a zero length is rejected.
  EXPECT_FALSE(l.dynamic.UpdateDynamicInfo(nullptr, 0, changed, &l.list));
}

// Wraps the children in the subscribed-channels root; the default arguments give the form the
// updater accepts.
std::string Sub(const std::string& children, const char* docver = "2.0", const char* result = "success") {
  return std::string("<X_GET_SUBSCRIBED_CHANNELS_RESPONSE result=\"") + result + "\" docver=\"" + docver + "\">" +
         children + "</X_GET_SUBSCRIBED_CHANNELS_RESPONSE>";
}

TEST(SubscribedList, AnswersAndSignOut) {
  Lists l;
  // Uses EXPECT rather than ASSERT so that a parse failure still lets the test go on, and returns
  // the updater's verdict.
  auto apply = [&](const std::string& text) {
    CXml xml;
    EXPECT_TRUE(xml.LoadXml(text.data(), static_cast<unsigned>(text.size())));
    return l.subscribe.UpdateSubscribeInfo(xml, &l.list);
  };
  qeb::diag::Capture capture;
  // Before any answer, 18 (status 1 with T set to S) shows as a subscription channel.
  EXPECT_EQ(l.list.FindChannelByID(18)->showStatus, SHOW_STATUS_SUBSCRIBE);
  // Gives a repeated id, an id with no channel and a foreign element; by the checks below, the
  // first entry for 18 supplies its password.
  EXPECT_TRUE(apply(Sub("<CH FCHID=\"73728\" PW=\"x\"/><CH FCHID=\"73728\" PW=\"second\"/><CH FCHID=\"999999\"/><X/>")));
  EXPECT_EQ(l.rec.Take(), (Lines{"1042 p=0 d=18", "cmd"}));
  EXPECT_EQ(l.list.FindChannelByID(18)->showStatus, SHOW_STATUS_PLAY);
  EXPECT_EQ(l.list.FindChannelByID(18)->pw, "x");
  EXPECT_TRUE(l.subscribe.HasTheSubscribeChannel(18));
  EXPECT_FALSE(l.subscribe.HasTheSubscribeChannel(244));  // unknown ids are not kept

  // A second answer replaces 18's password. 19 is listed with a password, but its entry keeps an
  // empty one.
  EXPECT_TRUE(apply(Sub("<CH FCHID=\"73728\" PW=\"y\"/><CH FCHID=\"77824\" PW=\"z\"/>")));
  EXPECT_EQ(l.rec.Take(), (Lines{"cmd"}));  // 19's status does not change: it keeps no pw
  EXPECT_EQ(l.list.FindChannelByID(18)->pw, "y");
  EXPECT_EQ(l.list.FindChannelByID(19)->pw, "");

  // Four rejected answers: no entries, docver 1.0, a failure result and a different root. None of
  // them emits events or drops 18.
  EXPECT_FALSE(apply(Sub("")));
  EXPECT_FALSE(apply(Sub("<CH FCHID=\"73728\"/>", "1.0")));
  EXPECT_FALSE(apply(Sub("<CH FCHID=\"73728\"/>", "2.0", "failure")));
  EXPECT_FALSE(apply("<OTHER result=\"success\" docver=\"2.0\"><CH FCHID=\"73728\"/></OTHER>"));
  EXPECT_TRUE(l.rec.Take().empty());
  EXPECT_TRUE(l.subscribe.HasTheSubscribeChannel(18));
  const std::string text = capture.Text();
  EXPECT_NE(text.find("UpdateSubscribeInfo - node count error 0"), std::string::npos);
  EXPECT_NE(text.find("UpdateSubscribeInfo - docver isn't correct."), std::string::npos);
  EXPECT_NE(text.find("UpdateSubscribeInfo - XML file is not download successfully."), std::string::npos);
  // An XML object that loaded nothing is rejected even with a null list.
  CXml none;
  EXPECT_FALSE(l.subscribe.UpdateSubscribeInfo(none, nullptr));

  // Listing only 19 drops 18, which returns to showing as a subscription channel.
  EXPECT_TRUE(apply(Sub("<CH FCHID=\"77824\"/>")));
  EXPECT_EQ(l.rec.Take(), (Lines{"1042 p=0 d=18", "cmd"}));  // 18 dropped: shows 2 again

  // Empties the subscribed set and clears the subscribed flag on list entries; only the command
  // event follows.
  l.subscribe.ClearSubscribe(&l.list);
  EXPECT_FALSE(l.subscribe.HasTheSubscribeChannel(19));
  EXPECT_EQ(l.list.FindChannelByID(19)->subscribed, 0);
  EXPECT_EQ(l.rec.Take(), (Lines{"cmd"}));
}

std::string Peers(const std::string& children) {
  return "<X_GET_PEER_SERVICE_LIST_RESPONSE result=\"success\">" + children + "</X_GET_PEER_SERVICE_LIST_RESPONSE>";
}
// Every entry gets peer_service_id 1; the IP goes in as a decimal number and appears dotted in the
// expected list.
std::string Peer(const std::string& ip, const std::string& port) {
  return "<PEER_SERVICE peer_service_id=\"1\"><IP>" + ip + "</IP><PORT>" + port + "</PORT></PEER_SERVICE>";
}

TEST(PeerList, PrefixesPositionAndCache) {
  // Zero-initialised, with the server filled by an snprintf bounded by the array size.
  _ServiceInfo locator{};
  std::snprintf(locator.server, sizeof locator.server, "127.0.0.5");
  locator.port = 80;
  CPeerUpdate peers;
  EXPECT_FALSE(peers.Initialize(nullptr));
  ASSERT_TRUE(peers.Initialize(&locator));
  // Before any refresh, the one server string is built from the locator as scheme, server, port
  // and a slash.
  EXPECT_EQ(peers.GetPeerServerStr(), "qebp://127.0.0.5:80/");
  qeb::test::TempDir dir;
  const std::string cache = dir.file("PeerList.xml");
  // Holds two usable peers, one with IP 0 that does not appear in the list, and a foreign element;
  // the locator's own address is appended last.
  const std::string answer = Peers(Peer("167772161", "8080") + Peer("0", "1") + "<OTHER/>" + Peer("167772162", "443"));
  // Besides building the list, the call writes the raw answer to the cache file, which is compared
  // just below.
  ASSERT_TRUE(peers.RefreshPeer(answer.data(), answer.size(), cache));
  const std::vector<std::string> expected = {"qebp://10.0.0.1:8080/", "qebp://10.0.0.2:443/", "qebp://127.0.0.5:80/"};
  EXPECT_EQ(peers.GetList(), expected);
  EXPECT_EQ(peers.GetPosition(), 0);
  EXPECT_EQ(peers.GetPeerServerStr(), "qebp://10.0.0.1:8080/");
  EXPECT_EQ(qeb::test::ReadFile(cache), answer);

  // Advances and returns the new position.
  EXPECT_EQ(peers.GetNextPeerServer(), 1);
  // Refreshing with the same answer keeps the current server, found again at position 1.
  ASSERT_TRUE(peers.RefreshPeer(answer.data(), answer.size(), cache));
  EXPECT_EQ(peers.GetPeerServerStr(), "qebp://10.0.0.2:443/");  // found again at position 1
  EXPECT_EQ(peers.GetNextPeerServer(), 2);
  // With three entries, advancing from position 2 wraps to 0.
  EXPECT_EQ(peers.GetNextPeerServer(), 0);

  // One bad entry rejects the whole answer; the cache stays.
  const std::string bad = Peers(Peer("167772163", "1") + "<PEER_SERVICE peer_service_id=\"2\"><IP>1</IP></PEER_SERVICE>");
  // The second entry has no PORT, so the call reports success but neither the list nor the cache
  // changes.
  EXPECT_TRUE(peers.RefreshPeer(bad.data(), bad.size(), cache));  // loaded, not applied
  EXPECT_EQ(peers.GetList(), expected);
  EXPECT_EQ(qeb::test::ReadFile(cache), answer);
  // Without the id marker or the root, nothing is read.
  const std::string noMarker = "<X_GET_PEER_SERVICE_LIST_RESPONSE result=\"success\">" + std::string("<PEER_SERVICE><IP>5</IP><PORT>1</PORT></PEER_SERVICE>") +
                               "</X_GET_PEER_SERVICE_LIST_RESPONSE>";
  EXPECT_FALSE(peers.RefreshPeer(noMarker.data(), noMarker.size(), cache));
  EXPECT_FALSE(peers.RefreshPeer(nullptr, 0, cache));
  // The cache read back gives the same list.
  CPeerUpdate again;
  again.Initialize(&locator);
  CXml xml;
  ASSERT_TRUE(xml.Open(cache.c_str()));
  EXPECT_TRUE(again.UpdatePeerInfo(xml));
  EXPECT_EQ(again.GetList(), expected);
}

}  // namespace
