#include "app/hub/file_update_listener.h"

#include "ads/files/channel_file_updater.h"

int CFileUpdateEventListener::EventListen(unsigned, unsigned, unsigned) { return 0; }

int CFileUpdateEventListener::EventListen(unsigned event, unsigned, void* data) {
  // The update event's list is the listener's from the call on.
  if (event == FILE_EVENT_UPDATE) delete static_cast<UpdateFileList*>(data);
  return 0;
}
