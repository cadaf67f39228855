// qeb-service: asks the service's servers what the player would ask them.
//
//   qeb-service locate
//       runs the locator exchange; prints LOCALE and one SERVICE line per
//       endpoint of every server list; exit 0 when an answer was applied.
//   qeb-service channels [--seconds S]
//       locates, then runs the channel manager for S seconds (default 10):
//       after the list is ready it prints the tree (GROUP and CHANNEL
//       lines), then one EVENT line per channel event; exit 0 when the
//       list became ready.
//
// Settings come from $QEB_SETTINGS. Standard output carries only the lines
// above; library diagnostics go to standard error.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/settings.h"
#include "service/channel/channel_group_mgr.h"

#include "service/app_info.h"
#include "service/locator/service_locator.h"

namespace {

const char* TypeName(int position) {
  return position == 0 ? "default" : position == 1 ? "primary" : "secondary";
}

int Usage() {
  std::fprintf(stderr, "usage: qeb-service locate | channels [--seconds S]\n");
  return 2;
}

// The id an event is about: the channel's or the group's, 0 for list-wide
// events.
unsigned EventSubject(unsigned id, unsigned param, void* data) {
  if (data == nullptr) return 0;
  if (id >= CHANNEL_EVENT_GROUP_ADDED && id <= CHANNEL_EVENT_GROUP_DETACHED) {
    return static_cast<CGroupNode*>(data)->GetNode()->id;
  }
  if (id == CHANNEL_EVENT_LIVE_ADDED || id == CHANNEL_EVENT_LIVE_REMOVED) return param;
  if (id == CHANNEL_EVENT_LIVE_CHANGED) return static_cast<_DYNAMIC_CHANNEL_INFO*>(data)->id;
  return static_cast<_CHANNEL_ITEM*>(data)->id;
}

// Prints on the refresh thread, where the events are raised.
class PrintingReceiver : public IEventReceiver {
 public:
  explicit PrintingReceiver(CChannelGroupMgr* mgr) : m_mgr(mgr) {}
  int EventListen(unsigned id, unsigned param, void* data) override {
    if (id == CHANNEL_EVENT_LIST_READY) {
      PrintTree();
      m_ready = true;
      return 0;
    }
    if (m_ready) {
      std::printf("EVENT 0x%04x %u\n", id, EventSubject(id, param, data));
      std::fflush(stdout);
    }
    return 0;
  }
  bool ValidateEvent(unsigned) override { return true; }
  int DoCommand() override { return 0; }
  bool ready() const { return m_ready; }

 private:
  void PrintGroup(const CGroupNode* node, std::set<unsigned>* grouped) {
    for (unsigned i = 0; i < node->GetChildCount(); ++i) {
      const auto* g = static_cast<const CGroupNode*>(node->GetChild(i));
      std::printf("GROUP %u %u \"%s\"\n", g->GetNode()->id, node->GetNode()->id, g->GetNode()->name.c_str());
      for (unsigned k = 0; k < g->GetItemCount(); ++k) {
        const _CHANNEL_ITEM* c = g->GetItem(k);
        grouped->insert(c->id);
        std::printf("CHANNEL %u %u %u \"%s\"\n", c->id, c->num, g->GetNode()->id, c->name.c_str());
      }
      PrintGroup(g, grouped);
    }
  }
  void PrintTree() {
    m_mgr->Lock_Channellist();
    std::set<unsigned> grouped;
    PrintGroup(m_mgr->GetRootGroup(), &grouped);
    for (unsigned i = 0; i < m_mgr->GetAllChannelsCount(); ++i) {
      const _CHANNEL_ITEM* c = m_mgr->GetChannelByIndex(i);
      if (c != nullptr && grouped.count(c->id) == 0) {
        std::printf("CHANNEL %u %u 0 \"%s\"\n", c->id, c->num, c->name.c_str());
      }
    }
    m_mgr->Unlock_Channellist();
    std::fflush(stdout);
  }

  CChannelGroupMgr* m_mgr;
  std::atomic<bool> m_ready{false};
};

int Channels(CServiceLocator& loc, const CAppInfo& app, int seconds) {
  std::string folder = qeb::settings::UserFolder();
  for (std::size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
    mkdir(folder.substr(0, at).c_str(), 0700);
  }
  mkdir(folder.c_str(), 0700);
  const _ServiceInfo* peer = loc.GetServiceInfo("Peer Service", 1);
  if (peer == nullptr) peer = loc.GetServiceInfo("Peer Service", 0);
  const _LocaleInfo& locale = loc.GetLocaleInfo();
  auto mgr = std::make_unique<CChannelGroupMgr>();
  PrintingReceiver receiver(mgr.get());
  if (mgr->Initialize(loc.GetServiceInfoList("Channel Service"), peer, 60, 60, 60, &receiver, folder.c_str(),
                      locale.language.c_str(), locale.country.empty() ? "--" : locale.country.c_str(), true,
                      &app) != 0) {
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  mgr.reset();
  return receiver.ready() ? 0 : 1;
}

void PrintServices(CServiceLocator& loc) {
  const _LocaleInfo& locale = loc.GetLocaleInfo();
  std::printf("LOCALE %s %s\n", locale.country.empty() ? "--" : locale.country.c_str(),
              locale.language.c_str());
  for (int i = 0; i < CServiceLocator::kServiceCount; ++i) {
    _ServiceInfo** list = loc.GetServiceInfoList(CServiceLocator::kServiceNames[i]);
    for (int k = 0; list != nullptr && list[k] != nullptr; ++k) {
      std::printf("SERVICE %d \"%s\" %s %s:%u%s\n", i, CServiceLocator::kServiceNames[i], TypeName(k),
                  list[k]->server, static_cast<unsigned>(list[k]->port), list[k]->url);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  CAppInfo app;
  app.Set("QEBPlayer", "QEBPlayer 1.0", "1.0", 1200);
  if (command == "locate") {
    if (argc != 2) return Usage();
    CServiceLocator loc;
    if (!loc.Initialize(nullptr, &app)) return 1;
    bool applied = loc.Update();
    PrintServices(loc);
    return applied ? 0 : 1;
  }
  if (command == "channels") {
    int seconds = 10;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
        seconds = std::atoi(argv[++i]);
      } else {
        return Usage();
      }
    }
    if (seconds < 0) return Usage();
    CServiceLocator loc;
    if (!loc.Initialize(nullptr, &app)) return 1;
    loc.Update();  // without an answer the built-in defaults serve
    return Channels(loc, app, seconds);
  }
  return Usage();
}
