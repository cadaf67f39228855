// The value records that carry files, advertisements, file types and ad
// templates between the updaters, the download manager, the store and the
// ad server.
//
// Plain values: copying copies every field (sets and texts deeply), and
// nothing is shared, so a copy may be handed to another thread. Lists the
// store hands out hold records made with `new`; the receiver deletes them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Kinds of downloaded file (File_Info.Type_ID, File_Type rows).
enum EFileType : std::uint32_t {
  FILE_TYPE_CHANNEL_PICTURE = 1,
  FILE_TYPE_CHANNEL_LOGO = 2,
  FILE_TYPE_ADVERTISEMENT = 3,
  FILE_TYPE_OTHER = 4,
  FILE_TYPE_AD_TEMPLATE = 5,
};

// Usage types of default (fallback) advertisements: for the start
// position, the interstitial position, both. The targeting query never
// offers them.
inline constexpr std::uint32_t AD_USAGE_DEFAULT_START = 65537;
inline constexpr std::uint32_t AD_USAGE_DEFAULT_INTER = 65538;
inline constexpr std::uint32_t AD_USAGE_DEFAULT_BOTH = 65539;

// File status meaning "content stored completely": only such ads are
// offered. 3 is written while the content is being stored.
inline constexpr std::uint32_t AD_FILE_STATUS_STORING = 3;
inline constexpr std::uint32_t AD_FILE_STATUS_COMPLETE = 4;

// A downloaded file (File_Info).
struct _tagFileInfo {
  std::uint32_t nFileID = 0;       // file_id
  std::uint32_t nFileVersion = 0;  // fileVersion
  std::uint32_t nTypeID = 0;       // Type_ID (EFileType)
  std::uint32_t nFileSize = 0;     // fileSize, bytes
  std::string strFileName;         // FileName
  std::string strExtension;        // externsion
  std::string strChecksum;         // checksum
};

// The download part of every downloadable record.
struct _tagDownloadInfo {
  std::uint32_t nStatus = 0;          // the item's state (each updater's values)
  std::uint64_t nDownloadTime = 0;    // carried to and from the store
  std::set<std::string> setUrls;      // where the item can be fetched
  std::uint32_t nUrlIndex = 0;        // position in setUrls of the URL in use
};

// An advertisement: file fields, download fields, then the ad fields.
struct _tagAdFileInfo : _tagFileInfo, _tagDownloadInfo {
  std::uint32_t nAdVersion = 0;          // adVersion (stored as an integer)
  std::uint32_t nAppType = 0;            // AppType (0: every application)
  std::uint32_t nUsageType = 0;          // usageType
  std::string strChannels;               // channels (number rule text)
  std::string strTimesRules;             // TimesRules (play limits)
  std::string strClickURL;               // ClickURL
  std::set<std::uint32_t> setGroups;     // rows of ad_Group (0xFFFFFFFF: every group)
  std::set<std::string> setLanguages;    // rows of ad_Language ("*": every language)
  std::uint64_t nStartTime = 0;          // starttime, seconds since 1970
  std::uint64_t nEndTime = 0;            // endtime, seconds since 1970
  std::uint32_t nDuration = 0;           // duration, seconds
  std::uint32_t nPlayedCount = 0;        // PlayedCount
  std::uint32_t nCPM = 0;                // cpm
  std::uint32_t nAdTemplateID = 0;       // adTemplateID (0: none)
  std::uint32_t nPreDuration = 0;        // preDuration, seconds
  std::string strLocalFile;              // not stored: the downloaded file's path
  std::string strAffiliateID;            // affiliateID
  std::uint32_t nCmd = 0;                // cmd
  std::string strAge;                    // age
  std::uint32_t nGender = 0;             // gender
  std::uint32_t nStopOnClick = 0;        // stopOnClick
};

// A row of File_Type.
struct _tagFileTypeInfo {
  std::uint32_t nTypeID = 0;           // Type_ID
  std::string strTypeName;             // TypeName
  std::uint64_t nVersion = 0;          // Version
  std::uint32_t nRequestInterval = 0;  // RequestInterval, seconds
  std::int32_t nLastUpdateTime = 0;    // LastUpdateTime, seconds
};

// An HTML ad template; only the first three fields are stored.
struct _tagADTemplateInfo {
  std::uint32_t nID = 0;       // AdTemplate.id
  std::uint32_t nVersion = 0;  // AdTemplate.version
  std::string strContent;      // AdTemplate.content (text)
  std::string strChecksum;
  std::string strURL;
  std::string strLocalFile;
  std::uint32_t nStatus = 0;
};
