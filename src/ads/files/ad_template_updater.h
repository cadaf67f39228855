// Keeps the HTML ad templates in the store in step with the "AD Service"
// servers, in the same two steps as the advertisements: a version list,
// then an information list for new and changed templates, each downloaded
// and stored; templates that left the list are deleted from the store.
//
// Threads: as for the ad-file updater.
#pragma once

#include <cstdint>
#include <string>

#include "ads/files/store_file_updater.h"
#include "ads/store/ad_records.h"
#include "ads/store/db_operator.h"

// Template item states.
enum : std::uint32_t {
  TEMPLATE_STORED = 0,
  TEMPLATE_DOWNLOADING = 1,
  TEMPLATE_FAILED = 2,
  TEMPLATE_LISTED = 3,
};

template <>
struct StoreItemKind<_tagADTemplateInfo> {
  static constexpr std::uint32_t kFileType = FILE_TYPE_AD_TEMPLATE;
  static constexpr const char* kTypeName = "ADTEMPLATE";
  static constexpr std::uint32_t kMaxStoredInterval = 172800;
  static constexpr std::uint32_t kStored = TEMPLATE_STORED;
  static constexpr std::uint32_t kDownloading = TEMPLATE_DOWNLOADING;
  static constexpr std::uint32_t kFailed = TEMPLATE_FAILED;
  static std::uint32_t Id(const _tagADTemplateInfo& t) { return t.nID; }
  static std::uint32_t Version(const _tagADTemplateInfo& t) { return t.nVersion; }
  static bool SameDownload(const _tagADTemplateInfo& cur, const _tagADTemplateInfo& copy) {
    return cur.nVersion == copy.nVersion;
  }
  static void RemoveFromStore(CDBOperator& db, _tagADTemplateInfo& t) { db.UpdateAdTemplate(t, false); }
};

class CADTemplateUpdater : public CStoreFileUpdater<CADTemplateUpdater, _tagADTemplateInfo> {
 public:
  static constexpr std::uint32_t kMaxRequestInterval = StoreItemKind<_tagADTemplateInfo>::kMaxStoredInterval;

  CADTemplateUpdater() = default;

  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                 const char* dataFolder, CAppInfo* appInfo) override;
  int Update() override;
  using CFileUpdater::EventListen;
  int EventListen(unsigned event, void* data, unsigned status) override;

  std::string RequestVersionList();
  int ParseVersionList(const std::string& answer);  // 0, or -1 invalid
  std::string RequestInfoList();
  int ParseInfoList(const std::string& answer);  // 0, or -1 invalid
  int ParseInfoListResult();
  int AddDownloadItem(_tagADTemplateInfo& t);
  // The file's bytes up to the first NUL of each 1023-byte piece.
  static int ReadFileToString(const std::string& path, std::string& text);
};
