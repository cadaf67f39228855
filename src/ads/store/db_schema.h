// The store's schema (version 6): the nine CREATE statements, the table
// names as created, the File_Type rows written at creation and the
// transaction texts. Column order matters: several statements insert
// positionally.
#pragma once

extern const char* const szCreateTableFileType;
extern const char* const szCreateTableFileinfo;
extern const char* const szCreateTableAdFileinfo;
extern const char* const szCreateTableFileContent;
extern const char* const szCreateTableFileURL;
extern const char* const szCreateTableAdGroup;
extern const char* const szCreateTableAdLanguage;
extern const char* const szCreateTabledFilePlayTimeInfo;
extern const char* const szCreateTabledAdTemplate;

extern const char* const szTableNameFileType;
extern const char* const szTableNameFileInfo;
extern const char* const szTableNameAdFileInfo;
extern const char* const szTableNameFileContent;
extern const char* const szTableNameFileUrl;
extern const char* const szTableNameAdGroup;
extern const char* const szTableNameAdLanguage;
extern const char* const szTableNameAdFilePlayTimeInfo;
extern const char* const szTableNameAdTemplate;

extern const char* const szBeginTranDML;    // "begin IMMEDIATE transaction;"
extern const char* const szEndTranDML;      // "commit transaction;"
extern const char* const szEndRollBackDML;  // "ROLLBACK transaction;"

// The nine tables in creation order, CREATE text and name side by side.
struct SchemaTable {
  const char* create;
  const char* name;
};
extern const SchemaTable kSchemaTables[9];

// The File_Type rows written at creation.
extern const char* const kFileTypeRows[5];
