// Writing advertisements with their targeting data and content, reading
// content segments back, removing ads, the file-type table and the
// default ads. Every value from a record, a request or a downloaded list
// is bound as a parameter; SQL texts hold only our own constants.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ads/store/db_operator.h"
#include "ads/store/store_internal.h"

using qeb::store::BindU32;
using qeb::store::Frame;
using qeb::store::RunOperation;
using qeb::store::U32Field;

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Segment numbers are 16-bit, so a content file holds at most 65536
// segments: sizes up to 2^32 - 1 bytes.
constexpr std::uint64_t kMaxContentSize = 0xFFFFFFFFull;

}  // namespace

// Stores an ad's row and targeting rows, and depending on mode also its File_Info row, URLs and
// content. The rows are written in one transaction. The content is stored afterwards, segment by
// segment, and only then is the status set to complete. Any type other than advertisement is
// refused with DB_NOT_AD_FILE.
unsigned CDBOperator::SaveAdFileInfo(_tagAdFileInfo* info, unsigned mode, const char* path) {
  if (!m_bInit) return DB_NOT_INIT;
  if (info == nullptr) return DB_PARAMETER;
  if (info->nTypeID != FILE_TYPE_ADVERTISEMENT) return DB_NOT_AD_FILE;

  FilePtr file;
  std::uint64_t measured = 0;
  // The size is measured by seeking to the end and back, so the stored fileSize matches what
  // storeContent reads and the file is left at its start.
  if (mode == SAVE_AD_WITH_CONTENT) {
    if (path == nullptr || !IsFileExist(path)) return DB_PARAMETER;
    file.reset(std::fopen(path, "rb"));
    if (!file) return DB_PARAMETER;
    if (fseeko(file.get(), 0, SEEK_END) != 0) return DB_PARAMETER;
    off_t end = ftello(file.get());
    if (end < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) return DB_PARAMETER;
    measured = static_cast<std::uint64_t>(end);
    // Larger content cannot be numbered in segments; refuse it before
    // anything is written rather than store a truncated ad.
    if (measured > kMaxContentSize) return DB_PARAMETER;
  }
  // The measured size wins. When it is zero (an empty file, or a save without content) the
  // record's nFileSize is used. The cast cannot cut measured, which is limited to 2^32 - 1 above.
  const auto size = static_cast<std::uint32_t>(measured != 0 ? measured : info->nFileSize);

  unsigned rc = RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    bool fileRowExists = false;
    {
      QEBDBCtrolStatement st = db.compileStatement("select file_id from file_info where file_id = ?;");
      BindU32(st, 1, info->nFileID);
      fileRowExists = !st.execQuery().eof();
    }
    // A mode outside the known range writes nothing and still returns DB_OK, and the content and
    // status steps below skip it too.
    if (mode < SAVE_AD_METADATA || mode > SAVE_AD_WITHOUT_CONTENT) return DB_OK;

    if (mode == SAVE_AD_METADATA) {
      // A metadata update keeps the running play total unless the play
      // rules changed.
      std::string storedRules;
      std::uint32_t storedCount = 0;
      if (fileRowExists) {
        QEBDBCtrolStatement st = db.compileStatement("select * from AdFile_Info where file_id = ?;");
        BindU32(st, 1, info->nFileID);
        QEBDBCtrolQuery q = st.execQuery();
        if (!q.eof()) {
          storedRules = q.getStringField("TimesRules", "");
          storedCount = U32Field(q, "PlayedCount");
        }
      }
      // Example: stored rules "a" with count 7 and incoming rules "a" give count 7, while incoming
      // rules "b" keep the caller's count. With no stored row the comparison is against "" and 0,
      // so an ad with empty rules starts at 0. The caller's record is changed in place.
      if (storedRules == info->strTimesRules) info->nPlayedCount = storedCount;
    }

    {
      // Every column is written from the record, so a field left at its default overwrites the
      // stored value.
      QEBDBCtrolStatement st = db.compileStatement(
          "REPLACE INTO adfile_info (file_id, starttime, endtime, duration, channels, PlayedCount, "
          "adVersion, usageType, AppType, TimesRules, ClickURL, cpm, adTemplateID, preDuration, "
          "affiliateID, cmd, age, gender, stopOnClick) "
          "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
      BindU32(st, 1, info->nFileID);
      st.bind(2, static_cast<unsigned long long>(info->nStartTime));
      st.bind(3, static_cast<unsigned long long>(info->nEndTime));
      BindU32(st, 4, info->nDuration);
      st.bind(5, info->strChannels);
      BindU32(st, 6, info->nPlayedCount);
      BindU32(st, 7, info->nAdVersion);
      BindU32(st, 8, info->nUsageType);
      BindU32(st, 9, info->nAppType);
      st.bind(10, info->strTimesRules);
      st.bind(11, info->strClickURL);
      BindU32(st, 12, info->nCPM);
      BindU32(st, 13, info->nAdTemplateID);
      BindU32(st, 14, info->nPreDuration);
      st.bind(15, info->strAffiliateID);
      BindU32(st, 16, info->nCmd);
      st.bind(17, info->strAge);
      BindU32(st, 18, info->nGender);
      BindU32(st, 19, info->nStopOnClick);
      st.execDML();
    }

    // A metadata-only save leaves File_Info and file_url as they are.
    if (mode != SAVE_AD_METADATA) {
      QEBDBCtrolStatement st = db.compileStatement(
          "REPLACE INTO File_Info (file_id, Type_ID, FileName, fileSize, MaxSegSize, externsion, "
          "checksum, status, downloadtime, fileVersion) values (?,?,?,?,?,?,?,?,?,?);");
      BindU32(st, 1, info->nFileID);
      BindU32(st, 2, info->nTypeID);
      st.bind(3, info->strFileName);
      BindU32(st, 4, size);
      BindU32(st, 5, AD_CONTENT_SEGMENT_SIZE);
      st.bind(6, info->strExtension);
      st.bind(7, info->strChecksum);
      // While content is stored the row holds status 3. If storing fails it stays at 3, and
      // queries that require status 4, such as GetDefaultFileID's, skip the ad.
      BindU32(st, 8, mode == SAVE_AD_WITH_CONTENT ? AD_FILE_STATUS_STORING : info->nStatus);
      st.bind(9, static_cast<unsigned long long>(info->nDownloadTime));
      BindU32(st, 10, info->nFileVersion);
      st.execDML();
    }

    {
      // Each targeting set is replaced whole: the old rows go first, so a language dropped from
      // the record disappears from the store.
      QEBDBCtrolStatement del = db.compileStatement(" delete from ad_Language where file_id = ?;");
      BindU32(del, 1, info->nFileID);
      del.execDML();
      QEBDBCtrolStatement add = db.compileStatement(" replace into ad_Language   values (?,?);");
      // Copied so the wildcard goes to the store while the caller's set stays as it was.
      std::set<std::string> languages = info->setLanguages;
      if (languages.empty()) languages.insert("*");  // every language
      for (const std::string& lang : languages) {
        BindU32(add, 1, info->nFileID);
        add.bind(2, lang);
        add.execDML();
      }
    }
    {
      QEBDBCtrolStatement del = db.compileStatement(" delete from ad_Group where file_id = ?;");
      BindU32(del, 1, info->nFileID);
      del.execDML();
      QEBDBCtrolStatement add = db.compileStatement(" replace into ad_Group   values (?,?);");
      // Group ids are kept as signed 32-bit numbers: the "every group"
      // entry 0xFFFFFFFF is the stored -1 that the ad query matches.
      std::set<std::uint32_t> groups = info->setGroups;
      if (groups.empty()) groups.insert(0xFFFFFFFFu);
      for (std::uint32_t g : groups) {
        BindU32(add, 1, info->nFileID);
        // Example: 0xFFFFFFFF is stored as -1 and 5 as 5. Any id from 2^31 upward is stored
        // negative.
        add.bind(2, static_cast<int>(static_cast<std::int32_t>(g)));
        add.execDML();
      }
    }

    if (mode != SAVE_AD_METADATA) {
      // An empty setUrls leaves the ad with no URL, and GetFileIDRemoteUrl then returns DB_NO_ROW.
      QEBDBCtrolStatement del = db.compileStatement(" delete from file_url where file_id = ?;");
      BindU32(del, 1, info->nFileID);
      del.execDML();
      QEBDBCtrolStatement add = db.compileStatement(" replace into file_url   values (?,?,?);");
      for (const std::string& url : info->setUrls) {
        BindU32(add, 1, info->nFileID);
        add.bind(2, url);
        add.bind(3, 0);
        add.execDML();
      }
    }
    return DB_OK;
  });
  if (rc != DB_OK) return rc;

  // An empty file is content too: the old version's segments go, and none
  // is stored in their place.
  if (mode == SAVE_AD_WITH_CONTENT && file && info->nStatus == AD_FILE_STATUS_COMPLETE) {
    // This runs outside the transaction above, so the rows written there are not undone when
    // storing content fails.
    rc = storeContent(info->nFileID, file.get(), size);
    if (rc != DB_OK) return rc;
  }
  // Taken for every with-content save that got this far, whatever the record's nStatus.
  if (mode == SAVE_AD_WITH_CONTENT) {
    // Under the lock like every other statement on this connection.
    rc = RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
      QEBDBCtrolStatement st = db.compileStatement("update file_info set status=? where file_id=?;");
      BindU32(st, 1, AD_FILE_STATUS_COMPLETE);
      BindU32(st, 2, info->nFileID);
      st.execDML();
      return DB_OK;
    });
  }
  return rc;
}

// Replaces an ad's stored content, one statement at a time so that other
// store users can run between two segments.
unsigned CDBOperator::storeContent(unsigned fileId, FILE* file, unsigned size) {
  // The old segment ids are read in one operation and each is deleted in its own, so no single
  // operation holds the lock for the whole replacement.
  std::vector<long long> old;
  unsigned rc = RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st =
        db.compileStatement("select segment_id from file_content where file_id=?;");
    BindU32(st, 1, fileId);
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) old.push_back(q.getInt64Field(0));
    return DB_OK;
  });
  if (rc != DB_OK) return rc;
  for (long long segment : old) {
    rc = RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
      QEBDBCtrolStatement st =
          db.compileStatement("delete from file_content where file_id=? and segment_id=?;");
      BindU32(st, 1, fileId);
      st.bind(2, segment);
      st.execDML();
      return DB_OK;
    });
    if (rc != DB_OK) return rc;
  }
  // A 32-bit counter: the last segment number may be 65535, where a
  // 16-bit counter would wrap and never end.
  const std::uint32_t last = size / AD_CONTENT_SEGMENT_SIZE;
  for (std::uint32_t n = 0; n <= last; ++n) {
    int id = static_cast<int>(fileId);
    auto segment = static_cast<unsigned short>(n);
    unsigned fileSize = size;
    int added = 0;
    rc = RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB&) -> unsigned {
      // The lambda always returns DB_OK. A failure comes back in added, as a database error code
      // or DB_SAVE_CONTENT.
      added = Protected_AddOneRecordToFileContent(id, file, segment, fileSize);
      return DB_OK;
    });
    // The first failure stops the loop. Segments already inserted stay, and the row keeps status
    // 3.
    if (rc != DB_OK || added != 0) return DB_SAVE_CONTENT;
  }
  return DB_OK;
}

// Inserts the bytes from segmentId * S onward, up to S of them. Returns 0 after storing a segment
// and also when nothing is left at that offset; nonzero means the segment was not stored. Database
// errors are caught and returned as their code, not thrown.
int CDBOperator::Protected_AddOneRecordToFileContent(int& fileId, FILE* file,
                                                     unsigned short& segmentId,
                                                     unsigned& fileSize) {
  const std::uint64_t offset = static_cast<std::uint64_t>(segmentId) * AD_CONTENT_SEGMENT_SIZE;
  // A size that is an exact multiple of the segment length ends here, with no empty trailing
  // segment.
  if (offset == fileSize) return 0;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    // A failed seek at or past the end means nothing more to store; before the end it is an error.
    return offset < fileSize ? static_cast<int>(DB_SAVE_CONTENT) : 0;
  }
  std::vector<unsigned char> buffer(AD_CONTENT_SEGMENT_SIZE + 1, 0);
  std::size_t got = std::fread(buffer.data(), 1, AD_CONTENT_SEGMENT_SIZE, file);
  // A file shorter than fileSize ends the content here without an error.
  if (got == 0) return 0;
  try {
    QEBDBCtrolStatement st = m_pqebdb->compileStatement("insert into file_content values (?,?,?,?);");
    BindU32(st, 1, static_cast<std::uint32_t>(fileId));
    st.bind(2, static_cast<int>(segmentId));
    // The blob and its length go in separate columns, and GetFileContent reads the length column.
    st.bind(3, buffer.data(), static_cast<int>(got));
    st.bind(4, static_cast<int>(got));
    st.execDML();
    return 0;
  } catch (const QEBDBCtrolException& e) {
    return e.errorCode();
  }
}

// Returns one segment in a new[] buffer that the caller owns and frees with delete[]. data is null
// on every failure. The buffer holds size bytes plus a zero byte, so text content reads as a C
// string.
unsigned CDBOperator::GetFileContent(unsigned fileId, unsigned segmentId, char*& data,
                                     unsigned& size) {
  data = nullptr;
  if (!m_bInit) return DB_NOT_INIT;
  std::unique_ptr<char[]> buffer;
  unsigned got = 0;
  unsigned rc = RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(
        "select  segment, SIZE from file_content where file_id = ? and segment_id = ?;");
    BindU32(st, 1, fileId);
    // The whole number is bound: asking past segment 65535 must not
    // wrap round to segment 0 and send the ad again.
    BindU32(st, 2, segmentId);
    QEBDBCtrolQuery q = st.execQuery();
    if (q.eof()) return DB_NO_ROW;
    long long stored = q.getInt64Field("SIZE", 0);
    // Our writer never stores more than one segment's bytes; anything
    // else is a damaged row, not a reason to allocate gigabytes.
    if (stored < 0 || stored > static_cast<long long>(AD_CONTENT_SEGMENT_SIZE)) {
      throw QEBDBCtrolException(11, "segment size out of range");
    }
    got = static_cast<unsigned>(stored);
    int length = 0;
    const unsigned char* bytes = q.getBlobField("segment", length);
    buffer = std::make_unique<char[]>(got + 1);  // zero-filled
    // A blob shorter than its SIZE leaves the rest of the buffer zero, and a longer one is cut to
    // SIZE.
    std::size_t copy = length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), got);
    if (copy > 0 && bytes != nullptr) std::memcpy(buffer.get(), bytes, copy);
    return DB_OK;
  });
  if (rc != DB_OK) return rc;
  size = got;
  data = buffer.release();
  return DB_OK;
}

// Removes each ad fully (scope 0) in one transaction. The first id that fails stops the loop, and
// its code is raised as an exception inside the frame. An empty set returns DB_OK without touching
// the store.
unsigned CDBOperator::RemoveAdFileInfo(std::set<unsigned> ids) {
  if (!m_bInit) return DB_NOT_INIT;
  if (ids.empty()) return DB_OK;
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB&) -> unsigned {
    for (unsigned id : ids) {
      unsigned r = Protected_RemoveAdFileInfoSub(id, 0);
      if (r != DB_OK) throw QEBDBCtrolException(static_cast<int>(r), "can not delete old ads file");
    }
    return DB_OK;
  });
}

// Deletes an ad's rows from the tables that scope selects. Scope 0 clears all seven, scope 1 only
// the ad, language and group rows, and scope 2 all but the content segments. Any other scope
// deletes nothing and returns DB_OK. Earlier deletes are not undone here when a later one fails;
// that failure's code is returned.
unsigned CDBOperator::Protected_RemoveAdFileInfoSub(unsigned fileId, unsigned scope) {
  struct Step {
    const char* table;
    bool scope0, scope1, scope2;
  } const steps[] = {
      {szTableNameAdFileInfo, true, true, true},
      {szTableNameAdLanguage, true, true, true},
      {szTableNameAdGroup, true, true, true},
      {szTableNameAdFilePlayTimeInfo, true, false, true},
      {szTableNameFileContent, true, false, false},
      {szTableNameFileInfo, true, false, true},
      {szTableNameFileUrl, true, false, true},
  };
  try {
    for (const Step& s : steps) {
      bool run = scope == 0 ? s.scope0 : scope == 1 ? s.scope1 : scope == 2 ? s.scope2 : false;
      if (!run) continue;
      // The table name is one of our constants; the id is bound.
      std::string sql = std::string("delete   from  ") + s.table + "  where  file_id = ? ; ";
      QEBDBCtrolStatement st = m_pqebdb->compileStatement(sql.c_str());
      BindU32(st, 1, fileId);
      st.execDML();
    }
    return DB_OK;
  } catch (const QEBDBCtrolException& e) {
    return static_cast<unsigned>(e.errorCode());
  }
}

// Replaces the row for nTypeID by a delete followed by an insert. The insert is positional, so the
// table's columns must be Type_ID, TypeName, RequestInterval, Version, LastUpdateTime in that
// order.
unsigned CDBOperator::SaveFileTypeInfo(_tagFileTypeInfo* info) {
  if (!m_bInit) return DB_NOT_INIT;
  if (info == nullptr) {
    // The lock is taken and released as for every other call.
    std::lock_guard<std::mutex> lock(m_userLock);
    return DB_PARAMETER;
  }
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    bool exists = false;
    {
      QEBDBCtrolStatement st = db.compileStatement("select Type_ID from File_Type where Type_ID = ?;");
      BindU32(st, 1, info->nTypeID);
      exists = !st.execQuery().eof();
    }
    if (exists) {
      QEBDBCtrolStatement st = db.compileStatement("delete from  File_Type where Type_ID = ?;");
      BindU32(st, 1, info->nTypeID);
      st.execDML();
    }
    QEBDBCtrolStatement st = db.compileStatement(" insert into File_Type   values (?,?,?,?,?);");
    BindU32(st, 1, info->nTypeID);
    st.bind(2, info->strTypeName);
    BindU32(st, 3, info->nRequestInterval);
    st.bind(4, static_cast<unsigned long long>(info->nVersion));
    st.bind(5, static_cast<long long>(info->nLastUpdateTime));  // keeps its sign
    st.execDML();
    return DB_OK;
  });
}

// Fills out with one new record per row, and the receiver deletes them. clear() drops only the
// pointers, so records already in the map must be freed by the caller beforehand.
unsigned CDBOperator::GetAllFileTypes(std::map<unsigned, _tagFileTypeInfo*>& out) {
  if (!m_bInit) return DB_NOT_INIT;
  out.clear();
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    for (QEBDBCtrolQuery q = db.execQuery("select * from File_Type;"); !q.eof(); q.nextRow()) {
      auto rec = std::make_unique<_tagFileTypeInfo>();
      rec->nTypeID = U32Field(q, "Type_ID");
      rec->nVersion = static_cast<std::uint64_t>(q.getInt64Field("Version", 0));
      rec->nRequestInterval = U32Field(q, "RequestInterval");
      rec->nLastUpdateTime = static_cast<std::int32_t>(q.getInt64Field("LastUpdateTime", 0));
      const char* name = q.getStringField("TypeName", "");
      if (name[0] != '\0') rec->strTypeName = name;
      // With duplicate Type_ID rows the later row replaces the earlier record, which is deleted. A
      // fresh slot is nullptr, so the delete then does nothing.
      _tagFileTypeInfo*& slot = out[rec->nTypeID];
      delete slot;  // only one row per type; never leak a record twice
      slot = rec.release();
    }
    return DB_OK;
  });
}

// Returns the Url of the first matching row. With several URLs the query sets no order, so which
// one comes back is not fixed.
unsigned CDBOperator::GetFileIDRemoteUrl(unsigned fileId, std::string& url) {
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st =
        db.compileStatement("select file_url.Url from file_url where file_url.file_id = ?;");
    BindU32(st, 1, fileId);
    QEBDBCtrolQuery q = st.execQuery();
    if (q.eof()) return DB_NO_ROW;
    url = q.getStringField(0, "");
    return DB_OK;
  });
}

// Finds a complete default ad for the start position (start true) or the interstitial one. With
// exact nonzero only that usage type matches. With exact zero, ads for both positions match too
// and the lowest file_id wins. For example, start true with exact 0 matches usage 65537 or 65539.
unsigned CDBOperator::GetDefaultFileID(unsigned& fileId, bool start, int exact) {
  if (!m_bInit) return DB_NOT_INIT;
  const std::uint32_t usage = start ? AD_USAGE_DEFAULT_START : AD_USAGE_DEFAULT_INTER;
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    // An ad without a template (id 0) needs no AdTemplate row; one with a
    // template is offered only while that template is stored.
    static const char* const kBase =
        "select adfile_info.file_id from adfile_info, file_info where "
        "(adfile_info.adTemplateID = 0 or exists (select 1 from AdTemplate "
        "where AdTemplate.id = adfile_info.adTemplateID)) and adfile_info.file_id = "
        "file_info.file_id and file_info.status = ? and ";
    std::string sql = kBase;
    sql += exact != 0 ? "usagetype = ?;"
                      : "(usagetype = ? or usagetype = ?) order by adfile_info.file_id;";
    QEBDBCtrolStatement st = db.compileStatement(sql.c_str());
    BindU32(st, 1, AD_FILE_STATUS_COMPLETE);
    BindU32(st, 2, usage);
    if (exact == 0) BindU32(st, 3, AD_USAGE_DEFAULT_BOTH);
    QEBDBCtrolQuery q = st.execQuery();
    if (q.eof()) return DB_NO_ROW;
    fileId = static_cast<unsigned>(q.getInt64Field(0, 0));
    return DB_OK;
  });
}
