// Store object life: opening, checking, upgrading and re-creating the
// database file.
#include "ads/store/db_operator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <string>

#include "ads/store/db_schema.h"
#include "ads/store/lite_db.h"
#include "ads/store/store_internal.h"

namespace qeb::store {

// A single seam set for the process, made on first use. Hooks replaced in it stay until ResetSeams
// restores the defaults.
StoreSeams& Seams() {
  static StoreSeams seams;
  return seams;
}

void ResetSeams() { Seams() = StoreSeams(); }

// Seconds since 1970 from the system clock, unless the now seam supplies the time.
std::int64_t NowSeconds() {
  if (Seams().now) return Seams().now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qeb::store

using qeb::store::Seams;

namespace {

constexpr const char* kDatabaseFileName = "QEB";

// Another connection holds the file: a reason to wait, never to delete.
bool IsBusy(unsigned code) { return code == DB_SQLITE_BUSY || code == DB_SQLITE_LOCKED; }

}  // namespace

// One lock shared by every CDBOperator, so all instances serialise their use of the store.
std::mutex CDBOperator::m_userLock;

CDBOperator::CDBOperator(EDataBase eDB) : m_eDB(eDB) { assert(eDB < eDBTotal && "eDB < eDBTotal"); }

// The connection is closed under the lock, so no other call is using it meanwhile.
CDBOperator::~CDBOperator() {
  std::lock_guard<std::mutex> lock(m_userLock);
  m_pqebdb.reset();
}

// Only an existing regular file counts; a directory or an empty path gives false.
bool CDBOperator::IsFileExist(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps an intact file at the current version, upgrades version 5, and otherwise re-creates the
// file. A busy or locked file is closed and its code returned, with nothing deleted. m_bInit is
// set only after the closing write test passes.
unsigned CDBOperator::Initialize(const char* folder, const char* name, bool /*flag*/) {
  if (folder == nullptr || m_eDB > eDBFullPath || name == nullptr) return DB_PARAMETER;
  std::string dir;
  std::string file;
  if (m_eDB == eDBQEB) {
    dir = folder;
    file = kDatabaseFileName;
  } else {
    // Cut a copy; the caller's text stays as it is.
    std::string full = folder;
    // Example: a\b\ads.db gives directory a\b and file ads.db, joined below as a\b/ads.db. A path
    // without a backslash is refused.
    std::size_t cut = full.rfind('\\');
    if (cut == std::string::npos) return DB_PARAMETER;
    dir = full.substr(0, cut);
    file = full.substr(cut + 1);
  }

  std::lock_guard<std::mutex> lock(m_userLock);
  if (Seams().insideLock) Seams().insideLock();
  if (!m_pqebdb) m_pqebdb = std::make_unique<QEBDBCtrolDB>();
  const std::string path = dir + "/" + file;

  bool opened = false;
  bool intact = false;
  // Stays DB_NO_FILE when the file is absent or does not open, which leads to re-creation below.
  unsigned versionResult = DB_NO_FILE;
  unsigned version = 0;
  if (IsFileExist(path)) {
    try {
      m_pqebdb->open(path.c_str());
      opened = true;
    } catch (const QEBDBCtrolException&) {
      // An existing file that does not open is re-created below.
    }
  }
  if (opened) {
    m_pqebdb->setBusyTimeout(Seams().busyTimeoutMs);
    int integrityFailure = 0;
    intact = m_pqebdb->CheckDBIntegrity(&integrityFailure);
    // A file that another connection holds locked cannot be read now; it
    // is not damaged, so it is kept and the caller may try again.
    if (!intact && IsBusy(static_cast<unsigned>(integrityFailure))) {
      m_pqebdb->close();
      return static_cast<unsigned>(integrityFailure);
    }
    versionResult = Protected_DBVersion(version);
    if (IsBusy(versionResult)) {
      m_pqebdb->close();
      return versionResult;
    }
  }

  bool keep = false;
  if (opened && intact && versionResult == DB_OK) {
    if (version == QEB_SCHEMA_VERSION) {
      keep = true;
    } else if (version == 5) {
      unsigned upgrade = Protected_DoUpdateDB();
      if (IsBusy(upgrade)) {
        m_pqebdb->close();
        return upgrade;
      }
      keep = upgrade == DB_OK;
    }
  }

  if (keep) {
    unsigned tables = Protected_CheckTables();
    // A kept file that lacks any schema table is rebuilt from scratch and loses its rows.
    if (tables == DB_NO_TABLE) {
      unsigned created = Protected_CreatDb(dir.c_str(), file.c_str(), const_cast<char*>(name));
      if (created != DB_OK) return created;
    } else if (tables != DB_OK) {
      // The tables could not be listed (busy, I/O): the file stays.
      m_pqebdb->close();
      return tables;
    }
  } else {
    unsigned created = Protected_CreatDb(dir.c_str(), file.c_str(), const_cast<char*>(name));
    // A failed creation is tried once more, and the second failure's code is returned.
    if (created != DB_OK) {
      created = Protected_CreatDb(dir.c_str(), file.c_str(), const_cast<char*>(name));
      if (created != DB_OK) return created;
    } else if (Protected_CheckTables() == DB_NO_TABLE) {
      created = Protected_CreatDb(dir.c_str(), file.c_str(), const_cast<char*>(name));
      if (created != DB_OK) return created;
    }
  }

  // Write test: the store must be able to take the write lock.
  bool begun = false;
  try {
    m_pqebdb->execDML(szBeginTranDML);
    begun = true;
    m_pqebdb->execDML(szEndTranDML);
  } catch (const QEBDBCtrolException&) {
    if (begun) {
      try {
        m_pqebdb->execDML(szEndRollBackDML);
      } catch (const QEBDBCtrolException&) {
      }
    }
    return DB_ERROR;
  }
  // Set again so that the connection in use ends with the configured timeout, whichever path built
  // it.
  m_pqebdb->setBusyTimeout(Seams().busyTimeoutMs);
  m_bInit = true;
  return DB_OK;
}

// A missing row gives version 0 and DB_NO_RESULT; a database error returns its code.
unsigned CDBOperator::Protected_DBVersion(unsigned& version) {
  try {
    QEBDBCtrolQuery q = m_pqebdb->execQuery("PRAGMA user_version ;");
    if (q.eof()) {
      version = 0;
      return DB_NO_RESULT;
    }
    version = static_cast<unsigned>(q.getInt64Field(0, 0));
    return DB_OK;
  } catch (const QEBDBCtrolException& e) {
    return static_cast<unsigned>(e.errorCode());
  }
}

// Returns DB_NO_TABLE at the first missing schema table, or the error code of a lookup that fails.
unsigned CDBOperator::Protected_CheckTables() {
  try {
    for (const SchemaTable& t : kSchemaTables) {
      if (!m_pqebdb->tableExists(t.name)) return DB_NO_TABLE;
    }
    return DB_OK;
  } catch (const QEBDBCtrolException& e) {
    return static_cast<unsigned>(e.errorCode());
  }
}

// Drops the connection and any file at the path, then creates all schema tables, the File_Type
// rows and the version in one transaction. On a nonzero error the transaction is rolled back and
// the half-made file removed.
unsigned CDBOperator::Protected_CreatDb(const char* folder, const char* fileName, void* name) {
  m_pqebdb.reset();
  if (folder == nullptr || fileName == nullptr || name == nullptr) return DB_PARAMETER;
  const std::string path = std::string(folder) + "/" + fileName;
  if (IsFileExist(path)) ::unlink(path.c_str());

  bool begun = false;
  try {
    m_pqebdb = std::make_unique<QEBDBCtrolDB>();
    m_pqebdb->open(path.c_str());
    m_pqebdb->setBusyTimeout(Seams().busyTimeoutMs);
    m_pqebdb->execDML(szBeginTranDML);
    begun = true;
    for (const SchemaTable& t : kSchemaTables) m_pqebdb->execDML(t.create);
    for (const char* row : kFileTypeRows) m_pqebdb->execDML(row);
    std::string setVersion = "PRAGMA user_version = " + std::to_string(QEB_SCHEMA_VERSION) + " ;";
    m_pqebdb->execDML(setVersion.c_str());
    m_pqebdb->execDML(szEndTranDML);
    return DB_OK;
  } catch (const QEBDBCtrolException& e) {
    if (begun) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      try {
        m_pqebdb->execDML(szEndRollBackDML);
      } catch (const QEBDBCtrolException&) {
      }
    }
    // A half-made file must not be taken for a database next time.
    if (e.errorCode() != 0) {
      if (m_pqebdb) m_pqebdb->close();
      ::unlink(path.c_str());
    }
    return static_cast<unsigned>(e.errorCode());
  }
}

// Moves a version 5 file to version 6 in one transaction: three new columns, their values for
// existing ads, then the version. On failure all of it is rolled back.
unsigned CDBOperator::Protected_DoUpdateDB() {
  bool begun = false;
  try {
    m_pqebdb->execDML(szBeginTranDML);
    begun = true;
    m_pqebdb->execDML("ALTER TABLE  adfile_info add age   TEXT;");
    m_pqebdb->execDML("ALTER TABLE  adfile_info add gender   INTEGER;");
    m_pqebdb->execDML("ALTER TABLE  adfile_info add stopOnClick INTEGER;");
    // Ads stored before the upgrade are for every age and both genders.
    m_pqebdb->execDML("Update adfile_info set age='*', gender = 6, stopOnClick = 0;");
    m_pqebdb->execDML("PRAGMA user_version = 6;");
    m_pqebdb->execDML(szEndTranDML);
    return DB_OK;
  } catch (const QEBDBCtrolException& e) {
    if (begun) {
      try {
        m_pqebdb->execDML(szEndRollBackDML);
      } catch (const QEBDBCtrolException&) {
      }
    }
    return static_cast<unsigned>(e.errorCode());
  }
}

unsigned CDBOperator::Protected_UnInitialize() {
  m_pqebdb.reset();
  return DB_OK;
}
