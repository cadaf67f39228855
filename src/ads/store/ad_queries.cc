// The store's read side for advertisements (the targeting query, the full
// list, one ad), the play history and the ad templates. Language,
// extension, groups and every number are bound as parameters: nothing
// from an ad request or a downloaded list can change what a statement
// does.
#include <cstdint>
#include <memory>
#include <string>

#include "ads/store/db_operator.h"
#include "ads/store/store_internal.h"

using qeb::store::BindU32;
using qeb::store::Frame;
using qeb::store::RunOperation;
using qeb::store::U32Field;

namespace {

// LIKE treats % and _ as wildcards; a requested extension is a literal
// prefix, so both (and the escape character) are escaped.
std::string LikePrefix(const std::string& text) {
  // For "mp_4" the result is "mp\_4%", which the escape '\\' clause in GetAdList reads as the
  // literal prefix "mp_4".
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

// Joins the two tables for one file id, its single parameter; GetAdList and GetAdFileInfo read its
// row through Protected_Query2AdInfo.
constexpr const char* kOneAd =
    "select * from file_info, adfile_info  where adfile_info.file_id = file_info.file_id  and  "
    "adfile_info.file_id = ?;";

}  // namespace

// Copies one joined row into info by column name and marks it an advertisement. nFileID and the
// group, language and URL sets are left to the caller, which sets the id and then calls
// readAdSets.
void CDBOperator::Protected_Query2AdInfo(_tagAdFileInfo* info, QEBDBCtrolQuery* query) {
  const QEBDBCtrolQuery& q = *query;
  info->nTypeID = FILE_TYPE_ADVERTISEMENT;
  info->nFileSize = U32Field(q, "fileSize");
  info->nStatus = U32Field(q, "status");
  info->nDownloadTime = static_cast<std::uint64_t>(q.getInt64Field("downloadtime", 0));
  info->nFileVersion = U32Field(q, "fileVersion");
  info->nStartTime = static_cast<std::uint64_t>(q.getInt64Field("starttime", 0));
  info->nEndTime = static_cast<std::uint64_t>(q.getInt64Field("endtime", 0));
  info->nDuration = U32Field(q, "duration");
  info->nPlayedCount = U32Field(q, "PlayedCount");
  info->nAdVersion = U32Field(q, "adVersion");
  info->nUsageType = U32Field(q, "usageType");
  info->nAppType = U32Field(q, "AppType");
  info->nCPM = U32Field(q, "cpm");
  info->nAdTemplateID = U32Field(q, "adTemplateID");
  info->nPreDuration = U32Field(q, "preDuration");
  info->nCmd = U32Field(q, "cmd");
  info->strAge = q.getStringField("age", "");
  info->nGender = U32Field(q, "gender");
  info->nStopOnClick = U32Field(q, "stopOnClick");
  info->strFileName = q.getStringField("FileName", "");
  info->strExtension = q.getStringField("externsion", "");
  info->strChecksum = q.getStringField("checksum", "");
  info->strChannels = q.getStringField("channels", "");
  info->strTimesRules = q.getStringField("TimesRules", "");
  info->strClickURL = q.getStringField("ClickURL", "");
  info->strAffiliateID = q.getStringField("affiliateID", "");
}

// Adds to info's sets without clearing them, so a reused record keeps its earlier entries. Empty
// language and URL rows are skipped, but group rows are not. Each statement sits in its own block,
// so it is destroyed before the next one is compiled.
void CDBOperator::readAdSets(_tagAdFileInfo& info) {
  {
    QEBDBCtrolStatement st = m_pqebdb->compileStatement("select GroupID from ad_Group where file_id = ?;");
    BindU32(st, 1, info.nFileID);
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
      // Stored as signed 32-bit: -1 comes back as 0xFFFFFFFF.
      info.setGroups.insert(static_cast<std::uint32_t>(q.getInt64Field(0, 0)));
    }
  }
  {
    QEBDBCtrolStatement st =
        m_pqebdb->compileStatement("select langauge from ad_Language where file_id = ?;");
    BindU32(st, 1, info.nFileID);
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
      std::string lang = q.getStringField(0, "");
      if (!lang.empty()) info.setLanguages.insert(lang);
    }
  }
  {
    QEBDBCtrolStatement st = m_pqebdb->compileStatement("select Url from file_url where file_id = ?;");
    BindU32(st, 1, info.nFileID);
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
      std::string url = q.getStringField(0, "");
      if (!url.empty()) info.setUrls.insert(url);
    }
  }
}

// Collects the matching ids first, then loads each ad with kOneAd and readAdSets, all in one
// transaction. The entries in out are heap records the caller deletes; out is cleared without
// deleting them, so earlier pointers must already be freed.
unsigned CDBOperator::GetAdList(EGENDER gender, std::string language, std::set<unsigned> groups,
                                std::string extension, int extensionMode, unsigned usage,
                                unsigned appType, std::set<_tagAdFileInfo*>& out) {
  out.clear();
  if (!m_bInit) return DB_NOT_INIT;

  // DISTINCT because the joins with ad_Language and ad_Group give one row per matching language or
  // group row.
  std::string sql = "select  DISTINCT adfile_info.file_id  from file_info, adfile_info";
  // Each optional clause brings its own table and parameter number, and the binds below are made
  // under the same conditions, so the bound numbers always match the clauses in the text.
  if (!language.empty()) sql += ",ad_Language ";
  if (!groups.empty()) sql += ",ad_Group ";
  // Ads without a template (id 0) are offered even while no template is
  // stored; an ad naming a template waits for that template.
  sql +=
      " where adfile_info.gender % ?1 = 0"
      " and (adfile_info.adTemplateID = 0 or exists (select 1 from AdTemplate"
      " where AdTemplate.id = adfile_info.adTemplateID))"
      " and adfile_info.file_id = file_info.file_id"
      " and file_info.Type_ID = ?2 and file_info.status = ?3"
      " and (adfile_info.AppType = ?4 or adfile_info.AppType = 0)"
      " and (?5 >= adFile_info.starttime and ?5 <= adFile_info.endtime)";
  // Usages from AD_USAGE_DEFAULT_START up are all asked as 65534. Any other non-zero usage u
  // matches usageType u, 0 or 3, so usage 2 takes types 2, 0 and 3; usage 0 takes every type below
  // 65535.
  const unsigned u = usage < AD_USAGE_DEFAULT_START ? usage : 65534;
  if (u != 0) {
    sql += " and (adfile_info.usageType = ?6 or adfile_info.usageType = 0 or adfile_info.usageType = 3)";
  } else {
    sql += " and adfile_info.usageType < 65535";  // never the default ads
  }
  if (!language.empty()) {
    sql +=
        " and adfile_info.file_id = ad_Language.file_id"
        " and (ad_Language.langauge = ?7 or ad_Language.langauge = '*')";
  }
  std::string groupList;
  if (!groups.empty()) {
    // One JSON array of numbers we write ourselves, so a long group list
    // needs no statement of its own size. Ids are signed 32-bit, as
    // stored: a request for 0xFFFFFFFF is the "every group" entry -1.
    groupList = "[";
    // The set is walked in unsigned order, so {1, 0xFFFFFFFF} becomes "[1,-1]". Ads stored with
    // GroupID -1 match every request that names groups.
    for (unsigned g : groups) {
      if (groupList.size() > 1) groupList += ",";
      groupList += std::to_string(static_cast<std::int32_t>(g));
    }
    groupList += "]";
    sql +=
        " and adfile_info.file_id = ad_Group.file_id and (ad_Group.GroupID = -1"
        " or ad_Group.GroupID in (select value from json_each(?8)))";
  }
  // An empty or "*" extension, or any other mode, adds no extension filter.
  const bool byExtension = !extension.empty() && extension != "*" &&
                           (extensionMode == EXTENSION_BEGINS_WITH ||
                            extensionMode == EXTENSION_NOT_BEGINS_WITH);
  if (byExtension) {
    sql += extensionMode == EXTENSION_BEGINS_WITH
               ? " and File_Info.externsion like ?9 escape '\\'"
               : " and File_Info.externsion not like ?9 escape '\\'";
  }
  sql += ";";

  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    std::set<unsigned> ids;
    {
      QEBDBCtrolStatement st = db.compileStatement(sql.c_str());
      BindU32(st, 1, gender);
      BindU32(st, 2, FILE_TYPE_ADVERTISEMENT);
      BindU32(st, 3, AD_FILE_STATUS_COMPLETE);
      BindU32(st, 4, appType);
      // Bound once as ?5 and used twice: an ad is offered while its start and end times enclose
      // now, both ends included.
      st.bind(5, static_cast<long long>(qeb::store::NowSeconds()));
      if (u != 0) BindU32(st, 6, u);
      if (!language.empty()) st.bind(7, language);
      if (!groups.empty()) st.bind(8, groupList);
      if (byExtension) st.bind(9, LikePrefix(extension));
      for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
        ids.insert(static_cast<unsigned>(q.getInt64Field(0, 0)));
      }
    }
    // One compiled statement serves every id. Its query lives in its own block, so it ends before
    // reset() readies the statement for the next bind.
    QEBDBCtrolStatement one = db.compileStatement(kOneAd);
    for (unsigned id : ids) {
      // In `out` at once, so that a failure part-way leaks nothing.
      auto* rec = new _tagAdFileInfo();
      out.insert(rec);
      rec->nFileID = id;
      BindU32(one, 1, id);
      {
        QEBDBCtrolQuery q = one.execQuery();
        // With no joined row, the record keeps only its id and whatever readAdSets finds.
        if (!q.eof()) Protected_Query2AdInfo(rec, &q);
      }
      one.reset();
      readAdSets(*rec);
    }
    return DB_OK;
  });
}

// Status 0 lists every ad, and any other value only ads of that status. Each record is held by
// unique_ptr until it sits in out, and the map's pointers are the caller's to delete. readAdSets
// runs after the row loop, once the first query is done.
unsigned CDBOperator::GetAdFileList(unsigned status, std::map<unsigned, _tagAdFileInfo*>& out) {
  out.clear();
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(
        status != 0 ? "select * from file_info, adfile_info  where adfile_info.file_id = "
                      "file_info.file_id and file_info.status = ?;"
                    : "select * from file_info, adfile_info  where adfile_info.file_id = "
                      "file_info.file_id;");
    if (status != 0) BindU32(st, 1, status);
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
      auto rec = std::make_unique<_tagAdFileInfo>();
      rec->nFileID = U32Field(q, "file_id");
      rec->nUrlIndex = 0;
      Protected_Query2AdInfo(rec.get(), &q);
      _tagAdFileInfo*& slot = out[rec->nFileID];
      delete slot;  // a second file row of the same id replaces the first
      slot = rec.release();
    }
    for (auto& [id, rec] : out) readAdSets(*rec);
    return DB_OK;
  });
}

// DB_NO_ROW leaves info as it was; on success its sets are added to, not replaced.
unsigned CDBOperator::GetAdFileInfo(unsigned fileId, _tagAdFileInfo& info) {
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(kOneAd);
    BindU32(st, 1, fileId);
    QEBDBCtrolQuery q = st.execQuery();
    if (q.eof()) return DB_NO_ROW;
    info.nFileID = fileId;
    Protected_Query2AdInfo(&info, &q);
    readAdSets(info);
    return DB_OK;
  });
}

// An unknown id updates no row and still returns DB_OK.
unsigned CDBOperator::IncreaseAdCount(unsigned fileId) {
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(
        "update   adfile_info   set   PlayedCount = PlayedCount+1   where   file_id= ?;");
    BindU32(st, 1, fileId);
    st.execDML();
    return DB_OK;
  });
}

// The count and the insert run in one transaction. A repeated (file, time) pair inserts nothing
// and returns DB_PLAY_EXISTS, whatever RunOperation returned.
unsigned CDBOperator::AddAdFilePlaycountInfo(unsigned fileId, unsigned long long playedTime) {
  if (!m_bInit) return DB_NOT_INIT;
  bool repeated = false;
  unsigned rc = RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    {
      QEBDBCtrolStatement st = db.compileStatement(
          "select count(*) from ad_Playcount where file_id = ? and playedtime = ?;");
      BindU32(st, 1, fileId);
      st.bind(2, static_cast<long long>(playedTime));
      QEBDBCtrolQuery q = st.execQuery();
      repeated = !q.eof() && q.getInt64Field(0, 0) != 0;
    }
    if (!repeated) {
      // Values are positional, file id then played time, so the table must have exactly these two
      // columns in that order.
      QEBDBCtrolStatement st = db.compileStatement(" insert into ad_Playcount   values (?,?);");
      BindU32(st, 1, fileId);
      st.bind(2, static_cast<long long>(playedTime));
      st.execDML();
    }
    return DB_OK;
  });
  return repeated ? DB_PLAY_EXISTS : rc;
}

// Removes the count oldest plays: their times are read first, then each time is deleted by (file,
// time). A time stored twice for the file loses both rows, and count 0 deletes nothing.
unsigned CDBOperator::DeleteAdFilePlaycountInfo(unsigned fileId, unsigned count) {
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    std::set<long long> times;
    {
      QEBDBCtrolStatement st = db.compileStatement(
          "select * from ad_Playcount where file_id = ?  order by playedtime asc LIMIT ?;");
      BindU32(st, 1, fileId);
      BindU32(st, 2, count);
      for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
        times.insert(q.getInt64Field("playedtime", 0));
      }
    }
    QEBDBCtrolStatement del =
        db.compileStatement("delete from ad_Playcount where file_id = ?  and playedtime = ?;");
    for (long long t : times) {
      BindU32(del, 1, fileId);
      del.bind(2, t);
      del.execDML();
    }
    return DB_OK;
  });
}

// Runs without a transaction; count stays 0 on any path that does not reach the read.
unsigned CDBOperator::GetAdFilePlaycountInfoTotal(unsigned fileId, unsigned& count) {
  count = 0;
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st =
        db.compileStatement("select count(*) from ad_Playcount where file_id = ?;");
    BindU32(st, 1, fileId);
    QEBDBCtrolQuery q = st.execQuery();
    if (!q.eof()) count = static_cast<unsigned>(q.getInt64Field(0, 0));
    return DB_OK;
  });
}

// Counts plays strictly after since, so a play stored at exactly since is not counted; count stays
// 0 on every result other than DB_OK.
unsigned CDBOperator::GetAdFilePlaycountInfoItem(unsigned fileId, unsigned long long since,
                                                 unsigned& count) {
  count = 0;
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(
        "select count(*) from ad_Playcount where file_id = ? and playedtime > ?;");
    BindU32(st, 1, fileId);
    st.bind(2, static_cast<long long>(since));
    QEBDBCtrolQuery q = st.execQuery();
    if (q.eof()) return DB_NO_RESULT;
    count = static_cast<unsigned>(q.getInt64Field(0, 0));
    return DB_OK;
  });
}

// With withContent, reads only the template with that id, content included; without it, reads the
// id and version of every template and leaves content empty.
unsigned CDBOperator::GetAdTemplate(std::vector<_tagADTemplateInfo>& out, bool withContent, int id) {
  out.clear();
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kNoTransaction, [&](QEBDBCtrolDB& db) -> unsigned {
    QEBDBCtrolStatement st = db.compileStatement(
        withContent ? "select * from AdTemplate where id = ?;" : "select id,version from AdTemplate;");
    // Template ids are unsigned 32-bit values handed round as int.
    if (withContent) BindU32(st, 1, static_cast<std::uint32_t>(id));
    for (QEBDBCtrolQuery q = st.execQuery(); !q.eof(); q.nextRow()) {
      _tagADTemplateInfo t;
      t.nID = U32Field(q, "id");
      t.nVersion = U32Field(q, "version");
      if (withContent) t.strContent = q.getStringField("content", "");
      out.push_back(std::move(t));
    }
    return DB_OK;
  });
}

// When save is set, stores or replaces the row for info.nID with its version and content, by
// position in the table's column order; otherwise the row with that id is deleted.
unsigned CDBOperator::UpdateAdTemplate(_tagADTemplateInfo& info, bool save) {
  if (!m_bInit) return DB_NOT_INIT;
  return RunOperation(*m_pqebdb, Frame::kTransactionNoWait, [&](QEBDBCtrolDB& db) -> unsigned {
    if (save) {
      QEBDBCtrolStatement st = db.compileStatement("Replace into AdTemplate values(?,?,?);");
      BindU32(st, 1, info.nID);
      BindU32(st, 2, info.nVersion);
      st.bind(3, info.strContent);
      st.execDML();
    } else {
      QEBDBCtrolStatement st = db.compileStatement("Delete from AdTemplate where id=?;");
      BindU32(st, 1, info.nID);
      st.execDML();
    }
    return DB_OK;
  });
}
