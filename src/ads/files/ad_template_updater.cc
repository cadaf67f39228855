#include "ads/files/ad_template_updater.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ads/files/gmt_string.h"
#include "ads/files/xml_answer.h"
#include "base/string_utility.h"
#include "base/xml.h"

namespace {

using qeb::ads::EachChild;

}  // namespace

int CADTemplateUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                                   CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  if (OpenStore(listener, country, servers, downMgr, dataFolder, appInfo) != 0) return -1;
  std::vector<_tagADTemplateInfo> stored;
  if (m_pDB->GetAdTemplate(stored, false, 0) != 0) {
    UnInitialize();
    return -1;
  }
  for (auto& t : stored) {
    _tagADTemplateInfo cur;
    cur.nID = t.nID;
    cur.nVersion = t.nVersion;
    cur.nStatus = TEMPLATE_STORED;
    m_curList.push_back(cur);
  }
  ClearRound();
  return 0;
}

int CADTemplateUpdater::Update() {
  if (!m_pDB) return -1;
  const std::int64_t now = Now();
  if (IsDue(now)) {
    m_bTypeDue = false;
    std::string answer = PostToSrv(RequestVersionList());
    if (answer.empty() || ParseVersionList(answer) != 0) {
      BackOffStep(now);
    } else {
      ParseVersionListResult();
      RunInfoRound();
    }
  }
  SaveTypeWhenAllStored();
  return 0;
}

std::string CADTemplateUpdater::RequestVersionList() {
  const std::string version = VersionText();
  std::string text;
  CStringUtility::Format(text,
                         "<X_GET_AD_TMP_VERSION_LIST docver=\"%s\" version=\"%s\"> <APP>%s</APP> <APPVER>%s</APPVER> "
                         "<LOCALE> <COUNTRY>%s</COUNTRY> </LOCALE> <AFF>%d</AFF> </X_GET_AD_TMP_VERSION_LIST>",
                         "1.2", version.c_str(), m_pAppInfo ? m_pAppInfo->name : "",
                         m_pAppInfo ? m_pAppInfo->version : "", m_szCountry, m_pAppInfo ? m_pAppInfo->affiliate : 0);
  return text;
}

int CADTemplateUpdater::ParseVersionList(const std::string& answer) {
  CXml xml;
  auto root = ReadVersionAnswer(xml, answer, "X_GET_AD_TMP_VERSION_LIST_RESPONSE");
  if (!root) return -1;
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "R") == 0) {
      if (c->GetValue() == nullptr) return ok = false;
      long long r = std::atoll(c->GetValue());
      m_typeInfo.nRequestInterval =
          (r > kMaxRequestInterval || r < 0) ? kMaxRequestInterval : static_cast<std::uint32_t>(r);
    } else if (std::strcmp(c->GetName(), "AD_TMP") == 0) {
      const char* id = c->GetAttribute("ID");
      const char* v = c->GetAttribute("version");
      if (id == nullptr || v == nullptr) return ok = false;
      _tagADTemplateInfo t;
      t.nID = static_cast<std::uint32_t>(std::atoi(id));
      t.nVersion = static_cast<std::uint32_t>(std::atoi(v));
      t.nStatus = TEMPLATE_LISTED;
      m_newList.push_back(std::move(t));
    }
    return true;
  });
  if (!ok) {
    m_newList.clear();
    return -1;
  }
  return 0;
}

std::string CADTemplateUpdater::RequestInfoList() {
  std::string text;
  CStringUtility::Format(text, "<X_GET_AD_TMP_INFO_LIST docver=\"%s\"> <AFF>%d</AFF>", "1.2",
                         m_pAppInfo ? m_pAppInfo->affiliate : 0);
  for (const auto& t : m_newList) {
    CStringUtility::AppendFormat(text, "<AD_TMP ID=\"%d\" version=\"%d\"/>", static_cast<int>(t.nID),
                                 static_cast<int>(t.nVersion));
  }
  text += "</X_GET_AD_TMP_INFO_LIST>";
  return text;
}

int CADTemplateUpdater::ParseInfoList(const std::string& answer) {
  CXml xml;
  auto root = qeb::ads::AnswerRoot(xml, answer, "X_GET_AD_TMP_INFO_LIST_RESPONSE");
  if (!root) return -1;
  std::vector<_tagADTemplateInfo> list;
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "AD_TMP") != 0) return true;
    const char* id = c->GetAttribute("ID");
    auto u = c->GetChild("U");
    auto v = c->GetChild("V");
    auto sum = c->GetChild("C");
    if (id == nullptr || !u || !v || !sum || u->GetValue() == nullptr || v->GetValue() == nullptr ||
        sum->GetValue() == nullptr) {
      return ok = false;
    }
    _tagADTemplateInfo t;
    t.nID = static_cast<std::uint32_t>(std::atoi(id));
    t.strURL = u->GetValue();
    t.nVersion = static_cast<std::uint32_t>(std::atoi(v->GetValue()));
    t.strChecksum = sum->GetValue();
    t.nStatus = TEMPLATE_LISTED;
    list.push_back(std::move(t));
    return true;
  });
  if (!ok) return -1;
  m_newList.swap(list);
  return 0;
}

int CADTemplateUpdater::ParseInfoListResult() {
  // Templates do not expire; a stored one that is listed again is replaced.
  return MergeInfoList([](const _tagADTemplateInfo&) { return false; },
                       [this](_tagADTemplateInfo& cur, const _tagADTemplateInfo& n) {
                         m_pDB->UpdateAdTemplate(cur, false);
                         TakeNew(cur, n);
                         Queue(cur);
                       });
}

int CADTemplateUpdater::AddDownloadItem(_tagADTemplateInfo& t) {
  if (m_pDownMgr == nullptr || t.strURL.empty()) return -1;
  std::string file;
  CStringUtility::Format(file, "%s/%d.adt", m_strDataFolder.c_str(), static_cast<int>(t.nID));
  return StartDownload(t, t.strURL.c_str(), file, 1);
}

int CADTemplateUpdater::ReadFileToString(const std::string& path, std::string& text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  char piece[1024];
  for (;;) {
    std::size_t n = std::fread(piece, 1, 1023, f);
    if (n == 0) break;
    piece[n] = '\0';
    text.append(piece);  // a piece ends at its first NUL byte
  }
  std::fclose(f);
  return 0;
}

int CADTemplateUpdater::EventListen(unsigned, void* data, unsigned status) {
  std::unique_ptr<_tagADTemplateInfo> copy;
  _tagADTemplateInfo* cur = FinishedItem(data, copy);
  if (!copy) return 0;
  const std::string file = copy->strLocalFile;
  if (cur != nullptr) {
    // The list's digest is checked: a mismatch counts as a failed download.
    if (DownloadGood(status, *copy) && ReadFileToString(file, copy->strContent) == 0 &&
        m_pDB->UpdateAdTemplate(*copy, true) == 0) {
      cur->nStatus = TEMPLATE_STORED;
    } else {
      cur->nStatus = TEMPLATE_FAILED;
    }
  }
  unlink(file.c_str());
  return 0;
}
