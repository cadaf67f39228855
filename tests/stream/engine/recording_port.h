// A play port for the feed and console tests: clients are tokens, every
// write is recorded, WriteClient results can be scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "stream/engine/play_feed.h"

namespace feedtest {

// Clients are tokens the feed only hands back to the port.
struct ClientToken {
  int id;
};

// Stands in for the player port: tests fill waiting, types, needRelease, commands and results
// before the feed runs, then check writes, released and acceptCalls.
class RecordingPort : public sply_port {
 public:
  struct Write {
    int client;
    std::vector<std::uint8_t> bytes;
    std::uint32_t bd;
    std::uint64_t time;
  };

  // Makes the token for an id on first use and keeps it in tokens_, so one id always maps to the
  // same pointer for the port's lifetime.
  CPlayClientInfo* Client(int id) {
    auto& t = tokens_[id];
    if (!t) t = std::make_unique<ClientToken>(ClientToken{id});
    return reinterpret_cast<CPlayClientInfo*>(t.get());
  }
  // Only valid for pointers made by Client.
  int Id(CPlayClientInfo* c) const { return reinterpret_cast<ClientToken*>(c)->id; }
  void Connect(int id, std::uint32_t type) {
    waiting.push_back(id);
    types[id] = type;
  }

  // Hands out ids in Connect order; acceptCalls counts every call, even those returning -1 for an
  // empty queue.
  int AcceptClient(CDLibPlayHandle*, CPlayClientInfo** client) override {
    ++acceptCalls;
    if (waiting.empty()) return -1;
    *client = Client(waiting.front());
    waiting.pop_front();
    return 0;
  }
  std::uint32_t GetContentType(CPlayClientInfo* c) override { return types[Id(c)]; }
  int NeedRelease(CPlayClientInfo* c) override { return needRelease.count(Id(c)) ? 1 : 0; }
  // Returns one typed character per call: commands[1] = "ab" yields 'a', then 'b', then 0.
  std::uint32_t GetControlCmd(CPlayClientInfo* c, std::uint8_t* buffer, std::uint32_t) override {
    std::string& typed = commands[Id(c)];
    if (typed.empty()) return 0;
    buffer[0] = static_cast<std::uint8_t>(typed[0]);
    typed.erase(0, 1);
    return 1;
  }
  int ReleaseClient(CPlayClientInfo* c) override {
    released.push_back(Id(c));
    return 0;
  }
  // A nonzero scripted result is returned without recording: with results {-1}, the first write
  // fails and leaves writes empty, while later ones return 0 and are recorded.
  int WriteClient(CPlayClientInfo* c, const std::uint8_t* data, std::uint32_t length,
                  std::uint32_t bd, std::uint64_t time) override {
    int r = 0;
    if (!results.empty()) {
      r = results.front();
      results.pop_front();
    }
    if (r == 0) writes.push_back({Id(c), std::vector<std::uint8_t>(data, data + length), bd, time});
    return r;
  }

  std::deque<int> waiting;
  std::map<int, std::uint32_t> types;
  std::set<int> needRelease;
  std::map<int, std::string> commands;
  std::vector<int> released;
  std::deque<int> results;  // scripted WriteClient results, 0 when empty
  std::vector<Write> writes;
  int acceptCalls = 0;

 private:
  std::map<int, std::unique_ptr<ClientToken>> tokens_;
};

}  // namespace feedtest
