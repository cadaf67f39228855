// Records of files and file types shared by the updaters.
#pragma once

#include <cstdint>
#include <string>

// A downloaded file.
struct _tagFileInfo {
  std::uint32_t nFileID = 0;
  std::uint32_t nFileVersion = 0;
  std::uint32_t nTypeID = 0;  // 1 picture, 2 logo, 3 ad, 4 other, 5 template
  std::uint32_t nFileSize = 0;
  std::string strFileName;
  std::string strExtension;
  std::string strChecksum;  // SHA-512 as hex text; may be empty
};

// One file type's update state.
struct _tagFileTypeInfo {
  std::uint32_t nTypeID = 0;
  std::string strTypeName;
  std::uint64_t nVersion = 0;          // time stamp of the last list
  std::uint32_t nRequestInterval = 0;  // seconds
  std::int32_t nLastUpdateTime = 0;    // seconds since 1970
};
