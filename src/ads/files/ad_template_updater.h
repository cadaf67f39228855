// Keeps the HTML ad templates in the store in step with the "AD Service"
// servers, in the same two steps as the advertisements: a version list,
// then an information list for new and changed templates, each downloaded
// and stored; templates that left the list are deleted from the store.
//
// Threads: as for the ad-file updater.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ads/files/file_updater.h"
#include "ads/store/ad_records.h"
#include "ads/store/db_operator.h"

// Template item states.
enum : std::uint32_t {
  TEMPLATE_STORED = 0,
  TEMPLATE_DOWNLOADING = 1,
  TEMPLATE_FAILED = 2,
  TEMPLATE_LISTED = 3,
};

class CADTemplateUpdater : public CFileUpdater {
 public:
  static constexpr std::uint32_t kMaxRequestInterval = 172800;

  CADTemplateUpdater() = default;
  ~CADTemplateUpdater() override;

  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                 const char* dataFolder, CAppInfo* appInfo) override;
  int UnInitialize() override;
  int Update() override;
  using CFileUpdater::EventListen;
  int EventListen(unsigned event, void* data, unsigned status) override;

  std::string RequestVersionList();
  int ParseVersionList(const std::string& answer);  // 0, or -1 invalid
  int ParseVersionListResult();
  std::string RequestInfoList();
  int ParseInfoList(const std::string& answer);  // 0, or -1 invalid
  int ParseInfoListResult();
  int AddDownloadItem(_tagADTemplateInfo& t);
  int CancelDownloadItem(_tagADTemplateInfo& t);
  // The file's bytes up to the first NUL of each 1023-byte piece.
  static int ReadFileToString(const std::string& path, std::string& text);

  const std::vector<_tagADTemplateInfo>& CurrentList() const { return m_curList; }
  const _tagFileTypeInfo& TypeInfo() const { return m_typeInfo; }
  std::uint32_t BackOff() const { return m_nBackOff; }

 private:
  void BackOffStep(std::int64_t now);
  _tagADTemplateInfo* FindCurrent(std::uint32_t id);

  std::vector<_tagADTemplateInfo> m_curList;
  std::vector<_tagADTemplateInfo> m_newList;
  bool m_bTypeDue = false;
  std::uint32_t m_nBackOff = 0;
  std::uint32_t m_nFailTime = 0;
  std::unique_ptr<CDBOperator> m_pDB;
  _tagFileTypeInfo m_typeInfo;
  std::map<std::uint32_t, void*> m_tasks;
};
