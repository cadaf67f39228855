// Shared pieces of the hub tests: access to the hub's fields, settings that
// point every service at the fake service, a callback that counts event
// batches, and the fake ad server (tests/fakes/ad_server_fake.py).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/hub/event_receiver.h"
#include "app/hub/unify_app_ax.h"
#include "base/diag.h"
#include "base/fake_http.h"
#include "base/http_object.h"
#include "common/fake_process.h"
#include "common/test_util.h"
#include "service/service_fake_client.h"

struct HubTestAccess {
  static void UseAdPort(CUnifyAppAx& hub, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(hub.m_adsMutex);
    hub.m_nAdPortOverride = port;
  }
  static void SetAppInfo(CUnifyAppAx& hub, int affiliate) {
    hub.m_pAppInfo = std::make_unique<CAppInfo>();
    hub.m_pAppInfo->Set("QEBPlayer", "QEBPlayer 1.0", "1.0", affiliate);
    hub.m_nAdAppType = 1;
  }
  static void SetDataFolder(CUnifyAppAx& hub, const std::string& folder) { hub.m_strDataFolder = folder; }
  static CChannelEventReceiver* Receiver(CUnifyAppAx& hub) { return hub.m_pChannelReceiver.get(); }
  static CAppInfo* AppCopy(CUnifyAppAx& hub) { return hub.m_pAppInfo.get(); }
  static const unsigned char* PlayKey(CUnifyAppAx& hub) { return hub.m_playStrKey; }
  static const unsigned char* ReportKey(CUnifyAppAx& hub) { return hub.m_reportKey; }
  static int AdAppType(CUnifyAppAx& hub) { return hub.m_nAdAppType; }
  static bool HasFileManager(CUnifyAppAx& hub) { return hub.m_pFileManager != nullptr; }
  static bool AdThreadRunning(CUnifyAppAx& hub) { return hub.m_adsThread.joinable(); }
  // The ad-server thread alone, without waiting for it to listen.
  static bool StartAdsThread(CUnifyAppAx& hub) { return hub.StartAdsThread(); }
};

namespace qeb::test {

// The program's built-in key text (the play strings' key).
inline constexpr const char* kProgramKeyHex = "3B9E07C4A1D6F2805E7B1C93D4A60F2B8C15E9D7A3046B2F1E8D5C0A79B3E6F4";

// [service] settings: every built-in endpoint on loopback addresses that
// nothing listens on, unless the fake service takes the role. `locator`
// empty: no locator host.
inline std::string HubSettings(const std::string& locator, const std::string& channel,
                               const std::string& extra = "") {
  std::string ini = "[service]\n";
  ini += "locator_host = " + locator + "\n";
  ini += "channel_host = " + channel + "\n";
  ini += "user_host = 127.0.0.1:1\nsubscribe_host = 127.0.0.1:1\npeer_host = 127.0.0.1:1\n";
  ini += "time_host = 127.0.0.1:1\nstun_host = 127.0.0.1:1\nupgrade_host = 127.0.0.1:1\n";
  ini += "message_host = 127.0.0.1:1\npages_host = 127.0.0.1:1\nadtrack_host = 127.0.0.7\n";
  ini += "stream_host = 127.0.0.8\nguide_host = 127.0.0.1:1\n";
  ini += extra;
  return ini;
}

// Counts the batches the receiver hands over and notes the list-ready
// event.
struct EventCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int batches = 0;
  int events = 0;
  bool listReady = false;

  static void Callback(unsigned, unsigned, void* list, void* context) {
    auto* self = static_cast<EventCounter*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->batches;
    for (const ChannelUpdateMsg& m : *static_cast<ChannelUpdateList*>(list)) {
      ++self->events;
      if (m.id == 0x1061) self->listReady = true;
    }
    self->cv.notify_all();
  }
  bool WaitListReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return listReady; });
  }
};

// One request the fake ad server saw.
struct AdRequest {
  std::string path;
  std::string rawQuery;
  std::string outcome;  // answered, refused, closed
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::string> problems;
  std::string Var(const std::string& name) const {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return "<none>";
  }
};

class AdServerFake {
 public:
  AdServerFake() {
    proc_ = std::make_unique<FakeProcess>(
        std::vector<std::string>{"/usr/bin/python3", SourcePath("tests/fakes/ad_server_fake.py")},
        [](const std::string& text) { return HasLine(text, "PORT "); }, std::chrono::seconds(30));
    port_ = proc_->Number("PORT ");
    if (port_ <= 0) throw std::runtime_error("the ad server fake did not start: " + proc_->Output());
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  // Replaces the answers and empties the log.
  void SetScenario(const std::string& json) {
    CHttpObject http;
    http.Initialize(nullptr, 64);
    http.SetPostFields(json.c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/__fake/scenario";
    if (http.DoPost(url.c_str(), 0) != 0 || http.GetResponseCode() != 200) {
      throw std::runtime_error("the ad server fake refused the scenario");
    }
  }

  std::vector<AdRequest> Log() {
    CHttpObject http;
    http.Initialize(nullptr, 1024);
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/__fake/log";
    std::vector<AdRequest> out;
    if (http.DoGet(url.c_str()) != 0) return out;
    std::string text(http.GetContent(), http.GetContentLen());
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      JsonValue v = JsonReader(text.substr(at, end - at)).Parse();
      at = end + 1;
      AdRequest r;
      r.path = v.Str("path");
      r.rawQuery = v.Str("raw_query");
      r.outcome = v.Str("outcome");
      if (const JsonValue* q = v.Get("query")) {
        for (const auto& pair : q->items) {
          if (pair.items.size() == 2) r.query.emplace_back(pair.items[0].str, pair.items[1].str);
        }
      }
      if (const JsonValue* p = v.Get("problems")) {
        for (const auto& item : p->items) r.problems.push_back(item.str);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::unique_ptr<FakeProcess> proc_;
  int port_ = -1;
};

// Hex text of the AES-256-CBC ciphertext of `plain` (zero IV, standard
// padding) under the program key, made by openssl.
inline std::string OpensslEncipher(const std::string& plain, const std::string& keyHex = kProgramKeyHex) {
  TempDir dir;
  WriteFile(dir.file("plain"), plain);
  std::string out;
  int rc = RunCommand("openssl enc -aes-256-cbc -K " + keyHex + " -iv 00000000000000000000000000000000 -in " +
                          dir.file("plain") + " | od -An -v -tx1 | tr -d ' \\n'",
                      &out);
  EXPECT_EQ(rc, 0);
  return out;
}

}  // namespace qeb::test
