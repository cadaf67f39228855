// SQL access layer of the ad and file store: a thin object layer over
// libsqlite3. Every failure becomes one exception, QEBDBCtrolException,
// carrying SQLite's own result code (or the layer's own 1000) and a text
// "<code name>[<code>]: <detail>". SQLite's codes are passed through
// unchanged, because callers act on them (the ad server retries 5 busy
// and 6 locked).
//
// Threads: the layer holds no lock and no shared state. A connection and
// everything made from it are used by one thread at a time; the store's
// process-wide lock (db_operator.h) guarantees that.
//
// Ownership: each object that holds an SQLite resource (connection,
// prepared statement, result table) is move-only. A copy would finalize a
// statement or close a connection twice.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The layer's own failure code; 1001 is the store's "bad argument" and is
// never raised here.
inline constexpr int QEBDB_LAYER_ERROR = 1000;
inline constexpr int QEBDB_LAYER_PARAMETER = 1001;

// Busy time-out of a new connection, in milliseconds.
inline constexpr int QEBDB_DEFAULT_BUSY_TIMEOUT_MS = 6000;

class QEBDBCtrolException {
 public:
  // `message` may be null (an empty detail). With `freeMessage` set, a
  // given text came from sqlite3_mprintf and is released here.
  QEBDBCtrolException(int code, const char* message, bool freeMessage = false);
  QEBDBCtrolException(const QEBDBCtrolException&) = default;
  QEBDBCtrolException& operator=(const QEBDBCtrolException&) = default;
  virtual ~QEBDBCtrolException() = default;

  int errorCode() const { return m_nErrCode; }
  const char* errorMessage() const { return m_strErrMess.c_str(); }

  // "SQLITE_OK", "QEBDB_BUSY", …; "UNKNOWN_ERROR" for a code without a name.
  static const char* errorCodeAsString(int code);

 private:
  int m_nErrCode;
  std::string m_strErrMess;
};

class QEBDBCtrolQuery;
class QEBDBCtrolStatement;
class QEBDBCtrolTable;

// One connection.
class QEBDBCtrolDB {
 public:
  QEBDBCtrolDB();
  virtual ~QEBDBCtrolDB();
  QEBDBCtrolDB(const QEBDBCtrolDB&) = delete;
  QEBDBCtrolDB& operator=(const QEBDBCtrolDB&) = delete;

  // Opens or creates the file; applies the stored busy time-out.
  void open(const char* path);
  // SQLite's close code; 0 when nothing was open.
  int close();
  bool isOpen() const { return m_pDB != nullptr; }
  void setBusyTimeout(int ms);
  int busyTimeout() const { return m_nBusyTimeoutMs; }

  // One-step execution; the number of rows changed.
  int execDML(const char* sql);
  // Prepares and takes one step; the query owns the statement.
  QEBDBCtrolQuery execQuery(const char* sql);
  // First column of the first row, read as an unsigned decimal number.
  unsigned execScalar(const char* sql);
  // A table of exactly this name (case counts) exists.
  bool tableExists(const char* name);
  QEBDBCtrolStatement compileStatement(const char* sql);
  // "PRAGMA integrity_check" answers exactly "ok". Any failure of the
  // layer answers false; when `failureCode` is given it receives that
  // failure's code (0 when the check ran), so a caller can tell a busy
  // database from a damaged one.
  bool CheckDBIntegrity(int* failureCode = nullptr);
  QEBDBCtrolTable getTable(const char* sql);
  std::int64_t lastRowId() const;
  // Second form of the integrity check: -1 damaged, 0 otherwise (also
  // when the check could not run). Not used by the store.
  int IsDBOk();

 private:
  void checkDB() const;
  sqlite3_stmt* compile(const char* sql);

  sqlite3* m_pDB = nullptr;
  int m_nBusyTimeoutMs = QEBDB_DEFAULT_BUSY_TIMEOUT_MS;
};

// A cursor over a stepped statement: owning (from QEBDBCtrolDB::execQuery)
// or borrowing one that a QEBDBCtrolStatement owns.
class QEBDBCtrolQuery {
 public:
  QEBDBCtrolQuery() = default;
  QEBDBCtrolQuery(sqlite3* db, sqlite3_stmt* vm, bool eof, bool ownVM);
  QEBDBCtrolQuery(QEBDBCtrolQuery&& other) noexcept;
  QEBDBCtrolQuery& operator=(QEBDBCtrolQuery&& other) noexcept;
  QEBDBCtrolQuery(const QEBDBCtrolQuery&) = delete;
  QEBDBCtrolQuery& operator=(const QEBDBCtrolQuery&) = delete;
  virtual ~QEBDBCtrolQuery();

  int numFields() const;
  int fieldIndex(const char* name) const;
  const char* fieldName(int col) const;
  const char* fieldDeclType(int col) const;
  int fieldDataType(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, …

  const char* fieldValue(int col) const;
  const char* fieldValue(const char* name) const;
  bool fieldIsNull(int col) const;
  bool fieldIsNull(const char* name) const;

  int getIntField(int col, int nullValue = 0) const;
  int getIntField(const char* name, int nullValue = 0) const;
  long long getInt64Field(int col, int nullValue = 0) const;
  long long getInt64Field(const char* name, int nullValue = 0) const;
  double getFloatField(int col, double nullValue = 0.0) const;
  double getFloatField(const char* name, double nullValue = 0.0) const;
  const char* getStringField(int col, const char* nullValue = "") const;
  const char* getStringField(const char* name, const char* nullValue = "") const;
  const unsigned char* getBlobField(int col, int& length) const;
  const unsigned char* getBlobField(const char* name, int& length) const;

  bool eof() const;
  void nextRow();
  void finalize();

 private:
  void checkVM() const;
  void checkIndex(int col) const;

  sqlite3* m_pDB = nullptr;
  sqlite3_stmt* m_pVM = nullptr;
  bool m_bEof = true;
  int m_nCols = 0;
  bool m_bOwnVM = false;
};

// A prepared statement with parameters bound by index (from 1); every
// value is copied into SQLite.
class QEBDBCtrolStatement {
 public:
  QEBDBCtrolStatement() = default;
  QEBDBCtrolStatement(sqlite3* db, sqlite3_stmt* vm);
  QEBDBCtrolStatement(QEBDBCtrolStatement&& other) noexcept;
  QEBDBCtrolStatement& operator=(QEBDBCtrolStatement&& other) noexcept;
  QEBDBCtrolStatement(const QEBDBCtrolStatement&) = delete;
  QEBDBCtrolStatement& operator=(const QEBDBCtrolStatement&) = delete;
  virtual ~QEBDBCtrolStatement();

  // Steps once; the changed-row count. The statement is reset either way.
  int execDML();
  // Steps once; the query borrows the statement.
  QEBDBCtrolQuery execQuery();

  void bind(int param, const char* value);
  void bind(int param, const std::string& value) { bind(param, value.c_str()); }
  void bind(int param, int value);
  void bind(int param, unsigned long long value);
  void bind(int param, long long value);
  void bind(int param, double value);
  void bind(int param, const unsigned char* blob, int length);
  void bindNull(int param);

  void reset();
  void finalize();

 private:
  void checkDB() const;
  void checkVM() const;

  sqlite3* m_pDB = nullptr;
  sqlite3_stmt* m_pVM = nullptr;
};

// A whole result table in memory (sqlite3_get_table).
class QEBDBCtrolTable {
 public:
  QEBDBCtrolTable() = default;
  QEBDBCtrolTable(char** results, int rows, int cols);
  QEBDBCtrolTable(QEBDBCtrolTable&& other) noexcept;
  QEBDBCtrolTable& operator=(QEBDBCtrolTable&& other) noexcept;
  QEBDBCtrolTable(const QEBDBCtrolTable&) = delete;
  QEBDBCtrolTable& operator=(const QEBDBCtrolTable&) = delete;
  virtual ~QEBDBCtrolTable();

  int numFields() const;
  int numRows() const;
  void setRow(int row);
  const char* fieldName(int col) const;
  const char* fieldValue(int col) const;
  const char* fieldValue(const char* name) const;
  bool fieldIsNull(int col) const;
  bool fieldIsNull(const char* name) const;
  unsigned getIntField(int col, unsigned nullValue = 0) const;
  unsigned getIntField(const char* name, unsigned nullValue = 0) const;
  long long getInt64Field(int col, long long nullValue = 0) const;
  long long getInt64Field(const char* name, long long nullValue = 0) const;
  double getFloatField(int col, double nullValue = 0.0) const;
  double getFloatField(const char* name, double nullValue = 0.0) const;
  const char* getStringField(int col, const char* nullValue = "") const;
  const char* getStringField(const char* name, const char* nullValue = "") const;
  void finalize();

 private:
  void checkResults() const;
  int indexOf(const char* name) const;

  int m_nCols = 0;
  int m_nRows = 0;
  int m_nCurrentRow = 0;
  char** m_paszResults = nullptr;
};

// printf-style SQL text made by SQLite's formatter (%q, %Q, %w available).
class QEBDBCtrolBuffer {
 public:
  QEBDBCtrolBuffer() = default;
  QEBDBCtrolBuffer(const QEBDBCtrolBuffer&) = delete;
  QEBDBCtrolBuffer& operator=(const QEBDBCtrolBuffer&) = delete;
  ~QEBDBCtrolBuffer();

  const char* format(const char* fmt, ...);
  void clear();
  operator const char*() const { return m_pBuf; }

 private:
  char* m_pBuf = nullptr;
};

// Binary data in a text form without zero bytes and quotes
// (qebdb_encode_binary below).
class QEBDBCtrolBinary {
 public:
  QEBDBCtrolBinary() = default;
  QEBDBCtrolBinary(const QEBDBCtrolBinary&) = delete;
  QEBDBCtrolBinary& operator=(const QEBDBCtrolBinary&) = delete;
  ~QEBDBCtrolBinary();

  void setBinary(const unsigned char* data, int length);
  void setEncoded(const unsigned char* text);
  const unsigned char* getEncoded();
  const unsigned char* getBinary();
  int getBinaryLength();
  void clear();

 private:
  unsigned char* allocBuffer(int size);

  unsigned char* m_pBuf = nullptr;
  int m_nBinaryLen = 0;
  int m_nBufferLen = 0;
  int m_nEncodedLen = 0;
  bool m_bEncoded = false;
};

// Encodes n bytes into a zero-terminated text free of zero bytes and of
// the quote character; answers its length without the terminator.
// `out` needs room for n * 257 / 254 + 3 bytes.
int qebdb_encode_binary(const unsigned char* in, int n, unsigned char* out);
// Decodes a zero-terminated text made by qebdb_encode_binary; answers the
// number of bytes written, or -1 for a text that is not such an encoding.
// `out` needs room for strlen(in) bytes and may be `in` itself.
int qebdb_decode_binary(const unsigned char* in, unsigned char* out);
