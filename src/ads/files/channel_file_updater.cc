/*
 * Keeps three types of channel files (logo, picture, other) in step with a server list and with a
 * local XML index. Update asks for each type whose request interval has passed: UpdateChannelFile
 * posts the request, ParseFileList reads the answer into m_newItems, and ParseFileListResult
 * compares it with m_curItems, deleting, cancelling or starting downloads. Each download carries a
 * copy of its record; EventListen receives it back, moves the temporary file into place and
 * reports to the listener. The index is read by Initialize through LoadDatabase and written by
 * UnInitialize while m_bLoaded is set.
 */
#include "ads/files/channel_file_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/diag.h"
#include "base/string_utility.h"
#include "base/xml.h"

namespace {

// Logo (2), picture (1), other (4): Update and SaveDatabase walk this order, so the index always
// holds exactly three FILES nodes, which ReadDataFromDatabase requires.
constexpr std::uint32_t kTypes[] = {2, 1, 4};  // asked in this order

// Given as each TaskID's free function, so code that releases the id can delete the record copy as
// its real type.
void FreeChannelRecord(void* p) { delete static_cast<_tagChannelFileInfo*>(p); }

// Maps an index type name to its id; a null or unknown name gives 0, which ReadFilesNode rejects.
std::uint32_t TypeOfName(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, TYPE_NAME_PICTURE) == 0) return 1;
  if (std::strcmp(name, TYPE_NAME_LOGO) == 0) return 2;
  if (std::strcmp(name, TYPE_NAME_OTHER) == 0) return 4;
  return 0;
}

// Only statuses 0, 1 and 2 have names; any other makes SaveDatabase return -1 before the file is
// opened, so the old index stays.
const char* StatusName(std::uint32_t status) {
  switch (status) {
    case 0: return "Completed";
    case 1: return "Downloading";
    case 2: return "Failure";
    default: return nullptr;
  }
}

// Reads a decimal text; false when it is not one.
bool ReadNumber(const char* text, long long* out) {
  // Leading blanks are skipped by strtoll and trailing blanks here: " 42\n" reads 42, while "42x",
  // "" and out-of-range texts give false.
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Calls f on each non-null child in order and stops at the first false; a node without children
// calls nothing.
template <typename F>
void EachChild(CXmlNode* node, F&& f) {
  auto kids = node->GetChildren();
  if (!kids) return;
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (child && !f(child.get())) return;
  }
}

}  // namespace

// An unknown type gives "", so a path built from it would be the data folder, "//" and the name.
const char* CChannelFileUpdater::FolderName(std::uint32_t type) {
  switch (type) {
    case 1: return "picture";
    case 2: return "logo";
    case 4: return "other";
    default: return "";
  }
}

// The type table is valid before Initialize, so Update works even when no index was loaded.
CChannelFileUpdater::CChannelFileUpdater() { InitFileTypeInfo(); }

// Saves the index if it was loaded and drops all items.
CChannelFileUpdater::~CChannelFileUpdater() { CChannelFileUpdater::UnInitialize(); }

int CChannelFileUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                                    CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  // A second Initialize while items are held is refused.
  if (!m_curItems.empty() || !m_newItems.empty()) return -1;
  if (CFileUpdater::Initialize(listener, country, servers, downMgr, dataFolder, appInfo) != 0) {
    // Cleared before UnInitialize so the failed start does not overwrite the index on disk.
    m_bLoaded = 0;
    UnInitialize();
    return -1;
  }
  // The result is ignored: a missing or unreadable index simply starts empty with every type due.
  LoadDatabase();
  m_bLoaded = 1;
  return 0;
}

int CChannelFileUpdater::UnInitialize() {
  CFileUpdater::UnInitialize();
  // m_tasks holds pointers only; the record copies belong to their tasks, so clearing it frees
  // nothing.
  if (m_bLoaded) SaveDatabase();
  m_curItems.clear();
  m_newItems.clear();
  m_tasks.clear();
  m_bLoaded = 0;
  return 0;
}

int CChannelFileUpdater::Update() {
  for (std::uint32_t type : kTypes) {
    // Checked between types, so a stop request takes effect once the current type is done.
    if (Stopping()) break;
    UpdateChannelFile(type);
  }
  return 0;
}

void CChannelFileUpdater::InitChannelFileInfo(_tagChannelFileInfo& info) {
  info = _tagChannelFileInfo();
  info.nStatus = STATUS_PARSED;
}

void CChannelFileUpdater::InitFileTypeInfo() {
  // m_typeInfo is indexed by the type id itself (1, 2, 4), so unused slots stay defaulted; the
  // interval of 86400 seconds and a last update of 0 make every type due at the first cycle.
  for (auto& t : m_typeInfo) t = _tagFileTypeInfo();
  const std::pair<std::uint32_t, const char*> names[] = {{1, TYPE_NAME_PICTURE}, {2, TYPE_NAME_LOGO}, {4, TYPE_NAME_OTHER}};
  for (const auto& [type, name] : names) {
    m_typeInfo[type].nTypeID = type;
    m_typeInfo[type].strTypeName = name;
    m_typeInfo[type].nRequestInterval = 86400;
    m_typeInfo[type].nLastUpdateTime = 0;
    m_typeInfo[type].nVersion = 0;
  }
}

// True only for an existing regular file; a directory or an empty path gives false.
bool CChannelFileUpdater::IsFileExist(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Data folder "/d", type 2, name "a.png" gives "/d/logo/a.png.tmp"; EventListen renames it to the
// final path on success.
std::string CChannelFileUpdater::TempPath(const _tagChannelFileInfo& item) const {
  return m_strDataFolder + "/" + FolderName(item.nTypeID) + "/" + item.strFileName + ".tmp";
}

// Uses the record's operator==, the same comparison ParseFileListResult uses to tell whether an
// item is still listed.
_tagChannelFileInfo* CChannelFileUpdater::FindCurrent(const _tagChannelFileInfo& item) {
  for (auto& c : m_curItems) {
    if (c == item) return &c;
  }
  return nullptr;
}

// ------------------------------------------------------------------ events

void CChannelFileUpdater::SendEventListen(_tagChannelFileInfo* item, std::vector<_tagChannelFileInfo>* items,
                                          QEBFileOperation op) {
  // The list goes to the listener only when it is not empty, and ownership passes with release;
  // otherwise it is freed here.
  auto list = std::make_unique<UpdateFileList>();
  auto add = [&list](const _tagChannelFileInfo& r) {
    _tagUpdateFile u;
    u.nFileType = r.nTypeID;
    u.strFilePath = r.strLocalPath;
    // Channel ids are copied in set order, that is ascending.
    u.listChannelIDs.assign(r.setChannelIDs.begin(), r.setChannelIDs.end());
    list->push_back(std::move(u));
  };
  if (item != nullptr) add(*item);
  if (items != nullptr) {
    for (const auto& r : *items) add(r);
  }
  if (m_pListener != nullptr && !list->empty()) {
    m_pListener->EventListen(FILE_EVENT_UPDATE, static_cast<unsigned>(op), static_cast<void*>(list.release()));
  }
}

// ----------------------------------------------------------------- updates

int CChannelFileUpdater::UpdateChannelFile(std::uint32_t type) {
  _tagFileTypeInfo& info = m_typeInfo[type];
  const std::int64_t now = Now();
  const std::int64_t last = info.nLastUpdateTime;
  // Interval 86400, last 1000, now 50000: 49000 < 86400, so nothing is asked; when the clock is
  // earlier than the last update the request goes out anyway.
  if (now >= last && static_cast<std::uint32_t>(now - last) < info.nRequestInterval) return 0;
  // The version is reset to 0 in that case so the stored version sent in the timestamp attribute
  // cannot be one from the future.
  if (now < last) info.nVersion = 0;

  std::string request;
  CStringUtility::Format(request,
                         "<X_GET_DOWNLOAD_FILE_LIST docver=\"%s\" timestamp=\"%lld\"><APP>%s</APP><APPVER>%s</APPVER>"
                         "<LOCALE><COUNTRY>%s</COUNTRY></LOCALE><AFF>%d</AFF><FILE_TYPE>%s</FILE_TYPE><IP_ADDR>"
                         "</IP_ADDR><USER_PROFILE_CODE></USER_PROFILE_CODE></X_GET_DOWNLOAD_FILE_LIST>",
                         "2.0", static_cast<long long>(info.nVersion), m_pAppInfo ? m_pAppInfo->name : "",
                         m_pAppInfo ? m_pAppInfo->version : "", m_szCountry, m_pAppInfo ? m_pAppInfo->affiliate : 0,
                         info.strTypeName.c_str());
  std::string answer = PostToSrv(request);
  // A failed post changes nothing, not even the last update time, so the type is asked again at
  // the next cycle.
  if (answer.empty()) return -1;
  if (ParseFileList(type, answer) != 0) return -1;
  return ParseFileListResult(type);
}

int CChannelFileUpdater::ParseFileList(std::uint32_t type, const std::string& answer) {
  static const char kRoot[] = "X_GET_DOWNLOAD_FILE_LIST_RESPONSE";
  // The answer may have text before the root element; parsing starts at its opening tag.
  std::size_t at = answer.find(std::string("<") + kRoot);
  if (at == std::string::npos) return -1;
  CXml xml;
  if (!xml.LoadXml(answer.data() + at, static_cast<unsigned>(answer.size() - at))) return -1;
  auto root = xml.GetRoot();
  if (!root || std::strcmp(root->GetName(), kRoot) != 0) return -1;
  const char* result = root->GetAttribute("result");
  // The answer counts only with result "Success" and a docver attribute.
  if (result == nullptr || std::strcmp(result, "Success") != 0 || root->GetAttribute("docver") == nullptr) return -1;
  const char* stamp = root->GetAttribute("timestamp");
  if (stamp == nullptr) return -1;
  _tagFileTypeInfo& info = m_typeInfo[type];
  // From here the answer counts as this interval's answer, valid or not.
  info.nVersion = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(std::atoi(stamp))));
  info.nLastUpdateTime = static_cast<std::int32_t>(Now());

  auto files = root->GetChild("FILES");
  if (!files) return -1;
  // The FILES type must match the asked type; localdir and basedir must be present, though their
  // values are not used here.
  const char* ftype = files->GetAttribute("type");
  if (ftype == nullptr || info.strTypeName != ftype || files->GetAttribute("localdir") == nullptr ||
      files->GetAttribute("basedir") == nullptr) {
    return -1;
  }
  // Filled afresh; on any failing child it is cleared again and -1 returned, so
  // ParseFileListResult does not run and the current items stay.
  m_newItems.clear();
  bool ok = true;
  EachChild(files.get(), [&](CXmlNode* child) {
    const char* name = child->GetName();
    if (std::strcmp(name, "F") == 0) {
      bool skip = false;
      if (!ParseFNode(type, child, &skip)) ok = false;
    } else if (std::strcmp(name, "NF") == 0) {
      if (!ParseNFNode(type, child)) ok = false;
    } else if (std::strcmp(name, "R") == 0) {
      long long v = 0;
      if (!ReadNumber(child->GetValue(), &v)) {
        ok = false;
      } else {
        // A negative value or one above kMaxRequestInterval becomes kMaxRequestInterval; the new
        // interval stays even if a later child makes the answer fail.
        info.nRequestInterval = (v > kMaxRequestInterval || v < 0) ? kMaxRequestInterval : static_cast<std::uint32_t>(v);
      }
    }
    // Returning ok ends the walk at the first failing child; unknown children are ignored.
    return ok;
  });
  if (!ok) {
    m_newItems.clear();
    return -1;
  }
  return 0;
}

bool CChannelFileUpdater::ParseFNode(std::uint32_t type, CXmlNode* f, bool* skip) {
  const char* name = f->GetAttribute("name");
  if (name == nullptr) return false;
  _tagChannelFileInfo item;
  InitChannelFileInfo(item);
  bool ok = true;
  EachChild(f, [&](CXmlNode* c) {
    const char* tag = c->GetName();
    const char* text = c->GetValue();
    if (std::strcmp(tag, "U") == 0) {
      // Several U elements are collected in a set, so duplicates merge and AddDownloadItem uses
      // the first in sorted order.
      if (text == nullptr) return ok = false;
      item.setUrls.insert(text);
    } else if (std::strcmp(tag, "CHID") == 0) {
      long long id = 0;
      // A CHID that is not a decimal makes the whole list invalid; the id is truncated to 32 bits.
      if (!ReadNumber(text, &id)) return ok = false;
      item.setChannelIDs.insert(static_cast<std::uint32_t>(id));
    } else if (std::strcmp(tag, "V") == 0) {
      // V is lenient: missing text or a non-number gives version 0 without failing.
      item.nFileVersion = text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
    } else if (std::strcmp(tag, "Checksum") == 0) {
      // Without a Checksum element the checksum stays empty and EventListen skips the check.
      if (text == nullptr) return ok = false;
      item.strChecksum = text;
    }
    return true;
  });
  if (!ok) return false;
  // The name becomes a file name under the data folder: a name that could
  // reach elsewhere is dropped, the rest of the list still counts.
  if (!IsSafeFileName(name)) {
    qeb::diag::Out("%s - refused file name \"%s\"\n", "ParseFNode", name);
    *skip = true;
    return true;
  }
  item.strFileName = name;
  item.nTypeID = type;
  // Data folder "/d", type 1, name "p.jpg" gives "/d/picture/p.jpg".
  item.strLocalPath = m_strDataFolder + "/" + FolderName(type) + "/" + item.strFileName;
  m_newItems.push_back(std::move(item));
  return true;
}

// Reports channels that have no file of this type; CHIDs that are not numbers are skipped, and
// this never fails.
bool CChannelFileUpdater::ParseNFNode(std::uint32_t type, CXmlNode* nf) {
  auto list = std::make_unique<UpdateFileList>();
  _tagUpdateFile u;
  u.nFileType = type;
  EachChild(nf, [&](CXmlNode* c) {
    long long id = 0;
    if (std::strcmp(c->GetName(), "CHID") == 0 && ReadNumber(c->GetValue(), &id)) {
      u.listChannelIDs.push_back(static_cast<std::uint32_t>(id));
    }
    return true;
  });
  // Without ids or a listener nothing is sent and the list is freed here.
  if (!u.listChannelIDs.empty() && m_pListener != nullptr) {
    list->push_back(std::move(u));
    m_pListener->EventListen(FILE_EVENT_UPDATE, static_cast<unsigned>(QEB_FILE_NOFILE),
                             static_cast<void*>(list.release()));
  }
  return true;
}

int CChannelFileUpdater::ParseFileListResult(std::uint32_t type) {
  // Items that left the list.
  for (auto it = m_curItems.begin(); it != m_curItems.end();) {
    if (it->nTypeID != type) {
      ++it;
      continue;
    }
    bool listed = false;
    for (const auto& n : m_newItems) {
      if (n == *it) {
        listed = true;
        break;
      }
    }
    if (listed) {
      ++it;
      continue;
    }
    // A running download is cancelled, a completed file is announced as removed before it is
    // deleted, and a failed item is just dropped.
    if (it->nStatus == STATUS_DOWNLOADING) {
      CancelDownloadItem(*it);
    } else if (it->nStatus == STATUS_COMPLETED) {
      SendEventListen(&*it, nullptr, QEB_FILE_REMOVED);
      unlink(it->strLocalPath.c_str());
    }
    it = m_curItems.erase(it);
  }

  // Second pass: new items are added and downloaded, changed ones replaced.
  for (auto& n : m_newItems) {
    _tagChannelFileInfo* cur = FindCurrent(n);
    if (cur == nullptr) {
      m_curItems.push_back(n);
      _tagChannelFileInfo& added = m_curItems.back();
      // A download that cannot be started leaves the item failed, to be retried at the next list
      // answer.
      added.nStatus = AddDownloadItem(added) == 0 ? STATUS_DOWNLOADING : STATUS_FAILURE;
      continue;
    }
    // Same version: only the channel set may change; the record is replaced but its status kept,
    // and a completed file is announced again with the new channels.
    if (cur->nFileVersion == n.nFileVersion) {
      if (cur->setChannelIDs != n.setChannelIDs) {
        std::uint32_t status = cur->nStatus;
        *cur = n;
        cur->nStatus = status;
        if (status == STATUS_COMPLETED) SendEventListen(&n, nullptr, QEB_FILE_READY);
      }
      // Failed items are retried at each list answer of their type.
      if (cur->nStatus == STATUS_FAILURE && AddDownloadItem(*cur) == 0) cur->nStatus = STATUS_DOWNLOADING;
      continue;
    }
    std::uint32_t status = cur->nStatus;
    // A new version cancels the running download; a completed file stays at its path until the new
    // download renames over it.
    if (status == STATUS_DOWNLOADING) CancelDownloadItem(*cur);
    *cur = n;
    cur->nStatus = AddDownloadItem(*cur) == 0 ? STATUS_DOWNLOADING : STATUS_FAILURE;
  }
  m_newItems.clear();
  return 0;
}

int CChannelFileUpdater::AddDownloadItem(_tagChannelFileInfo& item) {
  // -1 without a download manager or without any URL.
  if (m_pDownMgr == nullptr || item.setUrls.empty()) return -1;
  auto task = std::make_unique<CDownTask>();
  auto downloader = std::make_unique<CHttpDownloader>();
  // The task carries this copy with the temporary path; EventListen uses it as the temporary file
  // and the item's own path as the final one.
  auto copy = std::make_unique<_tagChannelFileInfo>(item);
  copy->strLocalPath = TempPath(item);
  TaskID id;
  id.nFileType = item.nTypeID;
  id.pRecord = copy.get();
  id.pfnFree = &FreeChannelRecord;
  task->Initialize(id, 2, 3, nullptr);
  downloader->Initialize(item.setUrls.begin()->c_str(), copy->strLocalPath.c_str(),
                         m_pAppInfo != nullptr ? m_pAppInfo->userAgent : "");
  // On failure the task, downloader and copy are all freed by their unique_ptrs.
  if (m_pDownMgr->AddTask(task.get(), downloader.get()) != 0) return -1;
  task.release();
  downloader.release();
  // Keyed by type and file name; a newer task for the same item replaces the entry, so only the
  // newest passes EventListen's check.
  m_tasks[{item.nTypeID, item.strFileName}] = copy.release();
  return 0;
}

int CChannelFileUpdater::CancelDownloadItem(_tagChannelFileInfo& item) {
  // -1 when no task is recorded for the item or there is no manager.
  auto it = m_tasks.find({item.nTypeID, item.strFileName});
  if (it == m_tasks.end() || m_pDownMgr == nullptr) return -1;
  TaskID id;
  id.nFileType = item.nTypeID;
  id.pRecord = it->second;
  // Erased before cancelling, so a late report from this task fails the latest check in
  // EventListen.
  m_tasks.erase(it);
  return m_pDownMgr->CancelTask(id);
}

int CChannelFileUpdater::EventListen(unsigned, void* data, unsigned status) {
  if (data == nullptr) return 0;
  const TaskID& id = *static_cast<TaskID*>(data);
  // The record copy is owned here from now on and deleted on every return; the event code is
  // ignored.
  std::unique_ptr<_tagChannelFileInfo> copy(static_cast<_tagChannelFileInfo*>(id.pRecord));
  if (!copy) return 0;
  // Only the item's own latest task counts: a cancelled one that still
  // reports (its item may look unchanged) is dropped.
  auto task = m_tasks.find({copy->nTypeID, copy->strFileName});
  const bool latest = task != m_tasks.end() && task->second == copy.get();
  if (latest) m_tasks.erase(task);
  const std::string& temp = copy->strLocalPath;

  _tagChannelFileInfo* item = FindCurrent(*copy);
  // The item must still be current, downloading and of the same version as the copy.
  if (!latest || item == nullptr || item->nStatus != STATUS_DOWNLOADING || item->nFileVersion != copy->nFileVersion) {
    // A download of an item that has gone or changed meanwhile: its
    // temporary file is not wanted (no other download of it runs now, this
    // is the download thread).
    unlink(temp.c_str());
    return 0;
  }
  // Any result other than DOWN_DONE leaves the item failed, to be retried at the next list answer.
  if (status != CDownloader::DOWN_DONE) {
    item->nStatus = STATUS_FAILURE;
    unlink(temp.c_str());
    return 0;
  }
  if (!copy->strChecksum.empty() && !CheckFileConsistency(temp.c_str(), copy->strChecksum.c_str())) {
    unlink(temp.c_str());
    item->nStatus = STATUS_FAILURE;
    return 0;
  }
  // The final path is only replaced by a download that passed the checksum check.
  if (std::rename(temp.c_str(), item->strLocalPath.c_str()) != 0) {
    unlink(temp.c_str());
    item->nStatus = STATUS_FAILURE;
    return 0;
  }
  item->nStatus = STATUS_COMPLETED;
  SendEventListen(item, nullptr, QEB_FILE_READY);
  return 0;
}

// ------------------------------------------------------------------- index

int CChannelFileUpdater::LoadDatabase() {
  // Reset first, and reset again on failure, so a half-read index leaves no items and every type
  // due.
  InitFileTypeInfo();
  m_curItems.clear();
  if (ReadDataFromDatabase() != 0) {
    InitFileTypeInfo();
    m_curItems.clear();
    return -1;
  }
  // All loaded items are announced as ready in one list.
  SendEventListen(nullptr, &m_curItems, QEB_FILE_READY);
  return 0;
}

int CChannelFileUpdater::ReadDataFromDatabase() {
  CXml xml;
  const std::string path = m_strDataFolder + "/" + DOWN_DATABASE_NAME;
  if (!IsFileExist(path) || !xml.Open(path.c_str())) return -1;
  auto root = xml.GetRoot();
  if (!root || std::strcmp(root->GetName(), "DownloadFileDatabase") != 0) return -1;
  const char* docver = root->GetAttribute("docver");
  // Requires exactly three FILES nodes and docver "1.0", as SaveDatabase writes them.
  if (docver == nullptr || std::strcmp(docver, "1.0") != 0 || root->GetChildCount() != 3) return -1;
  int rc = 0;
  EachChild(root.get(), [&](CXmlNode* files) {
    rc = ReadFilesNode(files);
    return rc == 0;
  });
  // The walk stops at the first FILES node that fails, and that failure is returned.
  return rc;
}

int CChannelFileUpdater::ReadFilesNode(CXmlNode* files) {
  const std::uint32_t type = TypeOfName(files->GetAttribute("type"));
  const char* last = files->GetAttribute("lastUpdateTime");
  // The node must be FILES with a known type name and a lastUpdateTime attribute.
  if (std::strcmp(files->GetName(), "FILES") != 0 || type == 0 || last == nullptr) return -1;
  _tagFileTypeInfo& info = m_typeInfo[type];
  info.nTypeID = type;
  info.strTypeName = files->GetAttribute("type");
  // Logos are asked for at the first cycle after every start.
  info.nLastUpdateTime = type == 2 ? 0 : static_cast<std::int32_t>(std::atol(last));
  int rc = 0;
  EachChild(files, [&](CXmlNode* c) {
    const char* tag = c->GetName();
    if (std::strcmp(tag, "RequestInterval") == 0) {
      if (c->GetValue() == nullptr) return (rc = -1) == 0;
      // Not clamped: a non-number gives 0, making the type due at every cycle.
      info.nRequestInterval = static_cast<std::uint32_t>(std::strtoul(c->GetValue(), nullptr, 10));
      return true;
    }
    if (std::strcmp(tag, "F") != 0) return true;
    const char* file = c->GetAttribute("file");
    const char* name = c->GetAttribute("name");
    // An F without file or name makes the whole index invalid.
    if (file == nullptr || name == nullptr) return (rc = -1) == 0;
    _tagChannelFileInfo item;
    InitChannelFileInfo(item);
    item.nTypeID = type;
    item.strFileName = name;
    item.strLocalPath = m_strDataFolder + "/" + file;
    bool completed = false;
    EachChild(c, [&](CXmlNode* e) {
      const char* t = e->GetName();
      const char* v = e->GetValue();
      bool known = std::strcmp(t, "RemoteLocation") == 0 || std::strcmp(t, "CHID") == 0 ||
                   std::strcmp(t, "Version") == 0 || std::strcmp(t, "Status") == 0;
      if (!known) return true;
      // A known element without text fails the whole index; other elements are ignored.
      if (v == nullptr) return (rc = -1) == 0;
      if (std::strcmp(t, "RemoteLocation") == 0) {
        item.setUrls.insert(v);
      } else if (std::strcmp(t, "CHID") == 0) {
        item.setChannelIDs.insert(static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)));
      } else if (std::strcmp(t, "Version") == 0) {
        item.nFileVersion = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      } else {
        // Any other status, such as "Downloading" or "Failure", leaves the item not completed.
        completed = std::strcmp(v, "Completed") == 0;
      }
      return true;
    });
    if (rc != 0) return false;
    // Only a file of this type's own folder is ever kept (and later
    // replaced or deleted): the index may have been edited.
    const bool inPlace = IsSafeFileName(name) && std::string(file) == std::string(FolderName(type)) + "/" + name;
    if (completed && inPlace && IsFileExist(item.strLocalPath)) {
      item.nStatus = STATUS_COMPLETED;
      m_curItems.push_back(std::move(item));
    } else {
      // A dropped item makes its type due at the next cycle, where the list answer finds it
      // missing and downloads it again.
      info.nLastUpdateTime = 0;
    }
    return true;
  });
  return rc;
}

// The whole text is built first and written in one go; an unnamed status returns -1 before the
// file is opened.
int CChannelFileUpdater::SaveDatabase() {
  using qeb::xml::Escape;
  std::string text = "<DownloadFileDatabase docver=\"1.0\">";
  for (std::uint32_t type : kTypes) {
    const _tagFileTypeInfo& info = m_typeInfo[type];
    CStringUtility::AppendFormat(text, "<FILES type=\"%s\" lastUpdateTime=\"%s\">", Escape(info.strTypeName).c_str(),
                                 std::to_string(info.nLastUpdateTime).c_str());
    CStringUtility::AppendFormat(text, "<RequestInterval>%d</RequestInterval>", static_cast<int>(info.nRequestInterval));
    for (const auto& item : m_curItems) {
      if (item.nTypeID != type) continue;
      const char* status = StatusName(item.nStatus);
      if (status == nullptr) return -1;
      // Escaped: a URL with "&" must read back as the same URL.
      CStringUtility::AppendFormat(text, "<F file=\"%s\" name=\"%s\">",
                                   Escape(std::string(FolderName(type)) + "/" + item.strFileName).c_str(),
                                   Escape(item.strFileName).c_str());
      if (!item.setUrls.empty()) {
        // Only the first URL in set order is saved.
        CStringUtility::AppendFormat(text, "<RemoteLocation>%s</RemoteLocation>", Escape(*item.setUrls.begin()).c_str());
      }
      for (std::uint32_t id : item.setChannelIDs) CStringUtility::AppendFormat(text, "<CHID>%u</CHID>", id);
      CStringUtility::AppendFormat(text, "<Version>%u</Version>", item.nFileVersion);
      CStringUtility::AppendFormat(text, "<Status>%s</Status>", status);
      text += "</F>";
    }
    text += "</FILES>";
  }
  text += "</DownloadFileDatabase>";
  const std::string path = m_strDataFolder + "/" + DOWN_DATABASE_NAME;
  // Opened for writing, which truncates the old index; a short write or a failing close gives -1.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  bool closed = std::fclose(f) == 0;
  return written == text.size() && closed ? 0 : -1;
}
