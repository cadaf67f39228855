// A receiver that writes every event and command step as one short line,
// so tests compare whole sequences: "1030 p=18 d=18", "cmd".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "service/channel/channel_event.h"
#include "service/channel/channel_records.h"
#include "service/channel/group_tree.h"

namespace qeb::test {

// Picks how to read the data pointer from the event id. Ids 0x1020 to 0x1024 are read as a group
// node and print that node's id. Ids 0x1050 to 0x1052 are read as live channel data and print
// id/qc/status. Any other id is read as a channel item. A null pointer prints "-".
inline std::string DataId(unsigned id, void* data) {
  if (data == nullptr) return "-";
  if (id >= 0x1020 && id <= 0x1024) {
    return std::to_string(static_cast<CGroupNode*>(data)->GetNode()->id);
  }
  if (id >= 0x1050 && id <= 0x1052) {
    auto* live = static_cast<_DYNAMIC_CHANNEL_INFO*>(data);
    return std::to_string(live->id) + "/" + std::to_string(live->qc) + "/" + std::to_string(live->status);
  }
  return std::to_string(static_cast<_CHANNEL_ITEM*>(data)->id);
}

class RecordingReceiver : public IEventReceiver {
 public:
  int EventListen(unsigned id, unsigned param, void* data) override {
    char head[32];
    // The id is printed in hex and the parameter in decimal, and 32 bytes hold both.
    std::snprintf(head, sizeof head, "%x p=%u d=", id, param);
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(head + DataId(id, data));
    return 0;
  }
  // Accepts every id, so nothing is left out of the log.
  bool ValidateEvent(unsigned) override { return true; }
  int DoCommand() override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("cmd");
    return 0;
  }
  // The swap hands back everything logged so far and empties the log, so each check sees only what
  // came after the previous Take. Peek copies without clearing.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }
  std::vector<std::string> Peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace qeb::test
