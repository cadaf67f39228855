// Keeps the advertisements in the store in step with the "AD Service"
// servers: a version list (which ads exist, in which version), then an
// information list for the new and changed ones; each ad's file is
// downloaded through the download manager and written into the store, and
// ads that left the list are deleted from it. The file-type record is
// written only once every ad is stored, so an interrupted update runs again
// in full after a restart.
//
// Threads: Update on the updating thread, EventListen on the download
// thread, both under the file manager's mutex; every store call takes the
// store's process-wide lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ads/files/file_updater.h"
#include "ads/store/ad_records.h"
#include "ads/store/db_operator.h"

// Ad item states.
enum : std::uint32_t {
  AD_ITEM_STORED = 4,
  AD_ITEM_DOWNLOADING = 5,
  AD_ITEM_FAILED = 6,
  AD_ITEM_LISTED = 7,
};

// The version of an update step's answer; shared with the template updater.
constexpr std::uint32_t kMaxBackOff = 3600;

class CADSFileUpdater : public CFileUpdater {
 public:
  CADSFileUpdater() = default;
  ~CADSFileUpdater() override;

  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                 const char* dataFolder, CAppInfo* appInfo) override;
  int UnInitialize() override;
  int Update() override;
  using CFileUpdater::EventListen;
  int EventListen(unsigned event, void* data, unsigned status) override;

  std::string RequestVersionList();
  // 0 list read, 1 unchanged ("UC"), 2 invalid.
  int ParseVersionList(const std::string& answer);
  int ParseVersionListResult();
  std::string RequestInfoList();
  // 0, or -1 for an invalid answer (nothing changes then).
  int ParseInfoList(const std::string& answer);
  int ParseInfoListResult();
  int AddDownloadItem(_tagAdFileInfo& ad);
  int CancelDownloadItem(_tagAdFileInfo& ad);
  static void InitADFILEINFO(_tagAdFileInfo& ad);

  // For tests and the tool.
  const std::vector<_tagAdFileInfo>& CurrentList() const { return m_curList; }
  const _tagFileTypeInfo& TypeInfo() const { return m_typeInfo; }
  std::uint32_t BackOff() const { return m_nBackOff; }

 private:
  void BackOffStep(std::int64_t now);
  _tagAdFileInfo* FindCurrent(std::uint32_t id);
  bool ParseAd(class CXmlNode* ad, bool* skip);

  std::vector<_tagAdFileInfo> m_curList;
  std::vector<_tagAdFileInfo> m_newList;
  bool m_bTypeDue = false;
  std::uint32_t m_nBackOff = 0;
  std::uint32_t m_nFailTime = 0;
  std::unique_ptr<CDBOperator> m_pDB;
  _tagFileTypeInfo m_typeInfo;
  std::map<std::uint32_t, void*> m_tasks;  // record copy of each ad's task
};

// True for a digest text the updaters can check: 128 hex digits.
bool IsSha512Text(const std::string& text);
