// Helpers of the store tests: fixtures made and databases read with the
// sqlite3 command-line program, so what the tests check never passes
// through the store's own writer or reader.
#pragma once

#include <string>

#include "ads/store/ad_records.h"

class CDBOperator;

namespace qeb::test {

// The fixture folder in the source tree.
std::string StoreFixtureDir();

// Runs the SQL text with `sqlite3 -batch` on the database file from the
// fixture folder (so ".read" finds its neighbours); returns the output.
// The test fails when sqlite3 does not exit with 0.
std::string Sqlite(const std::string& dbPath, const std::string& sql);

// Builds a database from a fixture script (a file in the fixture folder).
void MakeFixture(const std::string& dbPath, const std::string& script);

// The columns of every table as "table|cid|name|type|notnull|pk" lines,
// sorted by table name, then column position.
std::string ColumnListing(const std::string& dbPath);

// An advertisement record whose every stored field has a value of its own
// (derived from the id), so a field written to the wrong column shows.
_tagAdFileInfo SampleAd(unsigned id);

// Reads an ad's whole content through GetFileContent, segment by segment
// from 0 until the store answers something other than 0, skipping empty
// segments, as the ad server does. `last` gets the answer that ended it.
std::string ReadContent(CDBOperator& store, unsigned fileId, unsigned* last = nullptr);

}  // namespace qeb::test
