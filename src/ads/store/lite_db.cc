/*
 * Wraps the SQLite C API and turns every failing result code into a QEBDBCtrolException that
 * carries the code and a formatted message. QEBDBCtrolDB owns one connection and produces three
 * kinds of result objects: QEBDBCtrolQuery steps through the rows of a prepared statement,
 * QEBDBCtrolStatement keeps one prepared statement for binding and re-running, and QEBDBCtrolTable
 * holds a whole result read by sqlite3_get_table. A query from QEBDBCtrolDB::execQuery owns and
 * finalizes its statement; a query from QEBDBCtrolStatement::execQuery only borrows it, so the
 * statement must outlive that query. Moving any result object nulls the source's pointer, so
 * exactly one object frees each resource.
 */
#include "ads/store/lite_db.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr const char* kNotOpen = "Database not open";
constexpr const char* kNullVM = "Null Virtual Machine pointer";
constexpr const char* kBadIndex = "Invalid field index requested";
constexpr const char* kBadName = "Invalid field name requested";
constexpr const char* kNullResults = "Null Results pointer";
constexpr const char* kBadRow = "Invalid row index requested";
constexpr const char* kBadScalar = "Invalid scalar query";

// Used where the layer itself detects misuse; the code is SQLite's or the layer's own.
[[noreturn]] void Raise(int code, const char* text) { throw QEBDBCtrolException(code, text); }

// Raises with SQLite's current error text of the connection.
[[noreturn]] void RaiseFromDB(int code, sqlite3* db) {
  throw QEBDBCtrolException(code, db != nullptr ? sqlite3_errmsg(db) : nullptr);
}

}  // namespace

// ---------------------------------------------------------------- exception

QEBDBCtrolException::QEBDBCtrolException(int code, const char* message, bool freeMessage)
    : m_nErrCode(code) {
  // The message reads NAME[code]: text; for example, code 5 with the text "database is locked"
  // gives "QEBDB_BUSY[5]: database is locked". A null message leaves the part after the colon
  // empty.
  char* text = sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(code), code,
                               message != nullptr ? message : "");
  // sqlite3_mprintf answers null when memory runs out; the message is then empty.
  m_strErrMess = text != nullptr ? text : "";
  sqlite3_free(text);
  // freeMessage is for error texts that SQLite allocated through an out-parameter; they are freed
  // only after being copied into the message.
  if (freeMessage && message != nullptr) sqlite3_free(const_cast<char*>(message));
}

// Names SQLite's primary codes 0 to 25, 100 and 101 and the layer's two codes. Extended codes,
// which are larger than 255, fall to UNKNOWN_ERROR.
const char* QEBDBCtrolException::errorCodeAsString(int code) {
  switch (code) {
    case 0: return "SQLITE_OK";
    case 1: return "QEBDB_ERROR";
    case 2: return "QEBDB_INTERNAL";
    case 3: return "QEBDB_PERM";
    case 4: return "QEBDB_ABORT";
    case 5: return "QEBDB_BUSY";
    case 6: return "QEBDB_LOCKED";
    case 7: return "QEBDB_NOMEM";
    case 8: return "QEBDB_READONLY";
    case 9: return "QEBDB_INTERRUPT";
    case 10: return "QEBDB_IOERR";
    case 11: return "QEBDB_CORRUPT";
    case 12: return "QEBDB_NOTFOUND";
    case 13: return "QEBDB_FULL";
    case 14: return "QEBDB_CANTOPEN";
    case 15: return "QEBDB_PROTOCOL";
    case 16: return "QEBDB_EMPTY";
    case 17: return "QEBDB_SCHEMA";
    case 18: return "QEBDB_TOOBIG";
    case 19: return "QEBDB_CONSTRAINT";
    case 20: return "QEBDB_MISMATCH";
    case 21: return "QEBDB_MISUSE";
    case 22: return "QEBDB_NOLFS";
    case 23: return "QEBDB_AUTH";
    case 24: return "QEBDB_FORMAT";
    case 25: return "QEBDB_RANGE";
    case 100: return "QEBDB_ROW";
    case 101: return "QEBDB_DONE";
    case QEBDB_LAYER_ERROR: return "QEBDB_ERROR";
    case QEBDB_LAYER_PARAMETER: return "QEBDB_PARAMETER";
    default: return "UNKNOWN_ERROR";
  }
}

// ---------------------------------------------------------------- connection

QEBDBCtrolDB::QEBDBCtrolDB() = default;

QEBDBCtrolDB::~QEBDBCtrolDB() { close(); }

// If the open fails, the exception leaves any connection already held untouched.
void QEBDBCtrolDB::open(const char* path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path, &db);
  if (rc != SQLITE_OK) {
    // SQLite hands out a handle even for a failed open; it must be closed.
    QEBDBCtrolException e(rc, db != nullptr ? sqlite3_errmsg(db) : nullptr);
    sqlite3_close(db);
    throw e;
  }
  // The old connection is closed only after the new one has opened.
  close();
  m_pDB = db;
  // The time-out is stored in the object and applied to every new handle, so a setBusyTimeout call
  // made before open still takes effect.
  setBusyTimeout(m_nBusyTimeoutMs);
}

// Returns SQLite's close code, or 0 when no connection is open.
int QEBDBCtrolDB::close() {
  if (m_pDB == nullptr) return 0;
  // close_v2 never leaves a handle behind: statements still alive keep it
  // as a zombie until they are finalized.
  int rc = sqlite3_close_v2(m_pDB);
  m_pDB = nullptr;
  return rc;
}

void QEBDBCtrolDB::setBusyTimeout(int ms) {
  m_nBusyTimeoutMs = ms;
  if (m_pDB != nullptr) sqlite3_busy_timeout(m_pDB, ms);
}

void QEBDBCtrolDB::checkDB() const {
  if (m_pDB == nullptr) Raise(QEBDB_LAYER_ERROR, kNotOpen);
}

// sqlite3_exec runs every statement in the text. The result is sqlite3_changes, the row count of
// the most recent completed INSERT, UPDATE or DELETE; statements such as BEGIN or CREATE leave
// that count from the earlier statement.
int QEBDBCtrolDB::execDML(const char* sql) {
  checkDB();
  char* err = nullptr;
  int rc = sqlite3_exec(m_pDB, sql, nullptr, nullptr, &err);
  // err was allocated by SQLite; the exception copies it and then frees it.
  if (rc != SQLITE_OK) throw QEBDBCtrolException(rc, err, /*freeMessage=*/true);
  return sqlite3_changes(m_pDB);
}

// Only the first statement of the text is compiled; any text after it is ignored because the tail
// pointer is not requested.
sqlite3_stmt* QEBDBCtrolDB::compile(const char* sql) {
  checkDB();
  sqlite3_stmt* vm = nullptr;
  int rc = sqlite3_prepare_v2(m_pDB, sql, -1, &vm, nullptr);
  if (rc != SQLITE_OK) {
    // Finalizing a null statement does nothing, so this is harmless when prepare produced none.
    sqlite3_finalize(vm);
    // This exception carries the code with an empty text, not SQLite's error message.
    Raise(rc, "");
  }
  if (vm == nullptr) Raise(QEBDB_LAYER_ERROR, kNullVM);  // empty SQL text
  return vm;
}

// Steps once, so the returned query already stands on the first row or reports eof. The query owns
// the statement.
QEBDBCtrolQuery QEBDBCtrolDB::execQuery(const char* sql) {
  sqlite3_stmt* vm = compile(sql);
  int rc = sqlite3_step(vm);
  if (rc == SQLITE_DONE) return QEBDBCtrolQuery(m_pDB, vm, true, true);
  if (rc == SQLITE_ROW) return QEBDBCtrolQuery(m_pDB, vm, false, true);
  // Finalize answers the failed step's error code, which is raised with the connection's error
  // text.
  rc = sqlite3_finalize(vm);
  RaiseFromDB(rc, m_pDB);
}

// Parses the first column of the first row as unsigned decimal; for example, a count(*) whose text
// is "3" gives 3.
unsigned QEBDBCtrolDB::execScalar(const char* sql) {
  QEBDBCtrolQuery q = execQuery(sql);
  // An empty result raises an error instead of answering 0.
  if (q.eof() || q.numFields() < 1) Raise(QEBDB_LAYER_ERROR, kBadScalar);
  // A NULL (no stored value, max() over no rows) has no text: it counts as 0.
  const char* text = q.fieldValue(0);
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0u;
}

// The name is compared to sqlite_master's name column with SQLite's default case-sensitive
// comparison.
bool QEBDBCtrolDB::tableExists(const char* name) {
  // The name is bound, never pasted into the text.
  QEBDBCtrolStatement st =
      compileStatement("select count(*) from sqlite_master where type='table' and name=?;");
  st.bind(1, name != nullptr ? name : "");
  // q borrows st's statement. Locals are destroyed in reverse order, so q goes before st.
  QEBDBCtrolQuery q = st.execQuery();
  if (q.eof() || q.numFields() < 1) Raise(QEBDB_LAYER_ERROR, kBadScalar);
  return std::strtoul(q.fieldValue(0), nullptr, 10) > 0;
}

QEBDBCtrolStatement QEBDBCtrolDB::compileStatement(const char* sql) {
  sqlite3_stmt* vm = compile(sql);
  return QEBDBCtrolStatement(m_pDB, vm);
}

// True only when the first result row is exactly "ok". Failures inside the check are swallowed and
// their code is stored in failureCode, but a connection that is not open still raises through
// checkDB.
bool QEBDBCtrolDB::CheckDBIntegrity(int* failureCode) {
  checkDB();
  if (failureCode != nullptr) *failureCode = 0;
  try {
    QEBDBCtrolQuery q = execQuery("PRAGMA integrity_check");
    // A result with no rows counts as a failed check.
    if (q.eof() || q.numFields() < 1) return false;
    std::string first = q.getStringField(0, "");
    if (first.size() > 10) first.resize(10);
    return first == "ok";
  } catch (const QEBDBCtrolException& e) {
    if (failureCode != nullptr) *failureCode = e.errorCode();
    return false;
  }
}

// The whole result is read into memory. The table object then owns the array and frees it with
// sqlite3_free_table.
QEBDBCtrolTable QEBDBCtrolDB::getTable(const char* sql) {
  checkDB();
  char** results = nullptr;
  int rows = 0;
  int cols = 0;
  char* err = nullptr;
  int rc = sqlite3_get_table(m_pDB, sql, &results, &rows, &cols, &err);
  if (rc != SQLITE_OK) {
    sqlite3_free_table(results);
    throw QEBDBCtrolException(rc, err, /*freeMessage=*/true);
  }
  return QEBDBCtrolTable(results, rows, cols);
}

// Answers 0 when no connection is open.
std::int64_t QEBDBCtrolDB::lastRowId() const {
  return m_pDB != nullptr ? sqlite3_last_insert_rowid(m_pDB) : 0;
}

// Answers 0 when the first row of integrity_check is "ok", and -1 when that row says anything else
// or there is no row.
int QEBDBCtrolDB::IsDBOk() {
  checkDB();
  const char* sql = "PRAGMA integrity_check";
  sqlite3_stmt* vm = nullptr;
  if (sqlite3_prepare_v2(m_pDB, sql, -1, &vm, nullptr) != SQLITE_OK || vm == nullptr) {
    sqlite3_finalize(vm);
    return 0;
  }
  for (;;) {
    int rc = sqlite3_step(vm);
    if (rc == SQLITE_ROW) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(vm, 0));
      int result = (text != nullptr && std::strcmp(text, "ok") == 0) ? 0 : -1;
      sqlite3_finalize(vm);
      return result;
    }
    if (rc == SQLITE_DONE) {
      sqlite3_finalize(vm);
      return -1;
    }
    // A schema change is detected from the message text or from finalize's code. Only in that case
    // is the statement prepared again and the check repeated; any other step failure ends the
    // loop.
    bool schemaChanged = std::strcmp(sqlite3_errmsg(m_pDB), "database schema has changed") == 0;
    int fin = sqlite3_finalize(vm);
    vm = nullptr;
    if (!schemaChanged && fin != SQLITE_SCHEMA) return 0;
    if (sqlite3_prepare_v2(m_pDB, sql, -1, &vm, nullptr) != SQLITE_OK || vm == nullptr) {
      sqlite3_finalize(vm);
      return 0;
    }
  }
}

// ---------------------------------------------------------------- query

QEBDBCtrolQuery::QEBDBCtrolQuery(sqlite3* db, sqlite3_stmt* vm, bool eof, bool ownVM)
    : m_pDB(db), m_pVM(vm), m_bEof(eof), m_nCols(sqlite3_column_count(vm)), m_bOwnVM(ownVM) {}

// The source's statement pointer is nulled, so only this object finalizes it.
QEBDBCtrolQuery::QEBDBCtrolQuery(QEBDBCtrolQuery&& other) noexcept
    : m_pDB(other.m_pDB),
      m_pVM(std::exchange(other.m_pVM, nullptr)),
      m_bEof(other.m_bEof),
      m_nCols(other.m_nCols),
      m_bOwnVM(other.m_bOwnVM) {}

QEBDBCtrolQuery& QEBDBCtrolQuery::operator=(QEBDBCtrolQuery&& other) noexcept {
  if (this != &other) {
    try {
      // The old statement is released whether or not finalize raises, so the error is dropped.
      finalize();
    } catch (const QEBDBCtrolException&) {
      // the old statement is gone either way
    }
    m_pDB = other.m_pDB;
    m_pVM = std::exchange(other.m_pVM, nullptr);
    m_bEof = other.m_bEof;
    m_nCols = other.m_nCols;
    m_bOwnVM = other.m_bOwnVM;
  }
  return *this;
}

QEBDBCtrolQuery::~QEBDBCtrolQuery() {
  try {
    finalize();
  } catch (const QEBDBCtrolException&) {
    // destructors never raise
  }
}

void QEBDBCtrolQuery::checkVM() const {
  if (m_pVM == nullptr) Raise(QEBDB_LAYER_ERROR, kNullVM);
}

// Valid columns are 0 to m_nCols-1. The count is read once, when the query is built.
void QEBDBCtrolQuery::checkIndex(int col) const {
  checkVM();
  if (col < 0 || col > m_nCols - 1) Raise(QEBDB_LAYER_ERROR, kBadIndex);
}

int QEBDBCtrolQuery::numFields() const {
  checkVM();
  return m_nCols;
}

// The name must match exactly and case-sensitively. With duplicate column names the first one
// wins, and an unknown name raises instead of answering -1.
int QEBDBCtrolQuery::fieldIndex(const char* name) const {
  checkVM();
  if (name != nullptr) {
    for (int i = 0; i < m_nCols; ++i) {
      const char* col = sqlite3_column_name(m_pVM, i);
      if (col != nullptr && std::strcmp(name, col) == 0) return i;
    }
  }
  Raise(QEBDB_LAYER_ERROR, kBadName);
}

const char* QEBDBCtrolQuery::fieldName(int col) const {
  checkIndex(col);
  return sqlite3_column_name(m_pVM, col);
}

const char* QEBDBCtrolQuery::fieldDeclType(int col) const {
  checkIndex(col);
  return sqlite3_column_decltype(m_pVM, col);
}

int QEBDBCtrolQuery::fieldDataType(int col) const {
  checkIndex(col);
  return sqlite3_column_type(m_pVM, col);
}

// The pointer is SQLite's own and stays valid only until the next step, reset or finalize. A NULL
// column gives a null pointer.
const char* QEBDBCtrolQuery::fieldValue(int col) const {
  checkIndex(col);
  return reinterpret_cast<const char*>(sqlite3_column_text(m_pVM, col));
}

const char* QEBDBCtrolQuery::fieldValue(const char* name) const {
  return fieldValue(fieldIndex(name));
}

bool QEBDBCtrolQuery::fieldIsNull(int col) const { return fieldDataType(col) == SQLITE_NULL; }

bool QEBDBCtrolQuery::fieldIsNull(const char* name) const { return fieldIsNull(fieldIndex(name)); }

// nullValue is used only for SQL NULL. Other values go through SQLite's conversion, so a text such
// as "abc" reads as 0.
int QEBDBCtrolQuery::getIntField(int col, int nullValue) const {
  if (fieldDataType(col) == SQLITE_NULL) return nullValue;
  return sqlite3_column_int(m_pVM, col);
}

int QEBDBCtrolQuery::getIntField(const char* name, int nullValue) const {
  return getIntField(fieldIndex(name), nullValue);
}

long long QEBDBCtrolQuery::getInt64Field(int col, int nullValue) const {
  if (fieldDataType(col) == SQLITE_NULL) return nullValue;
  return sqlite3_column_int64(m_pVM, col);
}

long long QEBDBCtrolQuery::getInt64Field(const char* name, int nullValue) const {
  return getInt64Field(fieldIndex(name), nullValue);
}

double QEBDBCtrolQuery::getFloatField(int col, double nullValue) const {
  if (fieldDataType(col) == SQLITE_NULL) return nullValue;
  return sqlite3_column_double(m_pVM, col);
}

double QEBDBCtrolQuery::getFloatField(const char* name, double nullValue) const {
  return getFloatField(fieldIndex(name), nullValue);
}

// Returns SQLite's text pointer, with the same lifetime as in fieldValue.
const char* QEBDBCtrolQuery::getStringField(int col, const char* nullValue) const {
  if (fieldDataType(col) == SQLITE_NULL) return nullValue;
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_pVM, col));
  return text != nullptr ? text : nullValue;
}

const char* QEBDBCtrolQuery::getStringField(const char* name, const char* nullValue) const {
  return getStringField(fieldIndex(name), nullValue);
}

const unsigned char* QEBDBCtrolQuery::getBlobField(int col, int& length) const {
  checkIndex(col);
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_pVM, col));
  // The count must be taken after the pointer (SQLite may convert first).
  length = sqlite3_column_bytes(m_pVM, col);
  return data;
}

const unsigned char* QEBDBCtrolQuery::getBlobField(const char* name, int& length) const {
  return getBlobField(fieldIndex(name), length);
}

// True when execQuery found no row, or when nextRow has stepped past the last row.
bool QEBDBCtrolQuery::eof() const {
  checkVM();
  return m_bEof;
}

// On an error the statement is finalized if owned or reset if borrowed, and m_pVM is nulled, so
// every later call on this query raises kNullVM.
void QEBDBCtrolQuery::nextRow() {
  checkVM();
  int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) {
    m_bEof = true;
  } else if (rc != SQLITE_ROW) {
    int fin = m_bOwnVM ? sqlite3_finalize(m_pVM) : sqlite3_reset(m_pVM);
    m_pVM = nullptr;
    RaiseFromDB(fin != SQLITE_OK ? fin : rc, m_pDB);
  }
}

// Only an owned statement is finalized here; a finalize error is raised after the pointer has
// already been cleared.
void QEBDBCtrolQuery::finalize() {
  if (m_pVM != nullptr && m_bOwnVM) {
    int rc = sqlite3_finalize(m_pVM);
    m_pVM = nullptr;
    if (rc != SQLITE_OK) RaiseFromDB(rc, m_pDB);
  }
  // A borrowed statement stays with its QEBDBCtrolStatement.
}

// ---------------------------------------------------------------- statement

QEBDBCtrolStatement::QEBDBCtrolStatement(sqlite3* db, sqlite3_stmt* vm) : m_pDB(db), m_pVM(vm) {}

// The source's statement pointer is nulled so that the statement is finalized only once.
QEBDBCtrolStatement::QEBDBCtrolStatement(QEBDBCtrolStatement&& other) noexcept
    : m_pDB(other.m_pDB), m_pVM(std::exchange(other.m_pVM, nullptr)) {}

QEBDBCtrolStatement& QEBDBCtrolStatement::operator=(QEBDBCtrolStatement&& other) noexcept {
  if (this != &other) {
    // A finalize error is ignored here and in the destructor.
    if (m_pVM != nullptr) sqlite3_finalize(m_pVM);
    m_pDB = other.m_pDB;
    m_pVM = std::exchange(other.m_pVM, nullptr);
  }
  return *this;
}

QEBDBCtrolStatement::~QEBDBCtrolStatement() {
  if (m_pVM != nullptr) sqlite3_finalize(m_pVM);
}

void QEBDBCtrolStatement::checkDB() const {
  if (m_pDB == nullptr) Raise(QEBDB_LAYER_ERROR, kNotOpen);
}

void QEBDBCtrolStatement::checkVM() const {
  if (m_pVM == nullptr) Raise(QEBDB_LAYER_ERROR, kNullVM);
}

// Steps once, then resets so the statement can run again. The bound values survive the reset, so
// only the parameters that change need binding again.
int QEBDBCtrolStatement::execDML() {
  checkDB();
  checkVM();
  int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) {
    int changed = sqlite3_changes(m_pDB);
    int rs = sqlite3_reset(m_pVM);
    if (rs != SQLITE_OK) RaiseFromDB(rs, m_pDB);
    return changed;
  }
  // Raises the code reported by reset, or the step's own code when reset reports none.
  int rs = sqlite3_reset(m_pVM);
  RaiseFromDB(rs != SQLITE_OK ? rs : rc, m_pDB);
}

// The returned query borrows this statement, which must not be reset, rebound or destroyed while
// the query is read. To run the statement again with new values, call reset first, because SQLite
// refuses a bind on a statement that has been stepped and not reset.
QEBDBCtrolQuery QEBDBCtrolStatement::execQuery() {
  checkDB();
  checkVM();
  int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) return QEBDBCtrolQuery(m_pDB, m_pVM, true, false);
  if (rc == SQLITE_ROW) return QEBDBCtrolQuery(m_pDB, m_pVM, false, false);
  int rs = sqlite3_reset(m_pVM);
  RaiseFromDB(rs != SQLITE_OK ? rs : rc, m_pDB);
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's
// string may be freed right after the call.
void QEBDBCtrolStatement::bind(int param, const char* value) {
  checkVM();
  int rc = sqlite3_bind_text(m_pVM, param, value, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Raise(rc, "Error binding string param");
}

void QEBDBCtrolStatement::bind(int param, int value) {
  checkVM();
  int rc = sqlite3_bind_int(m_pVM, param, value);
  if (rc != SQLITE_OK) Raise(rc, "Error binding int param");
}

// Values above the signed 64-bit maximum are stored as negative numbers; for example, 2^63 is
// stored as -2^63.
void QEBDBCtrolStatement::bind(int param, unsigned long long value) {
  checkVM();
  int rc = sqlite3_bind_int64(m_pVM, param, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) Raise(rc, "Error binding int param");
}

void QEBDBCtrolStatement::bind(int param, long long value) {
  checkVM();
  int rc = sqlite3_bind_int64(m_pVM, param, value);
  if (rc != SQLITE_OK) Raise(rc, "Error binding int param");
}

void QEBDBCtrolStatement::bind(int param, double value) {
  checkVM();
  int rc = sqlite3_bind_double(m_pVM, param, value);
  if (rc != SQLITE_OK) Raise(rc, "Error binding double param");
}

// length is in bytes, and SQLite copies the data.
void QEBDBCtrolStatement::bind(int param, const unsigned char* blob, int length) {
  checkVM();
  // A null pointer would bind NULL; an empty blob must stay a blob.
  static const unsigned char kEmpty[1] = {0};
  int rc = sqlite3_bind_blob(m_pVM, param, blob != nullptr ? blob : kEmpty, length,
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Raise(rc, "Error binding blob param");
}

void QEBDBCtrolStatement::bindNull(int param) {
  checkVM();
  int rc = sqlite3_bind_null(m_pVM, param);
  if (rc != SQLITE_OK) Raise(rc, "Error binding NULL param");
}

// Bound values stay in place after a reset.
void QEBDBCtrolStatement::reset() {
  checkVM();
  int rc = sqlite3_reset(m_pVM);
  if (rc != SQLITE_OK) RaiseFromDB(rc, m_pDB);
}

void QEBDBCtrolStatement::finalize() {
  if (m_pVM == nullptr) return;
  int rc = sqlite3_finalize(m_pVM);
  m_pVM = nullptr;
  if (rc != SQLITE_OK) RaiseFromDB(rc, m_pDB);
}

// ---------------------------------------------------------------- table

QEBDBCtrolTable::QEBDBCtrolTable(char** results, int rows, int cols)
    : m_nCols(cols), m_nRows(rows), m_paszResults(results) {}

// The source's results pointer is nulled so that the array is freed only once.
QEBDBCtrolTable::QEBDBCtrolTable(QEBDBCtrolTable&& other) noexcept
    : m_nCols(other.m_nCols),
      m_nRows(other.m_nRows),
      m_nCurrentRow(other.m_nCurrentRow),
      m_paszResults(std::exchange(other.m_paszResults, nullptr)) {}

QEBDBCtrolTable& QEBDBCtrolTable::operator=(QEBDBCtrolTable&& other) noexcept {
  if (this != &other) {
    finalize();
    m_nCols = other.m_nCols;
    m_nRows = other.m_nRows;
    m_nCurrentRow = other.m_nCurrentRow;
    m_paszResults = std::exchange(other.m_paszResults, nullptr);
  }
  return *this;
}

QEBDBCtrolTable::~QEBDBCtrolTable() { finalize(); }

void QEBDBCtrolTable::finalize() {
  if (m_paszResults != nullptr) sqlite3_free_table(m_paszResults);
  m_paszResults = nullptr;
}

void QEBDBCtrolTable::checkResults() const {
  if (m_paszResults == nullptr) Raise(QEBDB_LAYER_ERROR, kNullResults);
}

int QEBDBCtrolTable::numFields() const {
  checkResults();
  return m_nCols;
}

int QEBDBCtrolTable::numRows() const {
  checkResults();
  return m_nRows;
}

// Valid rows are 0 to numRows-1, so every row number raises on an empty result.
void QEBDBCtrolTable::setRow(int row) {
  checkResults();
  if (row < 0 || row > m_nRows - 1) Raise(QEBDB_LAYER_ERROR, kBadRow);
  m_nCurrentRow = row;
}

// The first m_nCols entries of the result array are the column names.
const char* QEBDBCtrolTable::fieldName(int col) const {
  checkResults();
  if (col < 0 || col > m_nCols - 1) Raise(QEBDB_LAYER_ERROR, kBadIndex);
  return m_paszResults[col];
}

int QEBDBCtrolTable::indexOf(const char* name) const {
  checkResults();
  if (name != nullptr) {
    for (int i = 0; i < m_nCols; ++i) {
      if (m_paszResults[i] != nullptr && std::strcmp(name, m_paszResults[i]) == 0) return i;
    }
  }
  Raise(QEBDB_LAYER_ERROR, kBadName);
}

// Row r, column c sits at index (r+1)*cols+c; with 3 columns, row 0 column 2 is index 5.
const char* QEBDBCtrolTable::fieldValue(int col) const {
  checkResults();
  if (col < 0 || col > m_nCols - 1) Raise(QEBDB_LAYER_ERROR, kBadIndex);
  // An empty result raises here instead of answering from the header row.
  if (m_nRows == 0) Raise(QEBDB_LAYER_ERROR, kBadRow);
  // The header row of column names comes first.
  return m_paszResults[(m_nCurrentRow + 1) * m_nCols + col];
}

const char* QEBDBCtrolTable::fieldValue(const char* name) const { return fieldValue(indexOf(name)); }

bool QEBDBCtrolTable::fieldIsNull(int col) const { return fieldValue(col) == nullptr; }

bool QEBDBCtrolTable::fieldIsNull(const char* name) const { return fieldValue(name) == nullptr; }

// strtoul reads leading digits only, so a value such as "abc" gives 0; only SQL NULL gives
// nullValue.
unsigned QEBDBCtrolTable::getIntField(int col, unsigned nullValue) const {
  const char* v = fieldValue(col);
  return v == nullptr ? nullValue : static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

unsigned QEBDBCtrolTable::getIntField(const char* name, unsigned nullValue) const {
  return getIntField(indexOf(name), nullValue);
}

long long QEBDBCtrolTable::getInt64Field(int col, long long nullValue) const {
  const char* v = fieldValue(col);
  return v == nullptr ? nullValue : std::strtoll(v, nullptr, 10);
}

long long QEBDBCtrolTable::getInt64Field(const char* name, long long nullValue) const {
  return getInt64Field(indexOf(name), nullValue);
}

double QEBDBCtrolTable::getFloatField(int col, double nullValue) const {
  const char* v = fieldValue(col);
  return v == nullptr ? nullValue : std::strtod(v, nullptr);
}

double QEBDBCtrolTable::getFloatField(const char* name, double nullValue) const {
  return getFloatField(indexOf(name), nullValue);
}

const char* QEBDBCtrolTable::getStringField(int col, const char* nullValue) const {
  const char* v = fieldValue(col);
  return v == nullptr ? nullValue : v;
}

const char* QEBDBCtrolTable::getStringField(const char* name, const char* nullValue) const {
  return getStringField(indexOf(name), nullValue);
}

// ---------------------------------------------------------------- buffer

QEBDBCtrolBuffer::~QEBDBCtrolBuffer() { clear(); }

// Uses SQLite's printf, so %q and %Q are available for quoting. The previous string is freed
// first, and the result stays valid until the next format or clear. Answers null when memory runs
// out.
const char* QEBDBCtrolBuffer::format(const char* fmt, ...) {
  clear();
  va_list args;
  va_start(args, fmt);
  m_pBuf = sqlite3_vmprintf(fmt, args);
  va_end(args);
  return m_pBuf;
}

void QEBDBCtrolBuffer::clear() {
  if (m_pBuf != nullptr) sqlite3_free(m_pBuf);
  m_pBuf = nullptr;
}
