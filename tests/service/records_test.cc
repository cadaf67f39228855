// Endpoint records, the fail-over walk, channel records, show status,
// change masks, events and the group tree.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/xml.h"
#include "service/channel/channel_event.h"
#include "service/channel/channel_records.h"
#include "service/channel/group_tree.h"
#include "service/locator/service_info.h"

namespace {

using qeb::service::FailoverWalk;

// Scripted random numbers for the fail-over start.
class ScriptedRandom {
 public:
  // Installs a source that hands out the queued values in order, then 0 once the queue is empty.
  // The previous source is kept so the destructor can put it back. The lambda captures this, so
  // the object must outlive every draw.
  explicit ScriptedRandom(std::deque<unsigned> values) : values_(std::move(values)) {
    old_ = qeb::service::SetRandomSource([this] {
      unsigned v = values_.empty() ? 0 : values_.front();
      if (!values_.empty()) values_.pop_front();
      return v;
    });
  }
  ~ScriptedRandom() { qeb::service::SetRandomSource(old_); }

 private:
  std::deque<unsigned> values_;
  qeb::service::RandomSource old_;
};

struct WalkCase {
  int n;
  unsigned random;
  std::vector<int> expected;  // -1 = null
};

TEST(FailoverWalk, OrderTable) {
  // From the rows, the order is index 1 first, then the entries from 2 upward, starting at 2 plus
  // random modulo their count and wrapping. Index 0 follows, then -1 on every later call. For n=5
  // and random 1 the start is 2 + 1 mod 3 = 3, giving 1, 3, 4, 2, 0. With n=1 only 0 comes back,
  // and n=0 yields -1 at once.
  const std::vector<WalkCase> cases = {
      {0, 0, {-1, -1}},
      {1, 0, {0, -1, -1}},
      {2, 0, {1, 0, -1, -1}},
      {3, 7, {1, 2, 0, -1}},
      // default, primary, three secondaries (2, 3, 4) from each start
      {5, 0, {1, 2, 3, 4, 0, -1, -1}},
      {5, 1, {1, 3, 4, 2, 0, -1, -1}},
      {5, 2, {1, 4, 2, 3, 0, -1, -1}},
      {5, 5, {1, 4, 2, 3, 0, -1}},  // 5 mod 3 = 2 -> start 4
  };
  for (const auto& c : cases) {
    ScriptedRandom rnd({c.random});
    FailoverWalk walk;
    std::vector<int> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(walk.Next(c.n));
    EXPECT_EQ(got, c.expected) << "n=" << c.n << " random=" << c.random;
  }
}

TEST(FailoverWalk, ServerMgrWalksCopiesAndSkipsNothingButTheEnd) {
  // Every host resolves to the same address, so the servers are told apart only by their host
  // text.
  qeb::service::SetResolver([](const char*, std::uint32_t* a) {
    *a = 0x0100007f;
    return true;
  });
  std::vector<CServiceInfo> infos(5);
  const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<_ServiceInfo*> list;
  for (int i = 0; i < 5; ++i) {
    infos[i].SetServiceInfo("User Service", hosts[i], "/users", 443, 0);
    list.push_back(&infos[i]);
  }
  list.push_back(nullptr);
  ScriptedRandom rnd({1});
  CRandomServerMgr mgr;
  ASSERT_TRUE(mgr.InitRandomServer(list.data()));
  std::vector<std::string> got;
  while (const CServiceInfo* s = mgr.GetNextServer()) got.push_back(s->server);
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.3", "127.0.0.5", "127.0.0.6", "127.0.0.4", "127.0.0.2"}));
  EXPECT_EQ(mgr.GetNextServer(), nullptr);
  CRandomServerMgr none;
  EXPECT_FALSE(none.InitRandomServer(nullptr));
  // Removes the stub again for later tests.
  qeb::service::SetResolver({});
}

struct ChannelUrlCase {
  const char* xml;
  bool ok;
  std::string staticPath, dynamicPath;
  std::uint32_t refresh;
};

TEST(ServiceInfo, ParseInfoTable) {
  // A resolver that always fails shows that a failed lookup does not make ParseInfo return false.
  qeb::service::SetResolver([](const char*, std::uint32_t*) { return false; });
  // The url is split at the semicolon, and each part gives the path after its colon: the first
  // part for the static list, the second for the dynamic one. A part without a colon keeps its
  // default, "/list/all" or "/list/live". refreshsubscrib keeps 120000 and 600000 but falls back
  // to 300000 for 0, -5 and 2147483647. A missing server or port makes ParseInfo fail and leaves
  // the defaults.
  const std::vector<ChannelUrlCase> cases = {
      {R"(<E server="127.0.0.2" port="80" url="x:/a;y:/b" refreshsubscrib="120000"/>)", true, "/a", "/b", 120000},
      {R"(<E server="127.0.0.2" port="80" url="/plain"/>)", true, "/list/all", "/list/live", 300000},
      {R"(<E server="127.0.0.2" port="80" url="x:/a;y"/>)", true, "/a", "/list/live", 300000},
      {R"(<E server="127.0.0.2" port="80" refreshsubscrib="0"/>)", true, "/list/all", "/list/live", 300000},
      {R"(<E server="127.0.0.2" port="80" refreshsubscrib="-5"/>)", true, "/list/all", "/list/live", 300000},
      {R"(<E server="127.0.0.2" port="80" refreshsubscrib="600000"/>)", true, "/list/all", "/list/live", 600000},
      {R"(<E server="127.0.0.2" port="80" refreshsubscrib="2147483647"/>)", true, "/list/all", "/list/live", 300000},
      {R"(<E port="80"/>)", false, "/list/all", "/list/live", 300000},
      {R"(<E server="127.0.0.2"/>)", false, "/list/all", "/list/live", 300000},
  };
  for (const auto& c : cases) {
    CXml xml;
    ASSERT_TRUE(xml.LoadXml(c.xml, static_cast<unsigned>(std::strlen(c.xml))));
    auto root = xml.GetRoot();
    CChannelServiceInfo info;
    // The name is set before parsing and checked after, to show that ParseInfo leaves it alone.
    std::snprintf(info.name, sizeof info.name, "Channel Service");
    EXPECT_EQ(info.ParseInfo(root.get()), c.ok) << c.xml;
    EXPECT_EQ(info.GetStaticUrl(), c.staticPath) << c.xml;
    EXPECT_EQ(info.GetDynamicUrl(), c.dynamicPath) << c.xml;
    EXPECT_EQ(info.GetSubscribeRefreshTime(), c.refresh) << c.xml;
    EXPECT_STREQ(info.name, "Channel Service");
  }
  qeb::service::SetResolver({});
}

TEST(ServiceInfo, TextsAreCutToFit) {
  CServiceInfo info;
  std::string longHost(300, 'h');
  info.SetServiceInfo("n", longHost.c_str(), "/u", 1, 1);
  // The 300-character host is cut to 127 characters rather than rejected.
  EXPECT_EQ(std::string(info.server), std::string(127, 'h'));
  EXPECT_FALSE(info.SetServiceInfo(nullptr));
}

// ---------------------------------------------------------------- records

struct ShowCase {
  const char* what;
  std::uint16_t idForm, vp, subscribed, subOnly, oap, bp;
  std::uint32_t status;
  std::uint16_t expected;
};

TEST(ShowStatus, RuleTable) {
  // The first matching rule wins. idForm 1 plays whatever else is set. vp 0 plays only when
  // subscribed. Status 1 gives subscribe for subOnly unless subscribed, off-air for oap, and
  // otherwise play. Status 0 and status 2 need bp nonzero, except that a subscribed status-2
  // channel plays, or shows off-air with oap; then they give subscribe, off-air or not-here. Any
  // other status plays. oap counts only when it equals 1.
  const std::vector<ShowCase> cases = {
      // rule 1: listed by CHID
      {"chid wins", 1, 0, 0, 1, 1, 0, 0, SHOW_STATUS_PLAY},
      // rule 2
      {"vp 0 not subscribed", 0, 0, 0, 0, 0, 1, 1, SHOW_STATUS_UNAVAILABLE},
      {"vp 0 subscribed", 0, 0, 1, 0, 0, 0, 1, SHOW_STATUS_PLAY},
      // rule 3: status 1
      {"s1 subonly", 0, 1, 0, 1, 0, 0, 1, SHOW_STATUS_SUBSCRIBE},
      {"s1 subonly subscribed", 0, 1, 1, 1, 0, 0, 1, SHOW_STATUS_PLAY},
      {"s1 oap", 0, 1, 0, 0, 1, 0, 1, SHOW_STATUS_OFF_AIR},
      {"s1 plain", 0, 1, 0, 0, 0, 0, 1, SHOW_STATUS_PLAY},
      // rule 4: status 0
      {"s0 bp 0", 0, 1, 0, 1, 1, 0, 0, SHOW_STATUS_UNAVAILABLE},
      {"s0 subonly", 0, 1, 0, 1, 0, 1, 0, SHOW_STATUS_SUBSCRIBE},
      {"s0 oap", 0, 1, 0, 0, 1, 1, 0, SHOW_STATUS_OFF_AIR},
      {"s0 plain", 0, 1, 0, 0, 0, 1, 0, SHOW_STATUS_NOT_HERE},
      // rule 5: status 2
      {"s2 subscribed", 0, 1, 1, 1, 0, 0, 2, SHOW_STATUS_PLAY},
      {"s2 subscribed oap", 0, 1, 1, 1, 1, 0, 2, SHOW_STATUS_OFF_AIR},
      {"s2 bp 0", 0, 1, 0, 1, 0, 0, 2, SHOW_STATUS_UNAVAILABLE},
      {"s2 subonly", 0, 1, 0, 1, 1, 1, 2, SHOW_STATUS_SUBSCRIBE},
      {"s2 oap", 0, 1, 0, 0, 1, 1, 2, SHOW_STATUS_OFF_AIR},
      {"s2 plain", 0, 1, 0, 0, 0, 1, 2, SHOW_STATUS_NOT_HERE},
      // rule 6
      {"status 7", 0, 1, 0, 1, 1, 0, 7, SHOW_STATUS_PLAY},
      // oap only counts as 1
      {"oap 2", 0, 1, 0, 0, 2, 0, 1, SHOW_STATUS_PLAY},
  };
  for (const auto& c : cases) {
    _CHANNEL_ITEM item;
    item.idForm = c.idForm;
    item.vp = c.vp;
    item.subscribed = c.subscribed;
    item.subOnly = c.subOnly;
    item.oap = c.oap;
    item.bp = c.bp;
    item.status = c.status;
    // Seeding 99 shows that the call also stores its result in the item.
    item.showStatus = 99;
    EXPECT_EQ(item.GetChannelShowStatus(), c.expected) << c.what;
    EXPECT_EQ(item.showStatus, c.expected) << c.what;
  }
}

TEST(ChannelRecords, CompareAndCopy) {
  _CHANNEL_ITEM a, b;
  a.name = b.name = "n";
  a.desc = b.desc = "d";
  b.descLang = "fr";
  b.nameLang = "de";
  b.qc = 5;
  b.status = 0;
  b.pw = "x";
  // Differences in descLang, nameLang, qc, status and pw are not reported, so the mask stays 0.
  EXPECT_EQ(qeb::service::CompareChannelInfo(&a, &b), 0u);
  b.desc = "other";
  EXPECT_EQ(qeb::service::CompareChannelInfo(&a, &b), std::uint32_t{CHANNEL_CHANGE_DESC});
  b.num = 7;
  b.bp = 1;
  b.idForm = 1;
  EXPECT_EQ(qeb::service::CompareChannelInfo(&a, &b),
            std::uint32_t{CHANNEL_CHANGE_DESC | CHANNEL_CHANGE_NUM | CHANNEL_CHANGE_BP | CHANNEL_CHANGE_IDFORM});
  // A null on either side reports every bit set.
  EXPECT_EQ(qeb::service::CompareChannelInfo(nullptr, &b), 0xFFFFFFFFu);
  EXPECT_EQ(qeb::service::CompareChannelInfo(&a, nullptr), 0xFFFFFFFFu);

  // Even with every bit set, only desc, bp and idForm are taken. status keeps a's 1 rather than
  // b's 0, and the language, qc and pw fields keep a's values.
  qeb::service::CopyChannelInfo(&a, &b, 0xFFFFFFFFu);
  EXPECT_EQ(a.desc, "other");
  EXPECT_EQ(a.bp, 1);
  EXPECT_EQ(a.idForm, 1);
  EXPECT_EQ(a.num, 0u);  // never copied
  EXPECT_EQ(a.nameLang, "");
  EXPECT_EQ(a.qc, 0);
  EXPECT_EQ(a.status, 1u);
  EXPECT_EQ(a.pw, "");
}

TEST(ChannelRecords, DescriptionCutOnCharacterBoundary) {
  _CHANNEL_ITEM item;
  item.SetDesc(std::string(3000, 'a'));
  // Descriptions are capped at 2047 bytes.
  EXPECT_EQ(item.desc.size(), 2047u);
  // 2046 ASCII bytes then a two-byte character: the whole character would
  // end at byte 2048, so it is dropped rather than split.
  item.SetDesc(std::string(2046, 'a') + "\xC3\xA9" + "zz");
  EXPECT_EQ(item.desc, std::string(2046, 'a'));
}

TEST(ChannelRecords, StreamParts) {
  // The id is the part above the low twelve bits, here 18. The low bits are not always split as
  // plain nibbles: 0x345 gives p1 3, p0 3, p3 0, while 0x145 gives 1, 4 and 5.
  _STREAM_INFO s = _STREAM_INFO::FromFullId((18u << 12) | 0x345);
  EXPECT_EQ(s.id, 18u);
  EXPECT_EQ(s.p1, 3u);
  EXPECT_EQ(s.p0, 3u);
  EXPECT_EQ(s.p3, 0u);
  s = _STREAM_INFO::FromFullId((18u << 12) | 0x145);
  EXPECT_EQ(s.p1, 1u);
  EXPECT_EQ(s.p0, 4u);
  EXPECT_EQ(s.p3, 5u);
  EXPECT_EQ(s.StreamIdText(), "18.1.4.5");
}

// ---------------------------------------------------------------- events

class Recorder : public IEventReceiver {
 public:
  // refuse names the single event id that ValidateEvent turns down. With the default of 0, only id
  // 0 is refused.
  explicit Recorder(std::vector<std::string>* log, unsigned refuse = 0) : log_(log), refuse_(refuse) {}
  int EventListen(unsigned id, unsigned param, void*) override {
    log_->push_back(std::to_string(id) + ":" + std::to_string(param));
    return 0;
  }
  bool ValidateEvent(unsigned id) override { return id != refuse_; }
  int DoCommand() override {
    log_->push_back("cmd");
    return 0;
  }

 private:
  std::vector<std::string>* log_;
  unsigned refuse_;
};

TEST(EventDeliverer, RegistrationFilteringAndCommands) {
  std::vector<std::string> log;
  Recorder a(&log), b(&log, CHANNEL_EVENT_LIST_READY);
  CEventDeliverer d;
  // With no listeners, both calls just return 0.
  EXPECT_EQ(d.DeliverEvent(1, 2, nullptr), 0);
  EXPECT_EQ(d.DoCommand(), 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(d.AddEventListener(nullptr), -1);
  EXPECT_EQ(d.AddEventListener(&a), 0);
  EXPECT_EQ(d.AddEventListener(&a), 0);
  EXPECT_EQ(d.AddEventListener(&b), 0);
  d.DeliverEvent(CHANNEL_EVENT_LIST_READY, 0, nullptr);
  d.DeliverEvent(CHANNEL_EVENT_LIST_REPLACED, 3, nullptr);
  d.DoCommand();
  // Adding a twice still gives one delivery per event. b drops the list-ready event it refuses but
  // gets the other one. DoCommand reaches both listeners without consulting ValidateEvent.
  EXPECT_EQ(log, (std::vector<std::string>{"4193:0", "4133:3", "4133:3", "cmd", "cmd"}));
}

// ---------------------------------------------------------------- tree

TEST(GroupTree, ChildrenItemsOwnershipAndSorting) {
  auto* root = new CGroupNode;
  auto* g1 = new CGroupNode;
  auto* g2 = new CGroupNode;
  g1->SetNode(new _CHANNE_LGROUP{1, 20, "b"});
  g2->SetNode(new _CHANNE_LGROUP{2, 10, "a"});
  // A node that is already a child, or a null, is rejected.
  EXPECT_TRUE(root->AddChild(g1));
  EXPECT_FALSE(root->AddChild(g1));
  EXPECT_FALSE(root->AddChild(nullptr));
  EXPECT_TRUE(root->AddChild(g2));
  EXPECT_EQ(root->GetChildCount(), 2u);
  EXPECT_EQ(root->GetChild(2), nullptr);
  EXPECT_EQ(g1->GetParent(), root);
  CGroupNode stranger;
  EXPECT_FALSE(root->Remove(&stranger));
  root->Sort(group_Index_less, true);
  EXPECT_EQ(root->GetChild(0), g2);

  // Items: a node that does not own them leaves them alive.
  _CHANNEL_ITEM c1, c2;
  c1.num = 9;
  c2.num = 3;
  // These items live on the stack, so g1 must not own them, or deleting the tree would free them.
  g1->SetOwnsItems(false);
  EXPECT_TRUE(g1->AddItem(&c1));
  EXPECT_FALSE(g1->AddItem(&c1));
  EXPECT_TRUE(g1->AddItem(&c2));
  // Sorting from the root reaches g1's items, so item sorting goes down into children. c2, with
  // num 3, moves ahead of c1, with num 9.
  root->SortItem(channnel_Num_less, true);
  EXPECT_EQ(g1->GetItem(0), &c2);
  EXPECT_TRUE(g1->IsItemChild(&c1));
  EXPECT_FALSE(g1->IsItemChild(nullptr));

  // An owning node frees its items (ASan reports a leak otherwise).
  g2->AddItem(new _CHANNEL_ITEM);
  delete root;  // frees g1, g2 and their payloads; c1, c2 stay
  EXPECT_EQ(c1.num, 9u);
}

}  // namespace
