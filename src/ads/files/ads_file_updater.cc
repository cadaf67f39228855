/*
 * Keeps the store's advertisements in step with the server, following the same rounds as the
 * template updater with a few differences. A version list whose type is "UC" ends the round
 * without changes. The info list carries full ad records, each parsed by ParseAd. A failed
 * download moves on to the ad's next URL. A stored ad whose file version is unchanged, or that has
 * expired, only gets its metadata saved. New ads that have already expired are never added. A
 * finished file is handed to the store with its content, and m_tasks again marks each ad's latest
 * record copy.
 */
#include "ads/files/ads_file_updater.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ads/files/gmt_string.h"
#include "ads/rules/rule_parser.h"
#include "base/diag.h"
#include "base/string_utility.h"
#include "base/xml.h"

namespace {

// The deleter given to each ad TaskID for records the download manager frees.
void FreeAdRecord(void* p) { delete static_cast<_tagAdFileInfo*>(p); }

// The extension becomes part of a file name under the data folder.
bool IsSafeExtension(const std::string& ext) {
  // Allows 1 to 16 alphanumeric characters: "mp4" passes, while "", "../x" and "m.p4" fail.
  if (ext.empty() || ext.size() > 16) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

template <typename F>
void EachChild(CXmlNode* node, F&& f) {
  auto kids = node->GetChildren();
  if (!kids) return;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (child && !f(child.get())) return;
  }
}

// The root element of an answer, searched for by its name.
std::unique_ptr<CXmlNode> AnswerRoot(CXml& xml, const std::string& answer, const char* root) {
  // Text before "<root" is skipped; the root must match by name, have result "Success" and carry a
  // docver.
  std::size_t at = answer.find(std::string("<") + root);
  if (at == std::string::npos) return nullptr;
  if (!xml.LoadXml(answer.data() + at, static_cast<unsigned>(answer.size() - at))) return nullptr;
  auto node = xml.GetRoot();
  if (!node || std::strcmp(node->GetName(), root) != 0) return nullptr;
  const char* result = node->GetAttribute("result");
  if (result == nullptr || std::strcmp(result, "Success") != 0 || node->GetAttribute("docver") == nullptr) {
    return nullptr;
  }
  return node;
}

}  // namespace

// True only for exactly 128 hex digits; an empty or other value means no digest check.
bool IsSha512Text(const std::string& text) {
  return text.size() == 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The qualified call runs this class's teardown, which releases the lists, the task map and the
// store.
CADSFileUpdater::~CADSFileUpdater() { CADSFileUpdater::UnInitialize(); }

// Sets the defaults for fields ParseAd treats as optional: age "*", gender 6 and stop-on-click 0.
void CADSFileUpdater::InitADFILEINFO(_tagAdFileInfo& ad) {
  ad = _tagAdFileInfo();
  ad.strAge = "*";
  ad.nGender = 6;
  ad.nStopOnClick = 0;
}

int CADSFileUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                                CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  // A second Initialize is refused while a store or a list remains; every failure below calls
  // UnInitialize.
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
  m_typeInfo.nTypeID = FILE_TYPE_ADVERTISEMENT;
  m_typeInfo.strTypeName = "ADVERTISEMENT";
  m_typeInfo.nRequestInterval = 86400;
  std::map<unsigned, _tagFileTypeInfo*> types;
  unsigned rc = m_pDB->GetAllFileTypes(types);
  auto it = types.find(FILE_TYPE_ADVERTISEMENT);
  if (rc == 0 && it != types.end()) {
    // Unlike the template updater, the stored interval is taken without a cap.
    m_typeInfo.nRequestInterval = it->second->nRequestInterval;
    m_typeInfo.nLastUpdateTime = it->second->nLastUpdateTime;
    m_typeInfo.nVersion = it->second->nVersion;
  }
  for (auto& [k, v] : types) delete v;
  if (rc != 0) {
    UnInitialize();
    return -1;
  }
  // Only completely stored ads survive a restart; anything half done is
  // removed and fetched again.
  std::map<unsigned, _tagAdFileInfo*> ads;
  // Each record from GetAdFileList is freed. Stored ones are copied into the current list, and the
  // ids of all others are collected for removal.
  rc = m_pDB->GetAdFileList(0, ads);
  std::set<unsigned> partial;
  for (auto& [id, ad] : ads) {
    if (rc == 0) {
      if (ad->nStatus == AD_ITEM_STORED) {
        m_curList.push_back(*ad);
      } else {
        partial.insert(id);
      }
    }
    delete ad;
  }
  // The removal also runs with an empty set when every ad is stored.
  if (rc == 0) rc = m_pDB->RemoveAdFileInfo(partial);
  if (rc != 0) {
    UnInitialize();
    return -1;
  }
  m_bTypeDue = false;
  m_nBackOff = 0;
  m_nFailTime = 0;
  return 0;
}

int CADSFileUpdater::UnInitialize() {
  CFileUpdater::UnInitialize();
  m_curList.clear();
  m_newList.clear();
  m_tasks.clear();
  m_bTypeDue = false;
  m_pDB.reset();
  return 0;
}

_tagAdFileInfo* CADSFileUpdater::FindCurrent(std::uint32_t id) {
  for (auto& ad : m_curList) {
    if (ad.nFileID == id) return &ad;
  }
  return nullptr;
}

// After each failed version request the wait doubles: 2, 4, 8 and so on, up to kMaxBackOff.
// m_nFailTime remembers when.
void CADSFileUpdater::BackOffStep(std::int64_t now) {
  m_nBackOff = m_nBackOff == 0 ? 2 : std::min(m_nBackOff * 2, kMaxBackOff);
  m_nFailTime = static_cast<std::uint32_t>(now);
}

int CADSFileUpdater::Update() {
  if (!m_pDB) return -1;
  const std::int64_t now = Now();
  const std::int64_t last = m_typeInfo.nLastUpdateTime;
  // Due when the interval has passed or the clock went back; during back-off it waits, exactly as
  // in the template updater.
  bool due = !(now >= last && static_cast<std::uint32_t>(now - last) < m_typeInfo.nRequestInterval);
  if (now < last) m_typeInfo.nVersion = 0;
  if (due && m_nBackOff != 0 && static_cast<std::uint32_t>(now) - m_nFailTime < m_nBackOff) due = false;
  if (due) {
    m_bTypeDue = false;
    std::string answer = PostToSrv(RequestVersionList());
    // An empty answer skips the round without any back-off, so the next due Update asks again.
    if (!answer.empty()) {
      int kind = ParseVersionList(answer);
      // Only an invalid list (2) backs off. With "UC" (1) the current list is kept and m_newList
      // is empty, so no info list is asked for, but failed ads are still retried and the type info
      // is marked for saving.
      if (kind == 2) {
        BackOffStep(now);
      } else {
        if (kind == 0) ParseVersionListResult();
        m_nBackOff = 0;
        bool ok = true;
        if (!m_newList.empty()) {
          std::string info = PostToSrv(RequestInfoList());
          ok = !info.empty() && ParseInfoList(info) == 0;
        }
        if (ok && ParseInfoListResult() == 0) m_bTypeDue = true;
      }
    }
  }
  // The type info is saved only once every current ad is stored; until then later Update calls
  // retry the save.
  if (m_bTypeDue && std::all_of(m_curList.begin(), m_curList.end(),
                                [](const _tagAdFileInfo& a) { return a.nStatus == AD_ITEM_STORED; })) {
    if (m_pDB->SaveFileTypeInfo(&m_typeInfo) == 0) m_bTypeDue = false;
  }
  return 0;
}

std::string CADSFileUpdater::RequestVersionList() {
  char version[32] = {};
  CGmtString::GmtTime2String(static_cast<long>(static_cast<std::uint32_t>(m_typeInfo.nVersion & 0xFFFFFFFFu)),
                             version, sizeof version);
  std::string text;
  // A missing app info gives empty name, version and locale fields and affiliate 0.
  CStringUtility::Format(text,
                         "<X_GET_AD_VERSION_LIST docver=\"%s\" version=\"%s\"> <APP>%s</APP> <APPVER>%s</APPVER> "
                         "<LOCALE> <COUNTRY>%s</COUNTRY> <S>%s</S> <C>%s</C> </LOCALE> <AFF>%d</AFF> "
                         "</X_GET_AD_VERSION_LIST>",
                         "1.2", version, m_pAppInfo ? m_pAppInfo->name : "", m_pAppInfo ? m_pAppInfo->version : "",
                         m_szCountry, m_pAppInfo ? m_pAppInfo->localeS : "", m_pAppInfo ? m_pAppInfo->localeC : "",
                         m_pAppInfo ? m_pAppInfo->affiliate : 0);
  return text;
}

// Returns 0 for a full list, 1 for "UC" and 2 for an invalid answer. The new list is cleared
// first, so it is empty after 1 or 2.
int CADSFileUpdater::ParseVersionList(const std::string& answer) {
  m_newList.clear();
  if (answer.empty()) return 2;
  CXml xml;
  auto root = AnswerRoot(xml, answer, "X_GET_AD_VERSION_LIST_RESPONSE");
  if (!root) return 2;
  const char* version = root->GetAttribute("version");
  // The version attribute must be exactly 19 characters long; any other length makes the answer
  // invalid.
  if (version == nullptr || std::strlen(version) != 19) return 2;
  m_typeInfo.nVersion = static_cast<std::uint64_t>(CGmtString::String2GmtTime(version));
  // Both values are set before the type is checked, so a "UC" answer refreshes them too.
  m_typeInfo.nLastUpdateTime = static_cast<std::int32_t>(Now());
  const char* type = root->GetAttribute("type");
  if (type == nullptr) return 2;
  // On "UC" the children are not read, so the interval stays as it was.
  if (std::strcmp(type, "UC") == 0) return 1;
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "R") == 0) {
      if (c->GetValue() == nullptr) return ok = false;
      // The value is taken without a cap; atoi gives 0 for text that is not a number.
      m_typeInfo.nRequestInterval = static_cast<std::uint32_t>(std::atoi(c->GetValue()));
    } else if (std::strcmp(c->GetName(), "AD") == 0) {
      const char* id = c->GetAttribute("ID");
      const char* v = c->GetAttribute("V");
      // An AD needs both ID and V; otherwise the walk stops and the whole list is refused.
      if (id == nullptr || v == nullptr) return ok = false;
      _tagAdFileInfo ad;
      InitADFILEINFO(ad);
      ad.nFileID = static_cast<std::uint32_t>(std::atoi(id));
      ad.nAdVersion = static_cast<std::uint32_t>(std::atoi(v));
      ad.nStatus = AD_ITEM_LISTED;
      m_newList.push_back(std::move(ad));
    }
    return true;
  });
  if (!ok) {
    m_newList.clear();
    return 2;
  }
  return 0;
}

// An ad missing from the new list is dropped: a running download is cancelled and a stored one is
// removed from the store. Listed ads whose id and ad version match a current ad are then dropped.
// Example: current {7 v1, 8 v2} and list {7 v1, 9 v1} leave current {7 v1} and new {9 v1}.
int CADSFileUpdater::ParseVersionListResult() {
  std::set<unsigned> gone;
  for (auto it = m_curList.begin(); it != m_curList.end();) {
    bool listed = std::any_of(m_newList.begin(), m_newList.end(),
                              [&](const _tagAdFileInfo& n) { return n.nFileID == it->nFileID; });
    if (listed) {
      ++it;
      continue;
    }
    if (it->nStatus == AD_ITEM_DOWNLOADING) {
      CancelDownloadItem(*it);
    } else if (it->nStatus == AD_ITEM_STORED) {
      m_pDB->RemoveAdFileInfo({it->nFileID});
    }
    it = m_curList.erase(it);
  }
  m_newList.erase(std::remove_if(m_newList.begin(), m_newList.end(),
                                 [this](const _tagAdFileInfo& n) {
                                   const _tagAdFileInfo* cur = FindCurrent(n.nFileID);
                                   return cur != nullptr && cur->nAdVersion == n.nAdVersion;
                                 }),
                  m_newList.end());
  return 0;
}

std::string CADSFileUpdater::RequestInfoList() {
  std::string text;
  CStringUtility::Format(text, "<X_GET_AD_INFO_LIST docver=\"%s\"> <AFF>%d</AFF>", "1.2",
                         m_pAppInfo ? m_pAppInfo->affiliate : 0);
  for (const auto& ad : m_newList) {
    // Each ad is asked for with V="0", whatever its listed version.
    CStringUtility::AppendFormat(text, "<AD ID=\"%d\" V=\"%d\" />", static_cast<int>(ad.nFileID), 0);
  }
  text += "</X_GET_AD_INFO_LIST>";
  return text;
}

// The version entries are moved aside and ParseAd fills m_newList afresh. An invalid AD stops the
// walk, and the saved entries are then put back.
int CADSFileUpdater::ParseInfoList(const std::string& answer) {
  CXml xml;
  auto root = AnswerRoot(xml, answer, "X_GET_AD_INFO_LIST_RESPONSE");
  if (!root) return -1;
  std::vector<_tagAdFileInfo> saved;
  saved.swap(m_newList);
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "AD") != 0) return true;
    // A skipped ad is simply left out of m_newList; the flag is not needed here.
    bool skip = false;
    ok = ParseAd(c, &skip);
    return ok;
  });
  if (!ok) {
    // An invalid answer changes nothing.
    m_newList.swap(saved);
    return -1;
  }
  return 0;
}

// Returns false when a required element is missing, which makes the whole answer invalid. Returns
// true with *skip set for an ad without a URL or with an unsafe extension, and leaves that ad out.
bool CADSFileUpdater::ParseAd(CXmlNode* node, bool* skip) {
  const char* id = node->GetAttribute("ID");
  if (id == nullptr) return false;
  _tagAdFileInfo ad;
  InitADFILEINFO(ad);
  ad.nFileID = static_cast<std::uint32_t>(std::atoi(id));
  ad.nTypeID = FILE_TYPE_ADVERTISEMENT;
  // Required elements must be there with text.
  auto text = [node](const char* name, bool* present = nullptr) -> std::string {
    auto child = node->GetChild(name);
    if (present != nullptr) *present = child && child->GetValue() != nullptr;
    return child && child->GetValue() != nullptr ? child->GetValue() : "";
  };
  auto need = [&](const char* name, std::string* out) {
    bool present = false;
    *out = text(name, &present);
    return present;
  };
  std::string fv, s, ft, av, at, ut, df, ch, mx, g, lt, du, pdu, w, tid;
  if (!need("FV", &fv) || !need("S", &s) || !need("FT", &ft) || !need("AV", &av) || !need("AT", &at) ||
      !need("UT", &ut) || !need("DF", &df) || !need("CH", &ch) || !need("MX", &mx) || !need("G", &g) ||
      !need("LT", &lt) || !need("DU", &du) || !need("PDU", &pdu) || !need("W", &w) || !need("TID", &tid)) {
    return false;
  }
  auto l = node->GetChild("L");
  // L must carry both a start and an end attribute.
  if (!l || l->GetAttribute("start") == nullptr || l->GetAttribute("end") == nullptr) return false;
  ad.nFileVersion = static_cast<std::uint32_t>(std::atol(fv.c_str()));
  ad.nFileSize = static_cast<std::uint32_t>(std::atoi(s.c_str()));
  ad.strExtension = ft;
  ad.strChecksum = text("C");
  if (auto rl = node->GetChild("RL")) {
    EachChild(rl.get(), [&](CXmlNode* u) {
      if (std::strcmp(u->GetName(), "U") == 0 && u->GetValue() != nullptr) ad.setUrls.insert(u->GetValue());
      return true;
    });
  }
  ad.nAdVersion = static_cast<std::uint32_t>(std::atoi(av.c_str()));
  ad.nAppType = static_cast<std::uint32_t>(std::atoi(at.c_str()));
  ad.nUsageType = static_cast<std::uint32_t>(std::atoi(ut.c_str()));
  // A non-zero DF adds 65536 to the usage type: UT=3 with DF=1 gives 65539.
  if (std::atoi(df.c_str()) != 0) ad.nUsageType += 65536;
  ad.strChannels = ch;
  ad.strTimesRules = mx;
  qeb::ads::RuleParser::ParseGroupList(g, ad.setGroups);
  qeb::ads::RuleParser::ParseLanguageList(lt, ad.setLanguages);
  ad.nStartTime = static_cast<std::uint64_t>(CGmtString::String2GmtTime(l->GetAttribute("start")));
  ad.nEndTime = static_cast<std::uint64_t>(CGmtString::String2GmtTime(l->GetAttribute("end")));
  ad.nDuration = static_cast<std::uint32_t>(std::atoi(du.c_str()));
  ad.nPreDuration = static_cast<std::uint32_t>(std::atoi(pdu.c_str()));
  ad.nCPM = static_cast<std::uint32_t>(std::atoi(w.c_str()));
  ad.nAdTemplateID = static_cast<std::uint32_t>(std::atoi(tid.c_str()));
  ad.strAffiliateID = text("AFT");
  // A missing or empty AFT becomes "*".
  if (ad.strAffiliateID.empty()) ad.strAffiliateID = "*";
  bool present = false;
  std::string v = text("CMD", &present);
  if (present) ad.nCmd = static_cast<std::uint32_t>(std::atoi(v.c_str()));
  v = text("AG", &present);
  if (present) ad.strAge = v;
  v = text("GR", &present);
  if (present) {
    int gr = std::atoi(v.c_str());
    // GR 1 gives 2, GR 0 gives 3, and any other value (for example 5) gives 6.
    ad.nGender = gr == 1 ? 2 : gr == 0 ? 3 : 6;
  }
  v = text("SOC", &present);
  if (present) ad.nStopOnClick = static_cast<std::uint32_t>(std::atoi(v.c_str()));
  if (ad.setUrls.empty()) {
    *skip = true;
    return true;
  }
  // The extension becomes part of a file name: anything but a short
  // alphanumeric text could reach outside the data folder.
  if (!IsSafeExtension(ad.strExtension)) {
    qeb::diag::Out("%s - refused extension of ad %u\n", "ParseInfoList", ad.nFileID);
    *skip = true;
    return true;
  }
  ad.nStatus = AD_ITEM_LISTED;
  m_newList.push_back(std::move(ad));
  return true;
}

int CADSFileUpdater::ParseInfoListResult() {
  // An ad counts as expired when its end time is before now.
  const std::int64_t now = Now();
  auto takeNew = [](_tagAdFileInfo& cur, const _tagAdFileInfo& n) {
    std::uint32_t status = cur.nStatus;
    cur = n;
    cur.nStatus = status;
  };
  auto queue = [this](_tagAdFileInfo& ad) {
    ad.nStatus = AddDownloadItem(ad) == 0 ? AD_ITEM_DOWNLOADING : AD_ITEM_FAILED;
  };
  for (const auto& n : m_newList) {
    const bool expired = static_cast<std::int64_t>(n.nEndTime) < now;
    _tagAdFileInfo* cur = FindCurrent(n.nFileID);
    if (cur == nullptr) {
      // A new ad that has already expired is never added or downloaded.
      if (expired) continue;
      m_curList.push_back(n);
      queue(m_curList.back());
      continue;
    }
    switch (cur->nStatus) {
      case AD_ITEM_DOWNLOADING:
        takeNew(*cur, n);
        // The old task is cancelled before the new one is queued; if no task is recorded the ad is
        // marked failed and retried below.
        if (CancelDownloadItem(*cur) != 0) {
          cur->nStatus = AD_ITEM_FAILED;
        } else {
          queue(*cur);
        }
        break;
      case AD_ITEM_FAILED:
        takeNew(*cur, n);
        queue(*cur);
        break;
      case AD_ITEM_STORED:
        // The file is kept and only the metadata is saved. If that save fails the ad is marked
        // failed and the sweep below downloads it again.
        if (cur->nFileVersion == n.nFileVersion || expired) {
          takeNew(*cur, n);
          cur->nStatus = AD_ITEM_STORED;
          if (m_pDB->SaveAdFileInfo(cur, SAVE_AD_METADATA, nullptr) != 0) cur->nStatus = AD_ITEM_FAILED;
        } else {
          takeNew(*cur, n);
          // A changed file version removes the old record from the store before the new file is
          // fetched.
          m_pDB->RemoveAdFileInfo({cur->nFileID});
          queue(*cur);
        }
        break;
      default:
        break;
    }
  }
  m_newList.clear();
  // Each failed ad is queued again from its current URL index.
  for (auto& ad : m_curList) {
    if (ad.nStatus == AD_ITEM_FAILED && AddDownloadItem(ad) == 0) ad.nStatus = AD_ITEM_DOWNLOADING;
  }
  return 0;
}

int CADSFileUpdater::AddDownloadItem(_tagAdFileInfo& ad) {
  // Needs the download manager, a URL at nUrlIndex and a safe extension, which is checked again
  // here for ads that did not come through ParseAd.
  if (m_pDownMgr == nullptr || ad.nUrlIndex >= ad.setUrls.size() || !IsSafeExtension(ad.strExtension)) return -1;
  auto url = ad.setUrls.begin();
  std::advance(url, ad.nUrlIndex);
  auto task = std::make_unique<CDownTask>();
  auto downloader = std::make_unique<CHttpDownloader>();
  auto copy = std::make_unique<_tagAdFileInfo>(ad);
  // The local file is "<data folder>/<id>.<ext>.ad", so ad 42 with "mp4" is written to
  // ".../42.mp4.ad". The task gets priority 0, below templates, and 3 tries.
  CStringUtility::Format(copy->strLocalFile, "%s/%d.%s.ad", m_strDataFolder.c_str(), static_cast<int>(ad.nFileID),
                         ad.strExtension.c_str());
  TaskID id;
  id.nFileType = FILE_TYPE_ADVERTISEMENT;
  id.pRecord = copy.get();
  id.pfnFree = &FreeAdRecord;
  task->Initialize(id, 0, 3, nullptr);
  downloader->Initialize(url->c_str(), copy->strLocalFile.c_str(), m_pAppInfo != nullptr ? m_pAppInfo->userAgent : "");
  // Once AddTask accepts, the manager owns the task and the downloader, and m_tasks points to this
  // copy, replacing any older one.
  if (m_pDownMgr->AddTask(task.get(), downloader.get()) != 0) return -1;
  task.release();
  downloader.release();
  m_tasks[ad.nFileID] = copy.release();
  return 0;
}

int CADSFileUpdater::CancelDownloadItem(_tagAdFileInfo& ad) {
  // The map entry is removed before CancelTask, so a cancelled task that still reports is not the
  // latest; -1 when no task is recorded.
  auto it = m_tasks.find(ad.nFileID);
  if (it == m_tasks.end() || m_pDownMgr == nullptr) return -1;
  TaskID id;
  id.nFileType = FILE_TYPE_ADVERTISEMENT;
  id.pRecord = it->second;
  m_tasks.erase(it);
  return m_pDownMgr->CancelTask(id);
}

int CADSFileUpdater::EventListen(unsigned, void* data, unsigned status) {
  if (data == nullptr) return 0;
  const TaskID& id = *static_cast<TaskID*>(data);
  // The record copy is owned from here on and freed on every return.
  std::unique_ptr<_tagAdFileInfo> copy(static_cast<_tagAdFileInfo*>(id.pRecord));
  if (!copy) return 0;
  // Only the ad's own latest task counts: a cancelled one that still
  // reports (its ad may look unchanged) is dropped.
  auto task = m_tasks.find(copy->nFileID);
  const bool latest = task != m_tasks.end() && task->second == copy.get();
  if (latest) m_tasks.erase(task);
  const std::string file = copy->strLocalFile;
  _tagAdFileInfo* cur = FindCurrent(copy->nFileID);
  // The result counts only if both the ad version and the file version still match the current ad,
  // so a task for an older file is ignored.
  if (latest && cur != nullptr && cur->nStatus == AD_ITEM_DOWNLOADING && cur->nAdVersion == copy->nAdVersion &&
      cur->nFileVersion == copy->nFileVersion && m_pDB) {
    bool done = status == CDownloader::DOWN_DONE;
    // A digest in the list is checked: a mismatch counts as a failed
    // download of that URL.
    if (done && IsSha512Text(copy->strChecksum) && !CheckFileConsistency(file.c_str(), copy->strChecksum.c_str())) {
      done = false;
    }
    if (!done) {
      // A failure moves on to the next URL: with 3 URLs, index 0 becomes 1 and a new task is
      // queued. Only after the last URL does the ad become failed.
      if (cur->nUrlIndex + 1 < cur->setUrls.size()) {
        ++cur->nUrlIndex;
        if (AddDownloadItem(*cur) != 0) cur->nStatus = AD_ITEM_FAILED;
      } else {
        cur->nStatus = AD_ITEM_FAILED;
      }
    } else {
      copy->nStatus = AD_ITEM_STORED;
      // The store gets the file's path with the record; the file is removed right after this call.
      cur->nStatus = m_pDB->SaveAdFileInfo(copy.get(), SAVE_AD_WITH_CONTENT, file.c_str()) == 0 ? AD_ITEM_STORED
                                                                                                : AD_ITEM_FAILED;
    }
  }
  // The downloaded file is removed in every case, whether the result was used or not.
  unlink(file.c_str());
  return 0;
}
