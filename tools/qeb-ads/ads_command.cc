// qeb-ads ads: lists what the ad and file store holds, one line per ad
// with its file row and one per template:
//   AD <file id> <type id> <status> <size> "<extension>" <template id>
//   TEMPLATE <id> <version> <size>
// The store is opened (created when missing) in [paths] user_folder. A
// store that cannot be opened prints its result code on standard error and
// the command ends with 1.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "ads/store/db_operator.h"
#include "base/settings.h"
#include "commands.h"

namespace {

// Extensions come from downloaded ad lists: control characters and
// quotes are shown escaped, so they cannot break the line or the terminal.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int RunAds(int /*argc*/, char** /*argv*/) {
  const std::string folder = qeb::settings::UserFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  CDBOperator store(eDBQEB);
  unsigned rc = store.Initialize(folder.c_str(), "UserData", false);
  if (rc != DB_OK) {
    std::fprintf(stderr, "%u\n", rc);
    return 1;
  }

  std::map<unsigned, _tagAdFileInfo*> ads;
  rc = store.GetAdFileList(0, ads);
  for (const auto& [id, ad] : ads) {
    if (rc == DB_OK) {
      std::printf("AD %u %u %u %u %s %u\n", ad->nFileID, ad->nTypeID, ad->nStatus, ad->nFileSize,
                  Quoted(ad->strExtension).c_str(), ad->nAdTemplateID);
    }
    delete ad;
  }
  if (rc != DB_OK) {
    std::fprintf(stderr, "%u\n", rc);
    return 1;
  }

  std::vector<_tagADTemplateInfo> templates;
  rc = store.GetAdTemplate(templates, false, 0);
  for (const _tagADTemplateInfo& t : templates) {
    if (rc != DB_OK) break;
    std::vector<_tagADTemplateInfo> one;
    rc = store.GetAdTemplate(one, true, static_cast<int>(t.nID));
    std::size_t size = one.empty() ? 0 : one.front().strContent.size();
    if (rc == DB_OK) std::printf("TEMPLATE %u %u %zu\n", t.nID, t.nVersion, size);
  }
  if (rc != DB_OK) {
    std::fprintf(stderr, "%u\n", rc);
    return 1;
  }
  return 0;
}

}  // namespace

QEB_ADS_COMMAND("ads", RunAds, "ads    list the stored ads and templates");
