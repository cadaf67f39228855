#include "ads/files/ads_file_updater.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ads/files/gmt_string.h"
#include "ads/files/xml_answer.h"
#include "ads/rules/rule_parser.h"
#include "base/diag.h"
#include "base/string_utility.h"
#include "base/xml.h"

namespace {

// The extension becomes part of a file name under the data folder.
bool IsSafeExtension(const std::string& ext) {
  if (ext.empty() || ext.size() > 16) return false;
  return std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

using qeb::ads::EachChild;

}  // namespace

void CADSFileUpdater::InitADFILEINFO(_tagAdFileInfo& ad) {
  ad = _tagAdFileInfo();
  // assign(1, '*'): GCC 12 at -O3 reports a false overlap for "= \"*\"".
  ad.strAge.assign(1, '*');
  ad.nGender = 6;
  ad.nStopOnClick = 0;
}

int CADSFileUpdater::Initialize(IEventListener* listener, const char* country, _ServiceInfo** servers,
                                CDownManager* downMgr, const char* dataFolder, CAppInfo* appInfo) {
  if (OpenStore(listener, country, servers, downMgr, dataFolder, appInfo) != 0) return -1;
  // Only completely stored ads survive a restart; anything half done is
  // removed and fetched again.
  std::map<unsigned, _tagAdFileInfo*> ads;
  unsigned rc = m_pDB->GetAdFileList(0, ads);
  std::set<unsigned> partial;
  for (auto& [id, ad] : ads) {
    if (rc == 0) {
      if (ad->nStatus == AD_ITEM_STORED) {
        m_curList.push_back(*ad);
      } else {
        partial.insert(id);
      }
    }
    delete ad;
  }
  if (rc == 0) rc = m_pDB->RemoveAdFileInfo(partial);
  if (rc != 0) {
    UnInitialize();
    return -1;
  }
  ClearRound();
  return 0;
}

int CADSFileUpdater::Update() {
  if (!m_pDB) return -1;
  const std::int64_t now = Now();
  if (IsDue(now)) {
    m_bTypeDue = false;
    std::string answer = PostToSrv(RequestVersionList());
    if (!answer.empty()) {
      int kind = ParseVersionList(answer);
      if (kind == 2) {
        BackOffStep(now);
      } else {
        if (kind == 0) ParseVersionListResult();
        RunInfoRound();
      }
    }
  }
  SaveTypeWhenAllStored();
  return 0;
}

std::string CADSFileUpdater::RequestVersionList() {
  const std::string version = VersionText();
  std::string text;
  CStringUtility::Format(text,
                         "<X_GET_AD_VERSION_LIST docver=\"%s\" version=\"%s\"> <APP>%s</APP> <APPVER>%s</APPVER> "
                         "<LOCALE> <COUNTRY>%s</COUNTRY> <S>%s</S> <C>%s</C> </LOCALE> <AFF>%d</AFF> "
                         "</X_GET_AD_VERSION_LIST>",
                         "1.2", version.c_str(), m_pAppInfo ? m_pAppInfo->name : "",
                         m_pAppInfo ? m_pAppInfo->version : "", m_szCountry, m_pAppInfo ? m_pAppInfo->localeS : "",
                         m_pAppInfo ? m_pAppInfo->localeC : "", m_pAppInfo ? m_pAppInfo->affiliate : 0);
  return text;
}

int CADSFileUpdater::ParseVersionList(const std::string& answer) {
  CXml xml;
  auto root = ReadVersionAnswer(xml, answer, "X_GET_AD_VERSION_LIST_RESPONSE");
  if (!root) return 2;
  const char* type = root->GetAttribute("type");
  if (type == nullptr) return 2;
  if (std::strcmp(type, "UC") == 0) return 1;
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "R") == 0) {
      if (c->GetValue() == nullptr) return ok = false;
      m_typeInfo.nRequestInterval = static_cast<std::uint32_t>(std::atoi(c->GetValue()));
    } else if (std::strcmp(c->GetName(), "AD") == 0) {
      const char* id = c->GetAttribute("ID");
      const char* v = c->GetAttribute("V");
      if (id == nullptr || v == nullptr) return ok = false;
      _tagAdFileInfo ad;
      InitADFILEINFO(ad);
      ad.nFileID = static_cast<std::uint32_t>(std::atoi(id));
      ad.nAdVersion = static_cast<std::uint32_t>(std::atoi(v));
      ad.nStatus = AD_ITEM_LISTED;
      m_newList.push_back(std::move(ad));
    }
    return true;
  });
  if (!ok) {
    m_newList.clear();
    return 2;
  }
  return 0;
}

std::string CADSFileUpdater::RequestInfoList() {
  std::string text;
  CStringUtility::Format(text, "<X_GET_AD_INFO_LIST docver=\"%s\"> <AFF>%d</AFF>", "1.2",
                         m_pAppInfo ? m_pAppInfo->affiliate : 0);
  for (const auto& ad : m_newList) {
    CStringUtility::AppendFormat(text, "<AD ID=\"%d\" V=\"%d\" />", static_cast<int>(ad.nFileID), 0);
  }
  text += "</X_GET_AD_INFO_LIST>";
  return text;
}

int CADSFileUpdater::ParseInfoList(const std::string& answer) {
  CXml xml;
  auto root = qeb::ads::AnswerRoot(xml, answer, "X_GET_AD_INFO_LIST_RESPONSE");
  if (!root) return -1;
  std::vector<_tagAdFileInfo> saved;
  saved.swap(m_newList);
  bool ok = true;
  EachChild(root.get(), [&](CXmlNode* c) {
    if (std::strcmp(c->GetName(), "AD") != 0) return true;
    bool skip = false;
    ok = ParseAd(c, &skip);
    return ok;
  });
  if (!ok) {
    // An invalid answer changes nothing.
    m_newList.swap(saved);
    return -1;
  }
  return 0;
}

bool CADSFileUpdater::ParseAd(CXmlNode* node, bool* skip) {
  const char* id = node->GetAttribute("ID");
  if (id == nullptr) return false;
  _tagAdFileInfo ad;
  InitADFILEINFO(ad);
  ad.nFileID = static_cast<std::uint32_t>(std::atoi(id));
  ad.nTypeID = FILE_TYPE_ADVERTISEMENT;
  // Required elements must be there with text.
  auto text = [node](const char* name, bool* present = nullptr) -> std::string {
    auto child = node->GetChild(name);
    if (present != nullptr) *present = child && child->GetValue() != nullptr;
    return child && child->GetValue() != nullptr ? child->GetValue() : "";
  };
  auto need = [&](const char* name, std::string* out) {
    bool present = false;
    *out = text(name, &present);
    return present;
  };
  std::string fv, s, ft, av, at, ut, df, ch, mx, g, lt, du, pdu, w, tid;
  if (!need("FV", &fv) || !need("S", &s) || !need("FT", &ft) || !need("AV", &av) || !need("AT", &at) ||
      !need("UT", &ut) || !need("DF", &df) || !need("CH", &ch) || !need("MX", &mx) || !need("G", &g) ||
      !need("LT", &lt) || !need("DU", &du) || !need("PDU", &pdu) || !need("W", &w) || !need("TID", &tid)) {
    return false;
  }
  auto l = node->GetChild("L");
  if (!l || l->GetAttribute("start") == nullptr || l->GetAttribute("end") == nullptr) return false;
  ad.nFileVersion = static_cast<std::uint32_t>(std::atol(fv.c_str()));
  ad.nFileSize = static_cast<std::uint32_t>(std::atoi(s.c_str()));
  ad.strExtension = ft;
  ad.strChecksum = text("C");
  if (auto rl = node->GetChild("RL")) {
    EachChild(rl.get(), [&](CXmlNode* u) {
      if (std::strcmp(u->GetName(), "U") == 0 && u->GetValue() != nullptr) ad.setUrls.insert(u->GetValue());
      return true;
    });
  }
  ad.nAdVersion = static_cast<std::uint32_t>(std::atoi(av.c_str()));
  ad.nAppType = static_cast<std::uint32_t>(std::atoi(at.c_str()));
  ad.nUsageType = static_cast<std::uint32_t>(std::atoi(ut.c_str()));
  if (std::atoi(df.c_str()) != 0) ad.nUsageType += 65536;
  ad.strChannels = ch;
  ad.strTimesRules = mx;
  qeb::ads::RuleParser::ParseGroupList(g, ad.setGroups);
  qeb::ads::RuleParser::ParseLanguageList(lt, ad.setLanguages);
  ad.nStartTime = static_cast<std::uint64_t>(CGmtString::String2GmtTime(l->GetAttribute("start")));
  ad.nEndTime = static_cast<std::uint64_t>(CGmtString::String2GmtTime(l->GetAttribute("end")));
  ad.nDuration = static_cast<std::uint32_t>(std::atoi(du.c_str()));
  ad.nPreDuration = static_cast<std::uint32_t>(std::atoi(pdu.c_str()));
  ad.nCPM = static_cast<std::uint32_t>(std::atoi(w.c_str()));
  ad.nAdTemplateID = static_cast<std::uint32_t>(std::atoi(tid.c_str()));
  ad.strAffiliateID = text("AFT");
  if (ad.strAffiliateID.empty()) ad.strAffiliateID.assign(1, '*');  // see InitADFILEINFO
  bool present = false;
  std::string v = text("CMD", &present);
  if (present) ad.nCmd = static_cast<std::uint32_t>(std::atoi(v.c_str()));
  v = text("AG", &present);
  if (present) ad.strAge = v;
  v = text("GR", &present);
  if (present) {
    int gr = std::atoi(v.c_str());
    ad.nGender = gr == 1 ? 2 : gr == 0 ? 3 : 6;
  }
  v = text("SOC", &present);
  if (present) ad.nStopOnClick = static_cast<std::uint32_t>(std::atoi(v.c_str()));
  if (ad.setUrls.empty()) {
    *skip = true;
    return true;
  }
  // The extension becomes part of a file name: anything but a short
  // alphanumeric text could reach outside the data folder.
  if (!IsSafeExtension(ad.strExtension)) {
    qeb::diag::Out("%s - refused extension of ad %u\n", "ParseInfoList", ad.nFileID);
    *skip = true;
    return true;
  }
  ad.nStatus = AD_ITEM_LISTED;
  m_newList.push_back(std::move(ad));
  return true;
}

int CADSFileUpdater::ParseInfoListResult() {
  const std::int64_t now = Now();
  auto expired = [now](const _tagAdFileInfo& n) { return static_cast<std::int64_t>(n.nEndTime) < now; };
  return MergeInfoList(expired, [&](_tagAdFileInfo& cur, const _tagAdFileInfo& n) {
    if (cur.nFileVersion == n.nFileVersion || expired(n)) {
      // Same file (or no longer shown): only the metadata changes.
      TakeNew(cur, n);
      cur.nStatus = AD_ITEM_STORED;
      if (m_pDB->SaveAdFileInfo(&cur, SAVE_AD_METADATA, nullptr) != 0) cur.nStatus = AD_ITEM_FAILED;
    } else {
      TakeNew(cur, n);
      m_pDB->RemoveAdFileInfo({cur.nFileID});
      Queue(cur);
    }
  });
}

int CADSFileUpdater::AddDownloadItem(_tagAdFileInfo& ad) {
  if (m_pDownMgr == nullptr || ad.nUrlIndex >= ad.setUrls.size() || !IsSafeExtension(ad.strExtension)) return -1;
  auto url = ad.setUrls.begin();
  std::advance(url, ad.nUrlIndex);
  std::string file;
  CStringUtility::Format(file, "%s/%d.%s.ad", m_strDataFolder.c_str(), static_cast<int>(ad.nFileID),
                         ad.strExtension.c_str());
  return StartDownload(ad, url->c_str(), file, 0);
}

int CADSFileUpdater::EventListen(unsigned, void* data, unsigned status) {
  std::unique_ptr<_tagAdFileInfo> copy;
  _tagAdFileInfo* cur = FinishedItem(data, copy);
  if (!copy) return 0;
  const std::string file = copy->strLocalFile;
  if (cur != nullptr) {
    // A digest in the list is checked: a mismatch counts as a failed
    // download of that URL.
    if (!DownloadGood(status, *copy)) {
      if (cur->nUrlIndex + 1 < cur->setUrls.size()) {
        ++cur->nUrlIndex;
        if (AddDownloadItem(*cur) != 0) cur->nStatus = AD_ITEM_FAILED;
      } else {
        cur->nStatus = AD_ITEM_FAILED;
      }
    } else {
      copy->nStatus = AD_ITEM_STORED;
      cur->nStatus = m_pDB->SaveAdFileInfo(copy.get(), SAVE_AD_WITH_CONTENT, file.c_str()) == 0 ? AD_ITEM_STORED
                                                                                                : AD_ITEM_FAILED;
    }
  }
  unlink(file.c_str());
  return 0;
}
