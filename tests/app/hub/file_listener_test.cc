// The hub's listener of the file manager's events: everything is dropped,
// and the lists handed with update events are freed (the leak checker
// would report them otherwise).
#include <gtest/gtest.h>

#include "ads/files/channel_file_updater.h"
#include "app/hub/file_update_listener.h"

namespace {

TEST(FileListener, DropsEveryEventAndFreesHandedLists) {
  CFileUpdateEventListener listener;
  EXPECT_EQ(listener.GetListenerName(), "");
  EXPECT_EQ(listener.EventListen(5, 6u, 7u), 0);
  EXPECT_EQ(listener.LastEvent(), 0u);  // not recorded, unlike the base
  int record = 0;
  EXPECT_EQ(listener.EventListen(5, static_cast<void*>(&record), 7u), -1);  // the base's slot
  for (unsigned op : {0u, 1u, 2u}) {
    auto* list = new UpdateFileList;
    list->push_back({1, "/data/picture/a.png", {18, 19}, 0});
    list->push_back({2, "/data/logo/b.png", {}, 0});
    EXPECT_EQ(listener.EventListen(FILE_EVENT_UPDATE, op, static_cast<void*>(list)), 0);
  }
  EXPECT_EQ(listener.EventListen(FILE_EVENT_UPDATE, 0u, static_cast<void*>(nullptr)), 0);
  // Another event's pointer is not the listener's: left alone.
  EXPECT_EQ(listener.EventListen(FILE_EVENT_UPDATE + 1, 0u, static_cast<void*>(&record)), 0);
}

}  // namespace
