/*
 * Makes a new updater for kind 0, 1 or 2, owned by the caller; any other kind gives null.
 */
#include "ads/files/ad_template_updater.h"
#include "ads/files/ads_file_updater.h"
#include "ads/files/channel_file_updater.h"
#include "ads/files/file_updater.h"

CFileUpdater* CFileUpdaterFactory::CreateFileUpdater(int kind) {
  switch (kind) {
    case 0:
      return new CChannelFileUpdater();
    case 1:
      return new CADSFileUpdater();
    case 2:
      return new CADTemplateUpdater();
    default:
      return nullptr;
  }
}
