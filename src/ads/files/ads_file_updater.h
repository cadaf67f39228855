// Keeps the advertisements in the store in step with the "AD Service"
// servers: a version list (which ads exist, in which version), then an
// information list for the new and changed ones; each ad's file is
// downloaded through the download manager and written into the store, and
// ads that left the list are deleted from it. The file-type record is
// written only once every ad is stored, so an interrupted update runs again
// in full after a restart. What it shares with the template updater is in
// CStoreFileUpdater.
//
// Threads: Update on the updating thread, EventListen on the download
// thread, both under the file manager's mutex; every store call takes the
// store's process-wide lock.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "ads/files/store_file_updater.h"
#include "ads/store/ad_records.h"
#include "ads/store/db_operator.h"

// Ad item states.
enum : std::uint32_t {
  AD_ITEM_STORED = 4,
  AD_ITEM_DOWNLOADING = 5,
  AD_ITEM_FAILED = 6,
  AD_ITEM_LISTED = 7,
};

template <>
struct StoreItemKind<_tagAdFileInfo> {
  static constexpr std::uint32_t kFileType = FILE_TYPE_ADVERTISEMENT;
  static constexpr const char* kTypeName = "ADVERTISEMENT";
  static constexpr std::uint32_t kMaxStoredInterval = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kStored = AD_ITEM_STORED;
  static constexpr std::uint32_t kDownloading = AD_ITEM_DOWNLOADING;
  static constexpr std::uint32_t kFailed = AD_ITEM_FAILED;
  static std::uint32_t Id(const _tagAdFileInfo& ad) { return ad.nFileID; }
  static std::uint32_t Version(const _tagAdFileInfo& ad) { return ad.nAdVersion; }
  static bool SameDownload(const _tagAdFileInfo& cur, const _tagAdFileInfo& copy) {
    return cur.nAdVersion == copy.nAdVersion && cur.nFileVersion == copy.nFileVersion;
  }
  static void RemoveFromStore(CDBOperator& db, const _tagAdFileInfo& ad) { db.RemoveAdFileInfo({ad.nFileID}); }
};

class CADSFileUpdater : public CStoreFileUpdater<CADSFileUpdater, _tagAdFileInfo> {
 public:
  CADSFileUpdater() = default;

  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                 const char* dataFolder, CAppInfo* appInfo) override;
  int Update() override;
  using CFileUpdater::EventListen;
  int EventListen(unsigned event, void* data, unsigned status) override;

  std::string RequestVersionList();
  // 0 list read, 1 unchanged ("UC"), 2 invalid.
  int ParseVersionList(const std::string& answer);
  std::string RequestInfoList();
  // 0, or -1 for an invalid answer (nothing changes then).
  int ParseInfoList(const std::string& answer);
  int ParseInfoListResult();
  int AddDownloadItem(_tagAdFileInfo& ad);
  static void InitADFILEINFO(_tagAdFileInfo& ad);

 private:
  bool ParseAd(class CXmlNode* ad, bool* skip);
};
