#include "ads/files/channel_file_updater.h"
#include "ads/files/file_updater.h"

CFileUpdater* CFileUpdaterFactory::CreateFileUpdater(int kind) {
  switch (kind) {
    case 0:
      return new CChannelFileUpdater();
    default:
      return nullptr;
  }
}
