/*
 * Defines the schema texts declared in db_schema.h: nine CREATE TABLE statements, the table names
 * exactly as those statements spell them, the three transaction statements and the five File_Type
 * rows written at creation. kSchemaTables holds each CREATE text next to its table name, in
 * creation order. kFileTypeRows are complete INSERTs whose values follow File_Type's column order.
 */
#include "ads/store/db_schema.h"

// File_Type has one row per file kind, keyed by Type_ID; the rows in kFileTypeRows fill its five
// columns in this order.
const char* const szCreateTableFileType =
    "CREATE TABLE File_Type (Type_ID INTEGER NOT NULL, TypeName TEXT NOT NULL, "
    "RequestInterval INTEGER NOT NULL, Version INTEGER NOT NULL, "
    "LastUpdateTime INTEGER NOT NULL, PRIMARY KEY (Type_ID));";
// The key is the pair (file_id, Type_ID), so one file_id may appear once per type. Column names
// such as externsion must be used in SQL exactly as written here.
const char* const szCreateTableFileinfo =
    "CREATE TABLE File_Info (file_id INTEGER NOT NULL, Type_ID INTEGER NOT NULL, "
    "FileName TEXT, fileSize INTEGER NOT NULL, MaxSegSize INTEGER NOT NULL, "
    "externsion TEXT NOT NULL, checksum TEXT, status INTEGER NOT NULL, downloadtime INTEGER, "
    "fileVersion INTEGER NOT NULL, PRIMARY KEY (file_id, Type_ID));";
// One row per file_id. The columns before ClickURL are NOT NULL and have no default, so any insert
// must supply them; the later ones may be left NULL.
const char* const szCreateTableAdFileinfo =
    "CREATE TABLE AdFile_Info (file_id INTEGER NOT NULL, starttime INTEGER NOT NULL, "
    "endtime INTEGER NOT NULL, duration INTEGER NOT NULL, channels TEXT NOT NULL, "
    "PlayedCount INTEGER NOT NULL, adVersion TEXT NOT NULL, usageType INTEGER NOT NULL, "
    "AppType INTEGER NOT NULL, TimesRules TEXT NOT NULL, ClickURL TEXT, cpm INTEGER, "
    "adTemplateID INTEGER, preDuration INTEGER, affiliateID TEXT, cmd INTEGER, age TEXT, "
    "gender INTEGER, stopOnClick INTEGER, PRIMARY KEY (file_id));";
// One BLOB per (file_id, segment_id); storing the same segment_id twice for one file fails the
// primary key.
const char* const szCreateTableFileContent =
    "CREATE TABLE file_content (file_id INTEGER NOT NULL, segment_id INTEGER NOT NULL, "
    "segment BLOB NOT NULL, SIZE INTEGER NOT NULL, PRIMARY KEY (file_id, segment_id));";
// file_url, ad_Group and ad_Language have no key, so a file may have any number of rows in each,
// duplicates included.
const char* const szCreateTableFileURL =
    "CREATE TABLE file_url (file_id INTEGER NOT NULL, Url TEXT NOT NULL, "
    "UrlType INTEGER NOT NULL);";
const char* const szCreateTableAdGroup =
    "CREATE TABLE ad_Group (file_id INTEGER NOT NULL, GroupID INTEGER NOT NULL);";
const char* const szCreateTableAdLanguage =
    "CREATE TABLE ad_Language (file_id INTEGER NOT NULL, langauge TEXT NOT NULL);";
// Keyed by (file_id, playedtime): recording the same played time twice for one file is a
// constraint failure.
const char* const szCreateTabledFilePlayTimeInfo =
    "CREATE TABLE ad_Playcount (file_id INTEGER NOT NULL, playedtime INTEGER NOT NULL, "
    "PRIMARY KEY (file_id, playedtime));";
const char* const szCreateTabledAdTemplate =
    "CREATE TABLE AdTemplate (id INTEGER NOT NULL, version INTEGER NOT NULL, "
    "content BLOB NOT NULL, PRIMARY KEY (id));";

const char* const szTableNameFileType = "File_Type";
const char* const szTableNameFileInfo = "File_Info";
const char* const szTableNameAdFileInfo = "AdFile_Info";
const char* const szTableNameFileContent = "file_content";
const char* const szTableNameFileUrl = "file_url";
const char* const szTableNameAdGroup = "ad_Group";
const char* const szTableNameAdLanguage = "ad_Language";
const char* const szTableNameAdFilePlayTimeInfo = "ad_Playcount";
const char* const szTableNameAdTemplate = "AdTemplate";

// IMMEDIATE takes SQLite's write lock at begin, so a competing writer is refused or waits out the
// busy time-out there rather than part-way through the transaction.
const char* const szBeginTranDML = "begin IMMEDIATE transaction;";
const char* const szEndTranDML = "commit transaction;";
const char* const szEndRollBackDML = "ROLLBACK transaction;";

// Nine entries, one for each CREATE text above.
const SchemaTable kSchemaTables[9] = {
    {szCreateTableFileType, szTableNameFileType},
    {szCreateTableFileinfo, szTableNameFileInfo},
    {szCreateTableAdFileinfo, szTableNameAdFileInfo},
    {szCreateTableFileContent, szTableNameFileContent},
    {szCreateTableFileURL, szTableNameFileUrl},
    {szCreateTableAdGroup, szTableNameAdGroup},
    {szCreateTableAdLanguage, szTableNameAdLanguage},
    {szCreateTabledFilePlayTimeInfo, szTableNameAdFilePlayTimeInfo},
    {szCreateTabledAdTemplate, szTableNameAdTemplate},
};

// Type_IDs 1 to 5; Version and LastUpdateTime start at 0. Type 3 is the one named Advertisement.
const char* const kFileTypeRows[5] = {
    "INSERT INTO File_Type VALUES(1,'ChannelPicture',86400,0,0);",
    "INSERT INTO File_Type VALUES(2,'ChannelLogo',86400,0,0);",
    "INSERT INTO File_Type VALUES(3,'Advertisement',86400,0,0);",
    "INSERT INTO File_Type VALUES(4,'OtherFile',86400,0,0);",
    "INSERT INTO File_Type VALUES(5,'AdTemplate',86400,0,0);",
};
