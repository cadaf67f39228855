// qeb-service: asks the service's servers what the player would ask them.
//
//   qeb-service locate
//       runs the locator exchange; prints LOCALE and one SERVICE line per
//       endpoint of every server list; exit 0 when an answer was applied.
//   qeb-service channels [--seconds S] [--play NUMBER]...
//       locates, then runs the channel manager for S seconds (default 10):
//       after the list is ready it prints the tree (GROUP and CHANNEL
//       lines), then one EVENT line per channel event; at the end, for each
//       NUMBER, what a play string naming that channel number leads to:
//       PLAY <number> <channel id, 0 when none> <play URL, - when none>;
//       exit 0 when the list became ready.
//   qeb-service login USER
//       locates, reads the password from the first line of standard input
//       (never from the command line), signs in and prints
//       LOGIN <result code> USERID <decimal id> ALIAS "<alias>";
//       exit 0 when signed in.
//   qeb-service plans [CHANNEL_ID]
//       locates, asks for the plans offered for the channel (default 0) and
//       prints PLAN <asset id> <plan id> "<asset text>" "<price text>" per
//       plan (line breaks of the texts as \n); exit 0 when answered.
//
// Settings come from $QEB_SETTINGS. Standard output carries only the lines
// above; library diagnostics go to standard error.
#include <openssl/crypto.h>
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
#include <vector>

#include "base/settings.h"
#include "service/channel/channel_group_mgr.h"

#include "service/account/ssl_requesters.h"
#include "service/account/user.h"
#include "service/app_info.h"
#include "service/locator/service_locator.h"

namespace {

const char* TypeName(int position) {
  return position == 0 ? "default" : position == 1 ? "primary" : "secondary";
}

int Usage() {
  std::fprintf(stderr,
               "usage: qeb-service locate | channels [--seconds S] [--play NUMBER]..."
               " | login USER (password on standard input) | plans [CHANNEL_ID]\n");
  return 2;
}

// A whole decimal argument that fits 32 bits.
bool ParseUnsigned(const char* text, unsigned& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<unsigned>(v);
  return true;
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

// The channel a number names and the URL it plays, as the player finds them.
void PrintPlays(CChannelGroupMgr& mgr, const std::vector<unsigned>& numbers) {
  for (unsigned number : numbers) {
    unsigned id = 0;
    mgr.Lock_Channellist();
    if (const _CHANNEL_ITEM* c = mgr.FindChannelByNum(number)) id = c->id;
    mgr.Unlock_Channellist();
    std::string url;
    if (id == 0 || !mgr.GetURL(id, url)) url.assign(1, '-');
    std::printf("PLAY %u %u %s\n", number, id, url.c_str());
  }
  std::fflush(stdout);
}

int Channels(CServiceLocator& loc, const CAppInfo& app, int seconds, const std::vector<unsigned>& plays) {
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
  PrintPlays(*mgr, plays);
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

// Quotes a text for one output line.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int Login(CServiceLocator& loc, CAppInfo& app, const std::string& name) {
  std::string password;
  char buf[512];
  if (std::fgets(buf, sizeof buf, stdin) != nullptr) password = buf;
  OPENSSL_cleanse(buf, sizeof buf);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  CUser user;
  user.Initialize();
  if (user.SetUserServiceInfo(loc.GetServiceInfoList("User Service")) != 0) return 1;
  int result = user.Login(name, password, &app);
  OPENSSL_cleanse(password.data(), password.size());
  std::printf("LOGIN %d USERID %llu ALIAS %s\n", result, user.GetUserID(), Quoted(user.GetAlias()).c_str());
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}

int Plans(CServiceLocator& loc, CAppInfo& app, unsigned channel) {
  CSSLRequester base;
  if (base.SetUserServiceInfo(loc.GetServiceInfoList("Subscribe Service")) != 0) return 1;
  CSSLFindPlanRequester plans(&base);
  if (!plans.Request(channel, &app)) return 1;
  for (const auto& asset : plans.GetAssets()) {
    for (const auto& plan : asset.plans) {
      std::printf("PLAN %s %s %s %s\n", asset.id.c_str(), plan.id.c_str(), Quoted(asset.GetAssetContent()).c_str(),
                  Quoted(plan.GetPrice()).c_str());
    }
  }
  std::fflush(stdout);
  return 0;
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
    std::vector<unsigned> plays;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
        seconds = std::atoi(argv[++i]);
      } else if (std::strcmp(argv[i], "--play") == 0 && i + 1 < argc) {
        unsigned number = 0;
        if (!ParseUnsigned(argv[++i], number)) return Usage();
        plays.push_back(number);
      } else {
        return Usage();
      }
    }
    if (seconds < 0) return Usage();
    CServiceLocator loc;
    if (!loc.Initialize(nullptr, &app)) return 1;
    loc.Update();  // without an answer the built-in defaults serve
    return Channels(loc, app, seconds, plays);
  }
  if (command == "login" || command == "plans") {
    if (command == "login" ? argc != 3 : argc > 3) return Usage();
    unsigned channel = 0;
    if (command == "plans" && argc == 3 && !ParseUnsigned(argv[2], channel)) return Usage();
    CServiceLocator loc;
    if (!loc.Initialize(nullptr, &app)) return 1;
    loc.Update();  // without an answer the built-in defaults serve
    return command == "login" ? Login(loc, app, argv[2]) : Plans(loc, app, channel);
  }
  return Usage();
}
