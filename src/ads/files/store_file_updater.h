// What the ad-file and the template updater share: both keep a list of
// items in the store in step with the "AD Service" servers through a
// version list and an information list, with the same current and new
// lists, back-off after invalid answers, type record and download
// bookkeeping. Only the record type, its states and its store operations
// differ; StoreItemKind<Item> names them for each record type.
//
// Threads: as for every file updater, Update on the updating thread and
// EventListen on the download thread, both under the file manager's mutex,
// so the lists need no lock of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ads/files/file_updater.h"
#include "ads/files/gmt_string.h"
#include "ads/files/xml_answer.h"
#include "ads/store/ad_records.h"
#include "ads/store/db_operator.h"

// Longest pause after invalid version answers, seconds.
constexpr std::uint32_t kMaxBackOff = 3600;

// True for a digest text the updaters can check: 128 hex digits.
bool IsSha512Text(const std::string& text);

// Specialised next to each updater: kFileType, kTypeName,
// kMaxStoredInterval (bound on a request interval read from the store),
// the states kStored, kDownloading, kFailed, and Id, Version (what marks a
// changed item in the version list), SameDownload (a finished download
// still matches the current item) and RemoveFromStore.
template <class Item>
struct StoreItemKind;

// Derived provides AddDownloadItem, RequestInfoList, ParseInfoList and
// ParseInfoListResult, which the shared steps call.
template <class Derived, class Item>
class CStoreFileUpdater : public CFileUpdater {
 public:
  using Kind = StoreItemKind<Item>;

  ~CStoreFileUpdater() override { CStoreFileUpdater::UnInitialize(); }

  int UnInitialize() override {
    CFileUpdater::UnInitialize();
    m_curList.clear();
    m_newList.clear();
    m_tasks.clear();
    m_bTypeDue = false;
    m_pDB.reset();
    return 0;
  }

  // Current items that left the version list are cancelled or removed from
  // the store; new-list entries whose item is current in the same version
  // are dropped, so the new list holds only new and changed items.
  int ParseVersionListResult() {
    for (auto it = m_curList.begin(); it != m_curList.end();) {
      bool listed = std::any_of(m_newList.begin(), m_newList.end(),
                                [&](const Item& n) { return Kind::Id(n) == Kind::Id(*it); });
      if (listed) {
        ++it;
        continue;
      }
      if (it->nStatus == Kind::kDownloading) {
        CancelDownloadItem(*it);
      } else if (it->nStatus == Kind::kStored) {
        Kind::RemoveFromStore(*m_pDB, *it);
      }
      it = m_curList.erase(it);
    }
    m_newList.erase(std::remove_if(m_newList.begin(), m_newList.end(),
                                   [this](const Item& n) {
                                     const Item* cur = FindCurrent(Kind::Id(n));
                                     return cur != nullptr && Kind::Version(*cur) == Kind::Version(n);
                                   }),
                    m_newList.end());
    return 0;
  }

  int CancelDownloadItem(Item& item) { return CancelDownloadTask(m_tasks, Kind::Id(item), Kind::kFileType); }

  // For tests and the tool.
  const std::vector<Item>& CurrentList() const { return m_curList; }
  const _tagFileTypeInfo& TypeInfo() const { return m_typeInfo; }
  std::uint32_t BackOff() const { return m_nBackOff; }

 protected:
  CStoreFileUpdater() = default;

  // The first part of Initialize: the base step, a store connection of the
  // updater's own and the type record (from the store's File_Type rows when
  // they hold it). 0, or -1 after UnInitialize.
  int OpenStore(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                const char* dataFolder, CAppInfo* appInfo) {
    if (m_pDB || !m_curList.empty() || !m_newList.empty()) return -1;
    if (CFileUpdater::Initialize(listener, country, servers, downMgr, dataFolder, appInfo) != 0) {
      UnInitialize();
      return -1;
    }
    m_pDB = std::make_unique<CDBOperator>(eDBQEB);
    if (m_pDB->Initialize(m_strDataFolder.c_str(), "UserData", false) != 0) {
      UnInitialize();
      return -1;
    }
    m_typeInfo = _tagFileTypeInfo();
    m_typeInfo.nTypeID = Kind::kFileType;
    m_typeInfo.strTypeName = Kind::kTypeName;
    m_typeInfo.nRequestInterval = 86400;
    std::map<unsigned, _tagFileTypeInfo*> types;
    unsigned rc = m_pDB->GetAllFileTypes(types);
    auto it = types.find(Kind::kFileType);
    if (rc == 0 && it != types.end()) {
      m_typeInfo.nRequestInterval = std::min(it->second->nRequestInterval, Kind::kMaxStoredInterval);
      m_typeInfo.nLastUpdateTime = it->second->nLastUpdateTime;
      m_typeInfo.nVersion = it->second->nVersion;
    }
    for (auto& [k, v] : types) delete v;
    if (rc != 0) {
      UnInitialize();
      return -1;
    }
    return 0;
  }

  // The last step of a successful Initialize: a fresh round.
  void ClearRound() {
    m_bTypeDue = false;
    m_nBackOff = 0;
    m_nFailTime = 0;
  }

  // Whether this cycle asks the servers: the request interval has passed
  // (or the clock went back before the last update, which also forgets the
  // version), and no back-off after a failure is running.
  bool IsDue(std::int64_t now) {
    const std::int64_t last = m_typeInfo.nLastUpdateTime;
    bool due = !(now >= last && static_cast<std::uint32_t>(now - last) < m_typeInfo.nRequestInterval);
    if (now < last) m_typeInfo.nVersion = 0;
    if (due && m_nBackOff != 0 && static_cast<std::uint32_t>(now) - m_nFailTime < m_nBackOff) due = false;
    return due;
  }

  // 2 seconds, then doubled up to kMaxBackOff, measured from the last failure.
  void BackOffStep(std::int64_t now) {
    m_nBackOff = m_nBackOff == 0 ? 2 : std::min(m_nBackOff * 2, kMaxBackOff);
    m_nFailTime = static_cast<std::uint32_t>(now);
  }

  // After a valid version answer: no more back-off; the information list
  // for the new and changed items (none asked when there are none), and
  // the type record falls due once it is read.
  void RunInfoRound() {
    m_nBackOff = 0;
    bool ok = true;
    if (!m_newList.empty()) {
      std::string info = PostToSrv(Self().RequestInfoList());
      ok = !info.empty() && Self().ParseInfoList(info) == 0;
    }
    if (ok && Self().ParseInfoListResult() == 0) m_bTypeDue = true;
  }

  // The type record reaches the store only once every current item is
  // stored, so that an interrupted update runs again in full after a
  // restart.
  void SaveTypeWhenAllStored() {
    if (m_bTypeDue && std::all_of(m_curList.begin(), m_curList.end(),
                                  [](const Item& i) { return i.nStatus == Kind::kStored; })) {
      if (m_pDB->SaveFileTypeInfo(&m_typeInfo) == 0) m_bTypeDue = false;
    }
  }

  // The type record's version as the time text of a version request.
  std::string VersionText() const {
    char version[32] = {};
    CGmtString::GmtTime2String(static_cast<long>(static_cast<std::uint32_t>(m_typeInfo.nVersion & 0xFFFFFFFFu)),
                               version, sizeof version);
    return version;
  }

  // The root of a version answer whose version attribute (19 characters)
  // has been taken into the type record with the time of this answer; null
  // for an invalid answer. The new list is emptied first.
  std::unique_ptr<CXmlNode> ReadVersionAnswer(CXml& xml, const std::string& answer, const char* rootName) {
    m_newList.clear();
    auto root = qeb::ads::AnswerRoot(xml, answer, rootName);
    if (!root) return nullptr;
    const char* version = root->GetAttribute("version");
    if (version == nullptr || std::strlen(version) != 19) return nullptr;
    m_typeInfo.nVersion = static_cast<std::uint64_t>(CGmtString::String2GmtTime(version));
    m_typeInfo.nLastUpdateTime = static_cast<std::int32_t>(Now());
    return root;
  }

  Item* FindCurrent(std::uint32_t id) {
    for (auto& i : m_curList) {
      if (Kind::Id(i) == id) return &i;
    }
    return nullptr;
  }

  // The current item takes an information list's values but keeps its state.
  static void TakeNew(Item& cur, const Item& n) {
    std::uint32_t status = cur.nStatus;
    cur = n;
    cur.nStatus = status;
  }
  void Queue(Item& item) {
    item.nStatus = Self().AddDownloadItem(item) == 0 ? Kind::kDownloading : Kind::kFailed;
  }

  // Merges the information list into the current list. An item not yet
  // current is appended and queued, unless skipNew(item) says otherwise; a
  // downloading one takes the new values, its running download is
  // cancelled and it is queued again (failed when the cancel fails); a
  // failed one takes the new values and is queued; a stored one is left to
  // onStored(current, listed). Afterwards every failed item is queued again.
  template <class SkipNew, class OnStored>
  int MergeInfoList(SkipNew skipNew, OnStored onStored) {
    for (const auto& n : m_newList) {
      Item* cur = FindCurrent(Kind::Id(n));
      if (cur == nullptr) {
        if (skipNew(n)) continue;
        m_curList.push_back(n);
        Queue(m_curList.back());
      } else if (cur->nStatus == Kind::kDownloading) {
        TakeNew(*cur, n);
        if (CancelDownloadItem(*cur) != 0) {
          cur->nStatus = Kind::kFailed;
        } else {
          Queue(*cur);
        }
      } else if (cur->nStatus == Kind::kFailed) {
        TakeNew(*cur, n);
        Queue(*cur);
      } else if (cur->nStatus == Kind::kStored) {
        onStored(*cur, n);
      }
    }
    m_newList.clear();
    for (auto& i : m_curList) {
      if (i.nStatus == Kind::kFailed && Self().AddDownloadItem(i) == 0) i.nStatus = Kind::kDownloading;
    }
    return 0;
  }

  // Queues a download of item from url into localFile, kept under its id.
  int StartDownload(const Item& item, const char* url, const std::string& localFile, int priority) {
    auto copy = std::make_unique<Item>(item);
    copy->strLocalFile = localFile;
    TaskID id;
    id.nFileType = Kind::kFileType;
    id.pRecord = copy.get();
    id.pfnFree = &FreeRecord<Item>;
    if (AddDownloadTask(id, priority, url, copy->strLocalFile.c_str()) != 0) return -1;
    m_tasks[Kind::Id(item)] = copy.release();
    return 0;
  }

  // Takes a finished download's record copy into copy; answers the current
  // item it still belongs to (latest task, downloading, same versions, a
  // store to write to), or null when the download no longer counts.
  Item* FinishedItem(void* data, std::unique_ptr<Item>& copy) {
    copy = TakeTaskRecord<Item>(data);
    if (!copy) return nullptr;
    const bool latest = TakeLatestTask(m_tasks, Kind::Id(*copy), copy.get());
    Item* cur = FindCurrent(Kind::Id(*copy));
    if (!latest || cur == nullptr || cur->nStatus != Kind::kDownloading || !Kind::SameDownload(*cur, *copy) ||
        !m_pDB) {
      return nullptr;
    }
    return cur;
  }

  // A finished download is good when it ended done and, where the list
  // gave a digest, the file matches it.
  bool DownloadGood(unsigned status, const Item& copy) {
    return status == CDownloader::DOWN_DONE &&
           !(IsSha512Text(copy.strChecksum) &&
             !CheckFileConsistency(copy.strLocalFile.c_str(), copy.strChecksum.c_str()));
  }

  std::vector<Item> m_curList;
  std::vector<Item> m_newList;
  bool m_bTypeDue = false;
  std::uint32_t m_nBackOff = 0;
  std::uint32_t m_nFailTime = 0;
  std::unique_ptr<CDBOperator> m_pDB;
  _tagFileTypeInfo m_typeInfo;
  std::map<std::uint32_t, void*> m_tasks;  // record copy of each item's task

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};
