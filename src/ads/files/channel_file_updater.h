// Keeps the channel files current on disk: pictures (type 1, folder
// "picture"), logos (type 2, "logo") and other channel files (type 4,
// "other") under the data folder. Per type it asks the "Down Service"
// servers for the file list, downloads new and changed files into
// temporary files, checks their SHA-512 digests, moves them into place,
// deletes files that left the list, and keeps an index of what it has
// ("DownDatabase.Xml") from one run to the next. It reports ready, changed
// and removed files, and channels without a file, to its listener.
//
// Threads: Update on the updating thread, EventListen on the download
// thread, both under the file manager's mutex, so the item lists need no
// lock of their own. Events to the listener go out from both threads.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ads/store/ad_records.h"
#include "ads/files/file_updater.h"

class CXmlNode;

// One channel file.
struct _tagChannelFileInfo : _tagFileInfo, _tagDownloadInfo {
  std::set<std::uint32_t> setChannelIDs;
  std::uint32_t nReserved = 0;
  std::string strLocalPath;  // data folder / type folder / file name

  bool operator==(const _tagChannelFileInfo& o) const {
    return strFileName == o.strFileName && nTypeID == o.nTypeID;
  }
};

// One entry of an event list handed to the listener.
struct _tagUpdateFile {
  std::uint32_t nFileType = 0;
  std::string strFilePath;
  std::list<std::uint32_t> listChannelIDs;
  std::uint32_t nReserved = 0;
};
using UpdateFileList = std::list<_tagUpdateFile>;

// Event 1 with the operation as the number and a heap UpdateFileList (the
// listener's from then on) as the pointer.
enum QEBFileOperation { QEB_FILE_READY = 0, QEB_FILE_REMOVED = 1, QEB_FILE_NOFILE = 2 };
constexpr unsigned FILE_EVENT_UPDATE = 1;

#define TYPE_NAME_PICTURE "CHANNEL_PICTURE"
#define TYPE_NAME_LOGO "CHANNEL_LOGO"
#define TYPE_NAME_OTHER "OTHER"
#define DOWN_DATABASE_NAME "DownDatabase.Xml"

class CChannelFileUpdater : public CFileUpdater {
 public:
  // Item states.
  enum { STATUS_COMPLETED = 0, STATUS_DOWNLOADING = 1, STATUS_FAILURE = 2, STATUS_PARSED = 3 };
  static constexpr std::uint32_t kMaxRequestInterval = 172800;

  CChannelFileUpdater();
  ~CChannelFileUpdater() override;

  int Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers, CDownManager* downMgr,
                 const char* dataFolder, CAppInfo* appInfo) override;
  int UnInitialize() override;
  int Update() override;
  using CFileUpdater::EventListen;
  int EventListen(unsigned event, void* data, unsigned status) override;

  int CancelDownloadItem(_tagChannelFileInfo& item);
  void SendEventListen(_tagChannelFileInfo* item, std::vector<_tagChannelFileInfo>* items, QEBFileOperation op);
  static bool IsFileExist(const std::string& path);
  static void InitChannelFileInfo(_tagChannelFileInfo& info);
  void InitFileTypeInfo();

  int UpdateChannelFile(std::uint32_t type);
  int ParseFileList(std::uint32_t type, const std::string& answer);
  int ParseFileListResult(std::uint32_t type);
  int AddDownloadItem(_tagChannelFileInfo& item);
  int LoadDatabase();
  int ReadDataFromDatabase();
  int SaveDatabase();

  // For tests and the tool.
  const std::vector<_tagChannelFileInfo>& CurrentItems() const { return m_curItems; }
  const _tagFileTypeInfo& TypeInfo(std::uint32_t type) const { return m_typeInfo[type < 5 ? type : 0]; }
  static const char* FolderName(std::uint32_t type);

 private:
  bool ParseFNode(std::uint32_t type, CXmlNode* f, bool* skip);
  bool ParseNFNode(std::uint32_t type, CXmlNode* nf);
  int ReadFilesNode(CXmlNode* files);
  std::string TempPath(const _tagChannelFileInfo& item) const;
  _tagChannelFileInfo* FindCurrent(const _tagChannelFileInfo& item);

  _tagFileTypeInfo m_typeInfo[5];
  std::vector<_tagChannelFileInfo> m_curItems;
  std::vector<_tagChannelFileInfo> m_newItems;
  std::int32_t m_bLoaded = 0;
  // The record copy of each item's queued or running download, so that it
  // can be cancelled by its TaskID.
  std::map<std::pair<std::uint32_t, std::string>, void*> m_tasks;
};
