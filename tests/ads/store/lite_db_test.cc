// The SQL access layer: exceptions and their texts, connection, statement
// and query behaviour on failures, and the binary text encoding.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "ads/store/lite_db.h"
#include "common/test_util.h"
#include "store_test_util.h"

namespace {

using qeb::test::TempDir;

// Handing out copies of SQLite handles would close or finalize them twice.
static_assert(!std::is_copy_constructible_v<QEBDBCtrolDB>);
// Copy assignment of the connection is ruled out as well as copy construction, so no assignment
// can leave two objects holding the same SQLite handle.
static_assert(!std::is_copy_assignable_v<QEBDBCtrolDB>);
static_assert(!std::is_copy_constructible_v<QEBDBCtrolStatement>);
static_assert(!std::is_copy_constructible_v<QEBDBCtrolQuery>);
static_assert(!std::is_copy_constructible_v<QEBDBCtrolTable>);
// Moving must still work, because compileStatement, execQuery and getTable hand these objects back
// by value, as the tests below take them.
static_assert(std::is_move_constructible_v<QEBDBCtrolQuery>);
static_assert(std::is_move_constructible_v<QEBDBCtrolStatement>);

// Runs f and answers the exception it raised (code -12345 when none).
template <typename F>
QEBDBCtrolException Caught(F&& f) {
  // f is called once; only QEBDBCtrolException is turned into a value, and any other exception
  // type passes on to the test.
  try {
    f();
  } catch (const QEBDBCtrolException& e) {
    // The exception is copied out, so its text must survive copying, which TextIsNameCodeAndDetail
    // checks.
    return e;
  }
  // No test expects code -12345, so a call that should have raised but did not shows up as a
  // mismatch in the caller's EXPECT rather than an uncaught exception.
  return QEBDBCtrolException(-12345, "nothing raised");
}

// Each test gets a fresh database file in its own temporary directory, with table t holding two
// rows: one with a value in every column (the blob is the two bytes 00 FF) and one that is NULL in
// every column.
class LiteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("t.db");
    // open has to come first; on an unopened connection every operation raises "Database not
    // open".
    db_.open(path_.c_str());
    db_.execDML("create table t (a INTEGER, b TEXT, c BLOB);");
    db_.execDML("insert into t values (1, 'one', X'00FF');");
    // The all-NULL row lets the field tests check that defaults replace NULL values.
    db_.execDML("insert into t values (NULL, NULL, NULL);");
  }
  // Members are destroyed in reverse order, so db_ is closed before dir_ is destroyed.
  TempDir dir_;
  // Kept so that a second connection can open the same file.
  std::string path_;
  QEBDBCtrolDB db_;
};

// The message has the form NAME[code]: detail. Codes missing from the name table read
// UNKNOWN_ERROR, and a null detail gives an empty tail after the colon.
TEST(LiteDbException, TextIsNameCodeAndDetail) {
  struct Case {
    int code;
    const char* detail;
    const char* text;
  } cases[] = {
      {1000, "Invalid scalar query", "QEBDB_ERROR[1000]: Invalid scalar query"},
      {1, "x", "QEBDB_ERROR[1]: x"},
      {5, nullptr, "QEBDB_BUSY[5]: "},
      {0, "", "SQLITE_OK[0]: "},
      {101, "d", "QEBDB_DONE[101]: d"},
      {1001, "p", "QEBDB_PARAMETER[1001]: p"},
      {26, "n", "UNKNOWN_ERROR[26]: n"},
      {-1, "m", "UNKNOWN_ERROR[-1]: m"},
  };
  for (const Case& c : cases) {
    // errorCode returns the code unchanged, even for codes the name table lacks, such as 26 and
    // -1.
    QEBDBCtrolException e(c.code, c.detail);
    EXPECT_EQ(e.errorCode(), c.code);
    EXPECT_STREQ(e.errorMessage(), c.text);
  }
  // A text from SQLite's formatter is taken over and released (ASan checks).
  QEBDBCtrolException owned(7, sqlite3_mprintf("%s", "formatted"), true);
  // The third argument true hands the sqlite3_mprintf buffer to the exception; its text still
  // appears in the NAME[code] form.
  EXPECT_STREQ(owned.errorMessage(), "QEBDB_NOMEM[7]: formatted");
  // The copy must read the same text. Under ASan, a buffer released by both objects would be
  // reported.
  QEBDBCtrolException copy(owned);
  EXPECT_STREQ(copy.errorMessage(), owned.errorMessage());
}

// tableExists matches the name exactly, upper and lower case included, and treats the name as a
// value, so quotes inside it cannot widen the match.
TEST_F(LiteDbTest, ScalarsAndTableExistence) {
  EXPECT_TRUE(db_.tableExists("t"));
  EXPECT_FALSE(db_.tableExists("T"));  // names compare exactly
  // A mixed-case name like the store's own table shows the name is not lower-cased before
  // comparing.
  db_.execDML("create table AdFile_Info (x);");
  EXPECT_TRUE(db_.tableExists("AdFile_Info"));
  EXPECT_FALSE(db_.tableExists("adfile_info"));
  // A name is data, never SQL.
  EXPECT_FALSE(db_.tableExists("t' or '1'='1"));

  // execScalar returns the first column of the first row; 2 is the fixture's two rows.
  EXPECT_EQ(db_.execScalar("select count(*) from t;"), 2u);
  // A query with no rows is not a scalar: it raises code 1000 with a fixed text instead of
  // returning 0.
  QEBDBCtrolException e = Caught([&] { db_.execScalar("select a from t where a = 99;"); });
  EXPECT_EQ(e.errorCode(), 1000);
  EXPECT_STREQ(e.errorMessage(), "QEBDB_ERROR[1000]: Invalid scalar query");
}

// A NULL where a number is expected reads as 0, and the query's statement
// is finished: the connection goes on to write.
TEST_F(LiteDbTest, ScalarOfANullIsZeroAndTheConnectionStaysUsable) {
  db_.execDML("create table empty (n INTEGER);");
  db_.execDML("create table log (n INTEGER);");
  // The four queries reach NULL in different ways: a literal, an aggregate over no rows, a NULL
  // column, and a NULL first column ahead of a non-NULL one.
  for (const char* sql : {"select NULL;", "select max(n) from empty;", "select a from t where a is null;",
                          "select b, a from t where b is null;"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(db_.execScalar(sql), 0u);
    // Each pass writes inside an IMMEDIATE transaction right after its scalar, so a scalar that
    // left the connection unable to write fails in the very pass that caused it.
    db_.execDML("begin IMMEDIATE transaction;");
    db_.execDML("insert into log values (7);");
    db_.execDML("commit transaction;");
  }
  // Four passes each insert 7, so max 7 plus count 4 gives 11.
  EXPECT_EQ(db_.execScalar("select max(n) + count(*) from log;"), 11u);
  // Another connection sees the writes: nothing was left open.
  EXPECT_EQ(qeb::test::Sqlite(path_, "select count(*) from log;"), "4\n");
}

TEST_F(LiteDbTest, FieldAccessDefaultsAndBadIndexes) {
  // "a is null" sorts 0 before 1, so the row with values comes first and the all-NULL row second.
  QEBDBCtrolQuery q = db_.execQuery("select a, b, c from t order by a is null;");
  ASSERT_FALSE(q.eof());
  // A field can be given by name or by index. The default is used only for NULL, so the first row
  // returns its stored 1 and "one".
  EXPECT_EQ(q.getIntField("a", 7), 1);
  EXPECT_STREQ(q.getStringField("b", "dflt"), "one");
  int len = 0;
  // getBlobField returns a pointer and sets len to the byte count. The stored value starts with a
  // zero byte, so its length can only come from len.
  const unsigned char* blob = q.getBlobField("c", len);
  ASSERT_EQ(len, 2);
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[1], 0xFF);
  q.nextRow();
  ASSERT_FALSE(q.eof());
  // On the all-NULL row each typed getter returns its default: 7 for int, -3 for int64, "dflt" for
  // text.
  EXPECT_EQ(q.getIntField(0, 7), 7);
  EXPECT_EQ(q.getInt64Field(0, -3), -3);
  EXPECT_STREQ(q.getStringField(1, "dflt"), "dflt");
  EXPECT_TRUE(q.fieldIsNull("b"));

  // Every bad access raises code 1000, and the text tells a name error from an index error.
  struct Bad {
    const char* what;
    std::function<void()> run;
    const char* text;
  } bad[] = {
      {"unknown name", [&] { q.fieldIndex("zz"); }, "QEBDB_ERROR[1000]: Invalid field name requested"},
      {"null name", [&] { q.fieldIndex(nullptr); }, "QEBDB_ERROR[1000]: Invalid field name requested"},
      {"index -1", [&] { q.getIntField(-1); }, "QEBDB_ERROR[1000]: Invalid field index requested"},
      {"index = count", [&] { q.fieldValue(3); }, "QEBDB_ERROR[1000]: Invalid field index requested"},
  };
  // A null name is reported like an unknown one. For this three-column query only indexes 0 to 2
  // are valid, so both -1 and 3 are refused.
  for (const Bad& b : bad) {
    QEBDBCtrolException e = Caught(b.run);
    EXPECT_EQ(e.errorCode(), 1000) << b.what;
    EXPECT_STREQ(e.errorMessage(), b.text) << b.what;
  }
  // There are only two rows, so the second nextRow reaches the end.
  q.nextRow();
  EXPECT_TRUE(q.eof());
  // After finalize the query object only raises code 1000; it no longer answers even eof.
  q.finalize();
  EXPECT_EQ(Caught([&] { q.eof(); }).errorCode(), 1000);  // no statement any more
}

// A default-constructed connection has no handle. Each of the eight operations raises the same
// code 1000 text instead of reaching SQLite.
TEST(LiteDb, EveryOperationNeedsAnOpenConnection) {
  QEBDBCtrolDB db;
  std::vector<std::function<void()>> ops = {
      [&] { db.execDML("select 1;"); },       [&] { db.execQuery("select 1;"); },
      [&] { db.execScalar("select 1;"); },    [&] { db.tableExists("t"); },
      [&] { db.compileStatement("select 1;"); }, [&] { db.CheckDBIntegrity(); },
      [&] { db.getTable("select 1;"); },      [&] { db.IsDBOk(); },
  };
  for (auto& op : ops) {
    QEBDBCtrolException e = Caught(op);
    EXPECT_EQ(e.errorCode(), 1000);
    EXPECT_STREQ(e.errorMessage(), "QEBDB_ERROR[1000]: Database not open");
  }
  // Closing a connection that was never opened returns 0 instead of raising.
  EXPECT_EQ(db.close(), 0);
}

// One compiled statement alternates between successes and constraint failures. After a failed step
// it must still accept new bindings and run again.
TEST_F(LiteDbTest, StatementStaysUsableAfterAFailedStep) {
  db_.execDML("create table k (id INTEGER PRIMARY KEY, v TEXT NOT NULL);");
  // Parameters are numbered from 1, as in sqlite3_bind_*.
  QEBDBCtrolStatement st = db_.compileStatement("insert into k values (?, ?);");
  st.bind(1, 1);
  st.bind(2, "a");
  // execDML returns the number of changed rows, 1 for a single insert.
  EXPECT_EQ(st.execDML(), 1);
  // Same key again: SQLite's constraint code comes through unchanged.
  EXPECT_EQ(Caught([&] { st.execDML(); }).errorCode(), SQLITE_CONSTRAINT);
  // Only parameter 1 is rebound, yet the insert into the NOT NULL column succeeds. So the earlier
  // "a" in parameter 2 survived the failed step.
  st.bind(1, 2);
  EXPECT_EQ(st.execDML(), 1);
  // A NULL in the NOT NULL column gives the same constraint code as a duplicate key.
  st.bindNull(2);
  st.bind(1, 3);
  EXPECT_EQ(Caught([&] { st.execDML(); }).errorCode(), SQLITE_CONSTRAINT);
  // Only keys 1 and 2 were stored; the failed inserts added nothing.
  EXPECT_EQ(db_.execScalar("select count(*) from k;"), 2u);

  // A SQL text that does not compile raises the prepare's code.
  EXPECT_EQ(Caught([&] { db_.execQuery("selec 1;"); }).errorCode(), SQLITE_ERROR);
  // An unknown parameter index raises the binding's code and text.
  QEBDBCtrolException range = Caught([&] { st.bind(9, 1); });
  // 25 is SQLITE_RANGE, and the text names the kind of bind that failed.
  EXPECT_EQ(range.errorCode(), SQLITE_RANGE);
  EXPECT_STREQ(range.errorMessage(), "QEBDB_RANGE[25]: Error binding int param");
}

// A second connection holds the write lock. The exception must carry SQLite's own busy code, not
// the wrapper's 1000.
TEST_F(LiteDbTest, BusyFromAnotherConnectionKeepsItsCode) {
  QEBDBCtrolDB other;
  other.open(path_.c_str());
  other.execDML("begin IMMEDIATE transaction;");
  // With a 50 ms timeout, the blocked begin gives up quickly instead of stalling the test.
  db_.setBusyTimeout(50);
  // The retry logic of the ad server depends on seeing 5 here.
  EXPECT_EQ(Caught([&] { db_.execDML("begin IMMEDIATE transaction;"); }).errorCode(), SQLITE_BUSY);
  // Once the other connection commits, the same begin succeeds, so the failed attempt left db_
  // usable.
  other.execDML("commit transaction;");
  db_.execDML("begin IMMEDIATE transaction;");
  db_.execDML("commit transaction;");
}

// CheckDBIntegrity returns a bool and, when given a pointer, stores the SQLite code that made it
// fail. IsDBOk returns 0 for a healthy file.
TEST_F(LiteDbTest, IntegrityCheckOnHealthyAndForeignFiles) {
  EXPECT_TRUE(db_.CheckDBIntegrity());
  EXPECT_EQ(db_.IsDBOk(), 0);

  std::string junk = dir_.file("junk");
  // 4096 bytes of 'J' carry no SQLite header.
  qeb::test::WriteFile(junk, std::string(4096, 'J'));
  QEBDBCtrolDB j;
  j.open(junk.c_str());  // SQLite opens lazily; reading finds no database
  int why = 0;
  // The failure comes back as false with SQLITE_NOTADB in why, not as an exception.
  EXPECT_FALSE(j.CheckDBIntegrity(&why));
  EXPECT_EQ(why, SQLITE_NOTADB);
}

TEST_F(LiteDbTest, WholeTable) {
  // getTable reads the whole result at once, and setRow picks the current row. Rows count from 0,
  // so 1 is the NULL row and 2 is out of range.
  QEBDBCtrolTable t = db_.getTable("select a, b from t order by a is null;");
  EXPECT_EQ(t.numRows(), 2);
  EXPECT_EQ(t.numFields(), 2);
  EXPECT_STREQ(t.fieldName(1), "b");
  // Default 9 is ignored because a is 1 in row 0.
  EXPECT_EQ(t.getIntField("a", 9), 1u);
  t.setRow(1);
  EXPECT_TRUE(t.fieldIsNull(0));
  // A NULL text field returns the given default.
  EXPECT_STREQ(t.getStringField("b", "none"), "none");
  EXPECT_STREQ(Caught([&] { t.setRow(2); }).errorMessage(),
               "QEBDB_ERROR[1000]: Invalid row index requested");
  // After the move, t has no results: its accessors raise "Null Results pointer", and moved
  // answers instead.
  QEBDBCtrolTable moved(std::move(t));
  EXPECT_STREQ(Caught([&] { t.numRows(); }).errorMessage(),
               "QEBDB_ERROR[1000]: Null Results pointer");
  EXPECT_EQ(moved.numRows(), 2);
}

// ---------------------------------------------------------------- binary text

std::vector<unsigned char> Encode(const std::vector<unsigned char>& in) {
  // The buffer has in.size()*257/254 + 3 bytes. The 0xAA fill marks every byte the encoder did not
  // write.
  std::vector<unsigned char> out(in.size() * 257 / 254 + 3, 0xAA);
  // The return value is the encoded length without the terminating 0; the empty input gives 1.
  int n = qebdb_encode_binary(in.data(), static_cast<int>(in.size()), out.data());
  // Keeping n+1 bytes brings the terminating 0 into the compared vector.
  out.resize(static_cast<std::size_t>(n) + 1);
  return out;
}

// The expected bytes are worked out by hand. The first byte is the offset e, and each later byte
// is the input minus e, modulo 256. Results 0, 1 and 39 are written as the escape 1 followed by 1,
// 2 or 3.
TEST(LiteBinary, HandWorkedEncodings) {
  // 0, 1, 39: offsets 2, 3 and 41 are all free, so e = 2 and nothing is
  // escaped: 0-2 = 254, 1-2 = 255, 39-2 = 37.
  EXPECT_EQ(Encode({0, 1, 39}), (std::vector<unsigned char>{2, 254, 255, 37, 0}));
  // Empty input.
  EXPECT_EQ(Encode({}), (std::vector<unsigned char>{'x', 0}));
  // Every value once: each offset costs 3 escapes, the first (1) is kept;
  // 1 -> 1,1   2 -> 1,2   40 -> 1,3.
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> enc = Encode(all);
  // 1 offset byte + 256 values + 3 extra escape bytes (for inputs 1, 2 and 40) + the terminator =
  // 261.
  EXPECT_EQ(enc.size(), 1u + 256 + 3 + 1);
  EXPECT_EQ(enc[0], 1);
  EXPECT_EQ(enc[1], 255);  // 0 - 1
  // Inputs 1 and 2 follow as the escaped pairs 1,1 and 1,2.
  EXPECT_EQ((std::vector<unsigned char>(enc.begin() + 2, enc.begin() + 6)),
            (std::vector<unsigned char>{1, 1, 1, 2}));
}

// Every encoded byte before the terminator must avoid 0, which ends a C string, and 39, the single
// quote. Decoding must give back the original length and bytes.
TEST(LiteBinary, RoundTripsAndRejects) {
  std::vector<std::vector<unsigned char>> inputs = {
      {0}, {1}, {39}, {0, 0, 0}, {255, 255}, std::vector<unsigned char>(1000, 39)};
  std::vector<unsigned char> all;
  // Because 7 is odd, i*7 + r over i = 0..255 hits every byte value once per pass. That gives 768
  // bytes, with each value three times.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i * 7 + r));
  inputs.push_back(all);
  for (const auto& in : inputs) {
    std::vector<unsigned char> enc = Encode(in);
    for (std::size_t i = 0; i + 1 < enc.size(); ++i) {
      ASSERT_NE(enc[i], 0);
      ASSERT_NE(enc[i], 39);
    }
    // Each decoded result is shorter than its encoding, so enc.size() bytes are enough room.
    std::vector<unsigned char> out(enc.size());
    // Decoding reads up to the 0 terminator and returns the decoded byte count.
    int n = qebdb_decode_binary(enc.data(), out.data());
    ASSERT_EQ(n, static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(out, in);
  }
  struct Bad {
    std::vector<unsigned char> text;
  } bad[] = {{{5, 1, 4, 0}}, {{5, 1, 0}}, {{5, 9, 1, 7, 0}}};
  // Each bad text has an escape byte that is followed either by a value outside 1 to 3 or by the
  // terminator, and decoding returns -1.
  for (const Bad& b : bad) {
    std::vector<unsigned char> out(b.text.size());
    EXPECT_EQ(qebdb_decode_binary(b.text.data(), out.data()), -1);
  }
}

// QEBDBCtrolBinary takes either form and converts on demand. setEncoded followed by getBinary
// restores the bytes, including 0 and 39.
TEST(LiteBinary, BinaryObjectSwitchesForms) {
  const unsigned char bytes[] = {0, 1, 39, 200};
  QEBDBCtrolBinary b;
  b.setBinary(bytes, 4);
  // The encoded form is 0-terminated, so it can be copied as a C string.
  std::string encoded = reinterpret_cast<const char*>(b.getEncoded());
  QEBDBCtrolBinary c;
  c.setEncoded(reinterpret_cast<const unsigned char*>(encoded.c_str()));
  // The reported length is the 4 decoded bytes, not the length of the text.
  ASSERT_EQ(c.getBinaryLength(), 4);
  EXPECT_EQ(std::vector<unsigned char>(c.getBinary(), c.getBinary() + 4),
            std::vector<unsigned char>(bytes, bytes + 4));

  QEBDBCtrolBinary broken;
  const unsigned char text[] = {5, 1, 9, 0};
  // Escape 1 followed by 9 cannot be decoded. setEncoded accepts it, and the error is raised only
  // when getBinary decodes it.
  broken.setEncoded(text);
  EXPECT_STREQ(Caught([&] { broken.getBinary(); }).errorMessage(),
               "QEBDB_ERROR[1000]: Cannot decode binary");
}

}  // namespace
