/*
 * Keeps the store's ad templates in step with the server's list, driven by repeated Update calls.
 * Initialize loads the stored templates as the current list. When the request interval has passed
 * and no back-off is pending, Update fetches the version list, drops templates that left it and
 * those whose version is unchanged, then asks for the info list of the rest and queues a download
 * for each. EventListen receives each finished download with its record copy and stores the file's
 * text as the template's content. m_tasks maps a template id to its latest record copy, so a
 * report from an older, cancelled task is ignored.
 */
#include "ads/files/ad_template_updater.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ads/files/ads_file_updater.h"
#include "ads/files/gmt_string.h"
#include "base/string_utility.h"
#include "base/xml.h"

namespace {

// Put into each TaskID so the download manager can free the template record copy of a task that
// never runs.
void FreeTemplateRecord(void* p) { delete static_cast<_tagADTemplateInfo*>(p); }

// Calls f on each non-null child in order and stops at the first false return; a node without
// children does nothing.
template <typename F>
void EachChild(CXmlNode* node, F&& f) {
  auto kids = node->GetChildren();
  if (!kids) return;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (child && !f(child.get())) return;
  }
}

// Text before "<root" is skipped. The node is returned only when its name matches, result is
// "Success" and docver is present; otherwise null.
std::unique_ptr<CXmlNode> AnswerRoot(CXml& xml, const std::string& answer, const char* root) {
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

// The qualified call runs this class's teardown, which releases the lists, the task map and the
// store.
CADTemplateUpdater::~CADTemplateUpdater() { CADTemplateUpdater::UnInitialize(); }

int CADTemplateUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                                   CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  // A second Initialize is refused while a store or a list remains; UnInitialize must come first.
  if (m_pDB || !m_curList.empty() || !m_newList.empty()) return -1;
  // Every failure path calls UnInitialize, so a partly set up updater goes back to its empty
  // state.
  if (CFileUpdater::Initialize(listener, country, servers, downMgr, dataFolder, appInfo) != 0) {
    UnInitialize();
    return -1;
  }
  m_pDB = std::make_unique<CDBOperator>(eDBQEB);
  if (m_pDB->Initialize(m_strDataFolder.c_str(), "UserData", false) != 0) {
    UnInitialize();
    return -1;
  }
  // The defaults are a daily interval (86400) and version 0, kept unless the store has a row for
  // this type. A stored interval is capped at kMaxRequestInterval, so 300000 becomes 172800.
  m_typeInfo = _tagFileTypeInfo();
  m_typeInfo.nTypeID = FILE_TYPE_AD_TEMPLATE;
  m_typeInfo.strTypeName = "ADTEMPLATE";
  m_typeInfo.nRequestInterval = 86400;
  std::map<unsigned, _tagFileTypeInfo*> types;
  unsigned rc = m_pDB->GetAllFileTypes(types);
  auto it = types.find(FILE_TYPE_AD_TEMPLATE);
  if (rc == 0 && it != types.end()) {
    m_typeInfo.nRequestInterval = std::min(it->second->nRequestInterval, kMaxRequestInterval);
    m_typeInfo.nLastUpdateTime = it->second->nLastUpdateTime;
    m_typeInfo.nVersion = it->second->nVersion;
  }
  // GetAllFileTypes hands out heap records, and they are freed here whatever rc was.
  for (auto& [k, v] : types) delete v;
  std::vector<_tagADTemplateInfo> stored;
  // The templates are read only when the type read succeeded; a failure in either read fails
  // Initialize.
  if (rc == 0) rc = m_pDB->GetAdTemplate(stored, false, 0);
  if (rc != 0) {
    UnInitialize();
    return -1;
  }
  // Only the id and version of each stored template are kept, with the stored status.
  for (auto& t : stored) {
    _tagADTemplateInfo cur;
    cur.nID = t.nID;
    cur.nVersion = t.nVersion;
    cur.nStatus = TEMPLATE_STORED;
    m_curList.push_back(cur);
  }
  m_bTypeDue = false;
  m_nBackOff = 0;
  m_nFailTime = 0;
  return 0;
}

int CADTemplateUpdater::UnInitialize() {
  CFileUpdater::UnInitialize();
  m_curList.clear();
  m_newList.clear();
  m_tasks.clear();
  m_bTypeDue = false;
  m_pDB.reset();
  return 0;
}

_tagADTemplateInfo* CADTemplateUpdater::FindCurrent(std::uint32_t id) {
  for (auto& t : m_curList) {
    if (t.nID == id) return &t;
  }
  return nullptr;
}

// After each failed version request the wait doubles: 2, 4, 8 and so on, up to kMaxBackOff.
// m_nFailTime remembers when the failure happened.
void CADTemplateUpdater::BackOffStep(std::int64_t now) {
  m_nBackOff = m_nBackOff == 0 ? 2 : std::min(m_nBackOff * 2, kMaxBackOff);
  m_nFailTime = static_cast<std::uint32_t>(now);
}

int CADTemplateUpdater::Update() {
  if (!m_pDB) return -1;
  const std::int64_t now = Now();
  const std::int64_t last = m_typeInfo.nLastUpdateTime;
  // The request is due when the interval has passed or the clock went back. With last=1000 and
  // interval 86400, now=50000 is not due (49000 < 86400), while now=90000 and now=900 both are.
  bool due = !(now >= last && static_cast<std::uint32_t>(now - last) < m_typeInfo.nRequestInterval);
  // After the clock went back, the request carries version 0 instead of the remembered one.
  if (now < last) m_typeInfo.nVersion = 0;
  // The subtraction is unsigned. With back-off 4 and a failure at 100, a call at 103 waits and a
  // call at 104 asks.
  if (due && m_nBackOff != 0 && static_cast<std::uint32_t>(now) - m_nFailTime < m_nBackOff) due = false;
  if (due) {
    // The flag is cleared first, so the type info is saved only after a complete successful round.
    m_bTypeDue = false;
    std::string answer = PostToSrv(RequestVersionList());
    // An empty answer or an invalid list counts as a failure and lengthens the back-off.
    if (answer.empty() || ParseVersionList(answer) != 0) {
      BackOffStep(now);
    } else {
      ParseVersionListResult();
      m_nBackOff = 0;
      bool ok = true;
      // The info list is asked for only when new or changed templates remain. ParseInfoListResult
      // still runs without it, so failed items get retried.
      if (!m_newList.empty()) {
        std::string info = PostToSrv(RequestInfoList());
        ok = !info.empty() && ParseInfoList(info) == 0;
      }
      if (ok && ParseInfoListResult() == 0) m_bTypeDue = true;
    }
  }
  // The type info, with its version and last update time, is saved only once every current
  // template is stored. Until then m_bTypeDue stays set and later Update calls try again, and
  // after a restart the older stored time makes the list due again.
  if (m_bTypeDue && std::all_of(m_curList.begin(), m_curList.end(),
                                [](const _tagADTemplateInfo& t) { return t.nStatus == TEMPLATE_STORED; })) {
    if (m_pDB->SaveFileTypeInfo(&m_typeInfo) == 0) m_bTypeDue = false;
  }
  return 0;
}

std::string CADTemplateUpdater::RequestVersionList() {
  // Only the low 32 bits of the version are turned into GMT text.
  char version[32] = {};
  CGmtString::GmtTime2String(static_cast<long>(static_cast<std::uint32_t>(m_typeInfo.nVersion & 0xFFFFFFFFu)),
                             version, sizeof version);
  std::string text;
  // A missing app info gives empty name, version and user fields and affiliate 0.
  CStringUtility::Format(text,
                         "<X_GET_AD_TMP_VERSION_LIST docver=\"%s\" version=\"%s\"> <APP>%s</APP> <APPVER>%s</APPVER> "
                         "<LOCALE> <COUNTRY>%s</COUNTRY> </LOCALE> <AFF>%d</AFF> </X_GET_AD_TMP_VERSION_LIST>",
                         "1.2", version, m_pAppInfo ? m_pAppInfo->name : "", m_pAppInfo ? m_pAppInfo->version : "",
                         m_szCountry, m_pAppInfo ? m_pAppInfo->affiliate : 0);
  return text;
}

int CADTemplateUpdater::ParseVersionList(const std::string& answer) {
  // The new list is cleared first, so a refused answer leaves it empty.
  m_newList.clear();
  CXml xml;
  auto root = AnswerRoot(xml, answer, "X_GET_AD_TMP_VERSION_LIST_RESPONSE");
  if (!root) return -1;
  const char* version = root->GetAttribute("version");
  // The version attribute must be exactly 19 characters long; any other length makes the answer
  // invalid.
  if (version == nullptr || std::strlen(version) != 19) return -1;
  // These two values are set before the children are read, so they stay changed even when a child
  // later makes the answer invalid.
  m_typeInfo.nVersion = static_cast<std::uint64_t>(CGmtString::String2GmtTime(version));
  m_typeInfo.nLastUpdateTime = static_cast<std::int32_t>(Now());
  bool ok = true;
  // An R child sets the interval and an AD_TMP child with ID and version becomes a listed entry;
  // other children are ignored. "return ok = false" records the failure and stops the walk.
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "R") == 0) {
      if (c->GetValue() == nullptr) return ok = false;
      long long r = std::atoll(c->GetValue());
      // A negative or too large R gives the cap: R=-5 or R=500000 both give 172800, while R=3600
      // stays 3600.
      m_typeInfo.nRequestInterval =
          (r > kMaxRequestInterval || r < 0) ? kMaxRequestInterval : static_cast<std::uint32_t>(r);
    } else if (std::strcmp(c->GetName(), "AD_TMP") == 0) {
      const char* id = c->GetAttribute("ID");
      const char* v = c->GetAttribute("version");
      if (id == nullptr || v == nullptr) return ok = false;
      _tagADTemplateInfo t;
      // atoi gives 0 for text that is not a number.
      t.nID = static_cast<std::uint32_t>(std::atoi(id));
      t.nVersion = static_cast<std::uint32_t>(std::atoi(v));
      t.nStatus = TEMPLATE_LISTED;
      m_newList.push_back(std::move(t));
    }
    return true;
  });
  if (!ok) {
    m_newList.clear();
    return -1;
  }
  return 0;
}

// A current template missing from the new list is dropped: a running download is cancelled and a
// stored one is passed to UpdateAdTemplate with false. Listed entries whose id and version match a
// current one are then dropped. Example: current {1 v2, 2 v5} and list {1 v2, 3 v1} leave current
// {1 v2} and new {3 v1}.
int CADTemplateUpdater::ParseVersionListResult() {
  for (auto it = m_curList.begin(); it != m_curList.end();) {
    bool listed = std::any_of(m_newList.begin(), m_newList.end(),
                              [&](const _tagADTemplateInfo& n) { return n.nID == it->nID; });
    if (listed) {
      ++it;
      continue;
    }
    if (it->nStatus == TEMPLATE_DOWNLOADING) {
      CancelDownloadItem(*it);
    } else if (it->nStatus == TEMPLATE_STORED) {
      m_pDB->UpdateAdTemplate(*it, false);
    }
    it = m_curList.erase(it);
  }
  m_newList.erase(std::remove_if(m_newList.begin(), m_newList.end(),
                                 [this](const _tagADTemplateInfo& n) {
                                   const _tagADTemplateInfo* cur = FindCurrent(n.nID);
                                   return cur != nullptr && cur->nVersion == n.nVersion;
                                 }),
                  m_newList.end());
  return 0;
}

// One AD_TMP element, with its id and version, is sent for each template left after the version
// step.
std::string CADTemplateUpdater::RequestInfoList() {
  std::string text;
  CStringUtility::Format(text, "<X_GET_AD_TMP_INFO_LIST docver=\"%s\"> <AFF>%d</AFF>", "1.2",
                         m_pAppInfo ? m_pAppInfo->affiliate : 0);
  for (const auto& t : m_newList) {
    CStringUtility::AppendFormat(text, "<AD_TMP ID=\"%d\" version=\"%d\"/>", static_cast<int>(t.nID),
                                 static_cast<int>(t.nVersion));
  }
  text += "</X_GET_AD_TMP_INFO_LIST>";
  return text;
}

// The entries are built in a local list and swapped in only if every AD_TMP has an ID and U, V and
// C children with text; an invalid answer leaves m_newList untouched.
int CADTemplateUpdater::ParseInfoList(const std::string& answer) {
  CXml xml;
  auto root = AnswerRoot(xml, answer, "X_GET_AD_TMP_INFO_LIST_RESPONSE");
  if (!root) return -1;
  std::vector<_tagADTemplateInfo> list;
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "AD_TMP") != 0) return true;
    const char* id = c->GetAttribute("ID");
    auto u = c->GetChild("U");
    auto v = c->GetChild("V");
    auto sum = c->GetChild("C");
    if (id == nullptr || !u || !v || !sum || u->GetValue() == nullptr || v->GetValue() == nullptr ||
        sum->GetValue() == nullptr) {
      return ok = false;
    }
    _tagADTemplateInfo t;
    t.nID = static_cast<std::uint32_t>(std::atoi(id));
    t.strURL = u->GetValue();
    t.nVersion = static_cast<std::uint32_t>(std::atoi(v->GetValue()));
    t.strChecksum = sum->GetValue();
    t.nStatus = TEMPLATE_LISTED;
    list.push_back(std::move(t));
    return true;
  });
  if (!ok) return -1;
  m_newList.swap(list);
  return 0;
}

int CADTemplateUpdater::ParseInfoListResult() {
  // takeNew copies the server's fields but keeps the current status, which each case below then
  // sets.
  auto takeNew = [](_tagADTemplateInfo& cur, const _tagADTemplateInfo& n) {
    std::uint32_t status = cur.nStatus;
    cur = n;
    cur.nStatus = status;
  };
  auto queue = [this](_tagADTemplateInfo& t) {
    t.nStatus = AddDownloadItem(t) == 0 ? TEMPLATE_DOWNLOADING : TEMPLATE_FAILED;
  };
  for (const auto& n : m_newList) {
    _tagADTemplateInfo* cur = FindCurrent(n.nID);
    if (cur == nullptr) {
      // The new entry is reached through back(), because push_back may move the vector's elements.
      m_curList.push_back(n);
      queue(m_curList.back());
      continue;
    }
    switch (cur->nStatus) {
      // The old stored record goes through UpdateAdTemplate with false before it is replaced and
      // downloaded again.
      case TEMPLATE_STORED:
        m_pDB->UpdateAdTemplate(*cur, false);
        takeNew(*cur, n);
        queue(*cur);
        break;
      case TEMPLATE_FAILED:
        takeNew(*cur, n);
        queue(*cur);
        break;
      case TEMPLATE_DOWNLOADING:
        takeNew(*cur, n);
        // The old task is cancelled before the new one is queued. If no task is recorded the item
        // is marked failed and is retried by the sweep below.
        if (CancelDownloadItem(*cur) != 0) {
          cur->nStatus = TEMPLATE_FAILED;
        } else {
          queue(*cur);
        }
        break;
      default:
        break;
    }
  }
  m_newList.clear();
  // Every failed item is queued once more, including those whose queueing just failed in the loop
  // above.
  for (auto& t : m_curList) {
    if (t.nStatus == TEMPLATE_FAILED && AddDownloadItem(t) == 0) t.nStatus = TEMPLATE_DOWNLOADING;
  }
  return 0;
}

// A download needs the download manager and a URL. The record copy names the local file "<data
// folder>/<id>.adt", and the task gets priority 1 (ads get 0) and 3 tries. Once AddTask accepts,
// the manager owns the task and the downloader, and the copy is recorded in m_tasks over any older
// pointer; on refusal the unique_ptrs free all three.
int CADTemplateUpdater::AddDownloadItem(_tagADTemplateInfo& t) {
  if (m_pDownMgr == nullptr || t.strURL.empty()) return -1;
  auto task = std::make_unique<CDownTask>();
  auto downloader = std::make_unique<CHttpDownloader>();
  auto copy = std::make_unique<_tagADTemplateInfo>(t);
  CStringUtility::Format(copy->strLocalFile, "%s/%d.adt", m_strDataFolder.c_str(), static_cast<int>(t.nID));
  TaskID id;
  id.nFileType = FILE_TYPE_AD_TEMPLATE;
  id.pRecord = copy.get();
  id.pfnFree = &FreeTemplateRecord;
  task->Initialize(id, 1, 3, nullptr);
  downloader->Initialize(t.strURL.c_str(), copy->strLocalFile.c_str(), m_pAppInfo != nullptr ? m_pAppInfo->userAgent : "");
  if (m_pDownMgr->AddTask(task.get(), downloader.get()) != 0) return -1;
  task.release();
  downloader.release();
  m_tasks[t.nID] = copy.release();
  return 0;
}

// The map entry is removed before CancelTask, so a running task that still reports is no longer
// the latest. Returns -1 when no task is recorded. The record copy is not freed here: the manager
// frees it for a queued task, and EventListen takes it for one that reports.
int CADTemplateUpdater::CancelDownloadItem(_tagADTemplateInfo& t) {
  auto it = m_tasks.find(t.nID);
  if (it == m_tasks.end() || m_pDownMgr == nullptr) return -1;
  TaskID id;
  id.nFileType = FILE_TYPE_AD_TEMPLATE;
  id.pRecord = it->second;
  m_tasks.erase(it);
  return m_pDownMgr->CancelTask(id);
}

// Appends to text without clearing it first. Each read takes at most 1023 bytes, which leaves room
// for the terminating NUL; -1 only when the file cannot be opened.
int CADTemplateUpdater::ReadFileToString(const std::string& path, std::string& text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  char piece[1024];
  for (;;) {
    std::size_t n = std::fread(piece, 1, 1023, f);
    if (n == 0) break;
    piece[n] = '\0';
    text.append(piece);  // a piece ends at its first NUL byte
  }
  std::fclose(f);
  return 0;
}

// The record copy is owned from here on and freed on every return. The result counts only for the
// latest task of a template that is still downloading the same version while the store is open. A
// wrong digest, an unreadable file or a failed store write marks the template failed, and the next
// ParseInfoListResult sweep retries it.
int CADTemplateUpdater::EventListen(unsigned, void* data, unsigned status) {
  if (data == nullptr) return 0;
  const TaskID& id = *static_cast<TaskID*>(data);
  std::unique_ptr<_tagADTemplateInfo> copy(static_cast<_tagADTemplateInfo*>(id.pRecord));
  if (!copy) return 0;
  // Only the template's own latest task counts (see the ad-file updater).
  auto task = m_tasks.find(copy->nID);
  const bool latest = task != m_tasks.end() && task->second == copy.get();
  if (latest) m_tasks.erase(task);
  const std::string file = copy->strLocalFile;
  _tagADTemplateInfo* cur = FindCurrent(copy->nID);
  if (latest && cur != nullptr && cur->nStatus == TEMPLATE_DOWNLOADING && cur->nVersion == copy->nVersion && m_pDB) {
    bool done = status == CDownloader::DOWN_DONE;
    // The list's digest is checked: a mismatch counts as a failed download.
    if (done && IsSha512Text(copy->strChecksum) && !CheckFileConsistency(file.c_str(), copy->strChecksum.c_str())) {
      done = false;
    }
    if (done && ReadFileToString(file, copy->strContent) == 0 && m_pDB->UpdateAdTemplate(*copy, true) == 0) {
      cur->nStatus = TEMPLATE_STORED;
    } else {
      cur->nStatus = TEMPLATE_FAILED;
    }
  }
  // The downloaded file is removed in every case; a stored template keeps its text in the store.
  unlink(file.c_str());
  return 0;
}
