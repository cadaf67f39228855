// The ad and file store: advertisements with their targeting data and
// content, play history, file types and ad templates, kept in one SQLite
// file "QEB" in the per-user data folder (schema version 6).
//
// Each CDBOperator owns one connection to that file. Several live in the
// process at once (player view, ad server, ad-file updater, ad-template
// updater), each opened by its owner with Initialize.
//
// Threads: any thread of the owner may call any operation. One
// process-wide mutex, CDBOperator::m_userLock, is held around every
// operation of every store object (Initialize and the destructor too), so
// a connection is never used by two threads at once and two store objects
// never overlap. Between processes SQLite's file locking applies: a busy
// time-out of 6000 ms and IMMEDIATE transactions.
//
// Results: 0, one of the store's codes below, or the code of the access
// layer's exception: SQLite's own (5 busy and 6 locked are worth a retry)
// or the layer's 1000.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ads/store/ad_records.h"

class QEBDBCtrolDB;
class QEBDBCtrolQuery;

enum DBResult : unsigned {
  DB_OK = 0,
  DB_SQLITE_BUSY = 5,
  DB_SQLITE_LOCKED = 6,
  DB_ERROR = 1000,          // write test at Initialize failed; the layer's own failures
  DB_PARAMETER = 1001,      // a required argument is missing or invalid
  DB_NO_FILE = 1002,        // inside Initialize only: no database file yet
  DB_NO_TABLE = 1003,       // inside Initialize only: a table is missing
  DB_NOT_INIT = 1004,       // the store is not initialised
  DB_NOT_AD_FILE = 1005,    // SaveAdFileInfo: the record is not of file type 3
  DB_NO_ROW = 1006,         // the requested row does not exist
  DB_SAVE_CONTENT = 1007,   // storing a content segment failed
  DB_NO_RESULT = 1008,      // a query that must give a row gave none
  DB_PLAY_EXISTS = 1009,    // that play second is already recorded
};

// Kind of database: 0 is "QEB" in the given folder (every caller); 1 takes
// a full path whose last backslash separates folder and file name.
enum EDataBase : int {
  eDBQEB = 0,
  eDBFullPath = 1,
  eDBTotal = 2,
};

// Requested gender: an ad matches gender g when its stored gender is
// divisible by g (1 matches every ad, 0 none).
using EGENDER = unsigned;

// Modes of SaveAdFileInfo.
enum ESaveMode : unsigned {
  SAVE_AD_METADATA = 1,      // AdFile_Info, groups, languages
  SAVE_AD_WITH_CONTENT = 2,  // metadata, file row, URLs, then the content file
  SAVE_AD_WITHOUT_CONTENT = 3,
};

// Extension conditions of GetAdList.
enum EExtensionMode : int {
  EXTENSION_BEGINS_WITH = 0,
  EXTENSION_NOT_BEGINS_WITH = 1,
  // any other value: no extension condition
};

// Content segment size, bytes.
inline constexpr unsigned AD_CONTENT_SEGMENT_SIZE = 65536;
// Current schema version.
inline constexpr unsigned QEB_SCHEMA_VERSION = 6;

class CDBOperator {
 public:
  explicit CDBOperator(EDataBase eDB = eDBQEB);
  virtual ~CDBOperator();
  CDBOperator(const CDBOperator&) = delete;
  CDBOperator& operator=(const CDBOperator&) = delete;

  // Opens the database in `folder`, upgrading a version-5 file and
  // re-creating a missing, damaged or foreign one. `name` must be
  // non-null; `flag` has no effect. A database that is only busy or
  // locked by another connection is kept and 5 or 6 is answered (1000
  // when only the final write test found it locked). After a failure the
  // owner may call it again, also while other threads use the store: they
  // answer 1004 until it succeeds.
  unsigned Initialize(const char* folder, const char* name, bool flag);
  // True once Initialize has succeeded.
  bool IsInitialized() const { return m_bInit.load(); }

  // --- Ad files and their storage ---

  // Stores an advertisement (ESaveMode); `path` is the content file of
  // mode 2. Content is stored only when the record's nStatus is 4.
  unsigned SaveAdFileInfo(_tagAdFileInfo* info, unsigned mode, const char* path);
  // One content segment; the caller frees `data` with delete[]. 1006 past
  // the last segment (data null).
  unsigned GetFileContent(unsigned fileId, unsigned segmentId, char*& data, unsigned& size);
  // Deletes the listed advertisements completely, all or none.
  unsigned RemoveAdFileInfo(std::set<unsigned> ids);
  unsigned SaveFileTypeInfo(_tagFileTypeInfo* info);
  // Fills `out` with new records keyed by type (the caller deletes them).
  unsigned GetAllFileTypes(std::map<unsigned, _tagFileTypeInfo*>& out);
  unsigned GetFileIDRemoteUrl(unsigned fileId, std::string& url);
  // A default advertisement for the start (true) or the interstitial
  // position; `exact` 0 also accepts the ads for both positions.
  unsigned GetDefaultFileID(unsigned& fileId, bool start, int exact);

  // --- Ad queries, play counts, templates ---

  // The ads that may play now; `out` is emptied (not deleted) and gets
  // new records the caller deletes.
  unsigned GetAdList(EGENDER gender, std::string language, std::set<unsigned> groups,
                     std::string extension, int extensionMode, unsigned usage, unsigned appType,
                     std::set<_tagAdFileInfo*>& out);
  // Every ad (status 0) or the ads whose file row has that status.
  unsigned GetAdFileList(unsigned status, std::map<unsigned, _tagAdFileInfo*>& out);
  unsigned GetAdFileInfo(unsigned fileId, _tagAdFileInfo& info);
  unsigned IncreaseAdCount(unsigned fileId);
  unsigned AddAdFilePlaycountInfo(unsigned fileId, unsigned long long playedTime);
  unsigned DeleteAdFilePlaycountInfo(unsigned fileId, unsigned count);
  unsigned GetAdFilePlaycountInfoTotal(unsigned fileId, unsigned& count);
  // Plays strictly later than `since`.
  unsigned GetAdFilePlaycountInfoItem(unsigned fileId, unsigned long long since, unsigned& count);
  // With content: template `id` (zero or one element); without: every
  // template's id and version.
  unsigned GetAdTemplate(std::vector<_tagADTemplateInfo>& out, bool withContent, int id);
  // Stores (save) or deletes the template info.nID.
  unsigned UpdateAdTemplate(_tagADTemplateInfo& info, bool save);

  static bool IsFileExist(const std::string& path);

  // Serialises every operation of every store object in the process.
  static std::mutex m_userLock;

 protected:
  unsigned Protected_DBVersion(unsigned& version);
  unsigned Protected_CheckTables();
  unsigned Protected_CreatDb(const char* folder, const char* fileName, void* name);
  unsigned Protected_DoUpdateDB();
  unsigned Protected_UnInitialize();
  unsigned Protected_RemoveAdFileInfoSub(unsigned fileId, unsigned scope);
  int Protected_AddOneRecordToFileContent(int& fileId, FILE* file, unsigned short& segmentId,
                                          unsigned& fileSize);
  void Protected_Query2AdInfo(_tagAdFileInfo* info, QEBDBCtrolQuery* query);

 private:
  // Groups, languages and URLs of one ad, read inside the caller's frame.
  void readAdSets(_tagAdFileInfo& info);
  unsigned storeContent(unsigned fileId, FILE* file, unsigned size);

  // Set last by a successful Initialize, under the store lock; read
  // without it by every operation. An operation that sees it set sees the
  // finished connection.
  std::atomic<bool> m_bInit{false};
  std::unique_ptr<QEBDBCtrolDB> m_pqebdb;
  EDataBase m_eDB;
};
