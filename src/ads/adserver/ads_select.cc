// Ad selection: sessions, CPM order, play limits and play history.
// Request worker only, except AddPlayCount (response worker), which
// touches the store alone.
#include <algorithm>
#include <vector>

#include "ads/adserver/ads_server.h"
#include "ads/rules/rule_parser.h"
#include "ads/store/db_operator.h"
#include "service/app_info.h"

namespace qeb::ads {

namespace {

// The age every selection is made for.
constexpr std::uint32_t kSelectionAge = 20;
// Play records kept per ad unless its rules need more.
constexpr std::uint32_t kDefaultKeep = 1000;
// Start ads keep only the best few candidates.
constexpr std::size_t kStartCandidates = 3;

}  // namespace

// Seeds the generator with seedValue before anything else, even when there is nothing to shuffle.
// With `whole` set it makes n random swaps across the whole range. Otherwise it finds runs of
// neighbours that `equal` reports equal to the run's first entry, and shuffles each run of two or
// more in place with the same seed. Unequal entries keep their relative order, so CPMs 5,5,7 can
// become 5',5,7 but never 7,5,5.
void CSelectAdsCombination::RandomizeOrder(_tagAdFileInfo** first, int n, bool whole,
                                           bool (*equal)(const _tagAdFileInfo&, const _tagAdFileInfo&),
                                           const std::function<void(unsigned)>& seed,
                                           const std::function<int()>& random, unsigned seedValue) {
  seed(seedValue);
  if (n < 2) return;
  if (whole) {
    for (int k = 0; k < n; ++k) {
      // i and j are drawn independently, so a round that lands on the same slot changes nothing.
      int i = random() % n;
      int j = random() % n;
      if (i != j) std::swap(first[i], first[j]);
    }
    return;
  }
  // Stops at n-2 because a run needs at least two entries.
  for (int i = 0; i <= n - 2; ++i) {
    int j = i + 1;
    while (j < n && equal(*first[j], *first[i])) ++j;
    if (j - i >= 2) RandomizeOrder(first + i, j - i, true, equal, seed, random, seedValue);
  }
}

// A hit is returned where it stands and is not moved to the front. A miss creates the session at
// the front, first dropping the back entry once kMaxSessions are held. Eviction therefore follows
// creation order, not last use.
SSessionInfo& CAdsServer::FindSession(const std::string& session, bool& found) {
  for (auto& s : m_sessions) {
    if (s.m_strSession == session) {
      found = true;
      return s;
    }
  }
  if (m_sessions.size() > kMaxSessions - 1) m_sessions.pop_back();
  m_sessions.emplace_front();
  m_sessions.front().m_strSession = session;
  found = false;
  return m_sessions.front();
}

unsigned CAdsServer::SelectAd(const std::string& session, bool start, std::uint32_t channelId,
                              const std::set<std::uint32_t>& groups, const std::string& language,
                              std::uint32_t appType, _tagAdFileInfo& out, std::uint32_t budget) {
  bool found = false;
  SSessionInfo& s = FindSession(session, found);
  int chosen = -1;
  if (found) {
    chosen = SelectAdByCPM(s, budget, start, nullptr, channelId, out);
  } else {
    std::set<_tagAdFileInfo*> candidates;
    std::set<unsigned> groupSet(groups.begin(), groups.end());
    // Retry may run this more than once. Each try frees and clears what the last one loaded, so a
    // failed partial load neither leaks nor leaves duplicates.
    unsigned rc = Retry([&] {
      for (auto* c : candidates) delete c;
      candidates.clear();
      return m_pDB->GetAdList(1, language, groupSet, "", 2, start ? 1 : 2, appType, candidates);
    });
    if (rc == 0) chosen = SelectAdByCPM(s, budget, start, &candidates, channelId, out);
    // The session keeps its own copies, so the store's records are freed here whatever the
    // outcome.
    for (auto* c : candidates) delete c;
  }
  // 0 means SelectAdByCPM filled `out`; -1 (nothing fits) falls through to the store's default ad.
  if (chosen == 0) return 0;
  unsigned fileId = 0;
  unsigned rc = Retry([&] { return m_pDB->GetDefaultFileID(fileId, start, 0); });
  if (rc != 0) return rc;
  _tagAdFileInfo fallback;
  rc = Retry([&] {
    fallback = _tagAdFileInfo();
    return m_pDB->GetAdFileInfo(fileId, fallback);
  });
  if (rc != 0) return rc;
  // The default ad goes out with duration 0, as on the af == 0 path of ProcessRequest.
  fallback.nDuration = 0;
  out = fallback;
  return 0;
}

// Keeps the session's candidates in ascending CPM order and hands out the highest one that fits
// the budget, removing it. Returns 0 on a pick and -1 when none fits.
int CAdsServer::SelectAdByCPM(SSessionInfo& session, std::uint32_t budget, bool start,
                              std::set<_tagAdFileInfo*>* candidates, std::uint32_t channelId, _tagAdFileInfo& out) {
  const std::uint64_t now = m_seams.now();
  if (candidates != nullptr) {
    for (_tagAdFileInfo* c : *candidates) {
      const std::uint32_t length = start ? c->nPreDuration : c->nDuration;
      if (length == 0 || static_cast<std::int32_t>(length) > static_cast<std::int32_t>(budget)) continue;
      if (!RuleParser::IsValidChannelID(channelId, c->strChannels)) continue;
      if (!RuleParser::IsValidChannelID(static_cast<std::uint32_t>(m_appInfo->affiliate), c->strAffiliateID)) continue;
      if (!RuleParser::IsValidChannelID(kSelectionAge, c->strAge)) continue;
      std::uint32_t largest = 0;
      if (IsUpToPlayLimit(*c, now, largest)) continue;
      // emplace leaves an earlier entry alone. Limits above the default keep are remembered so
      // DelPlayCount keeps enough history to judge them.
      if (largest > kDefaultKeep) session.m_keepCounts.emplace(c->nFileID, largest);
      _tagAdFileInfo copy = *c;
      copy.nDuration = length;
      // Inserts before the first higher CPM, so ties go after existing equals: a new 5 into 3,5,8
      // lands between 5 and 8.
      auto at = std::find_if(session.m_candidates.begin(), session.m_candidates.end(), [&](const _tagAdFileInfo& e) {
        return static_cast<std::int32_t>(e.nCPM) > static_cast<std::int32_t>(copy.nCPM);
      });
      session.m_candidates.insert(at, std::move(copy));
    }
    std::vector<_tagAdFileInfo*> order;
    for (auto& e : session.m_candidates) order.push_back(&e);
    std::vector<_tagAdFileInfo> shuffled;
    // Seeded with the current second, so with the default seams two selections in the same second
    // shuffle ties alike.
    CSelectAdsCombination::RandomizeOrder(order.data(), static_cast<int>(order.size()), false,
                                          &CSelectAdsCombination::CompareAdFileInfo, m_seams.seed, m_seams.random,
                                          static_cast<unsigned>(now));
    shuffled.reserve(order.size());
    for (auto* e : order) shuffled.push_back(*e);
    session.m_candidates.assign(shuffled.begin(), shuffled.end());
    // The list is ascending, so pop_front drops the lowest CPMs and keeps the best three.
    if (start) {
      while (session.m_candidates.size() > kStartCandidates) session.m_candidates.pop_front();
    }
  }
  for (auto it = session.m_candidates.rbegin(); it != session.m_candidates.rend(); ++it) {
    if (it->nDuration <= budget) {
      out = *it;
      // std::next(it).base() is the forward iterator to the same element that `it` names.
      session.m_candidates.erase(std::next(it).base());
      DelPlayCount(session.m_keepCounts, out.nFileID);
      return 0;
    }
  }
  return -1;
}

// Each rule maps a window in minutes to a play limit. For example, rule 60→3 at now=10000 counts
// plays since 6400, and 3 of them return true. A store failure also counts as limit reached.
bool CAdsServer::IsUpToPlayLimit(const _tagAdFileInfo& ad, std::uint64_t now, std::uint32_t& largest) {
  std::map<std::uint32_t, std::uint32_t> rules;
  RuleParse2::ParsePlayList(ad.strTimesRules, rules);
  largest = 0;
  for (const auto& [minutes, plays] : rules) {
    if (plays == kRuleAll) continue;
    largest = std::max(largest, plays);
    // 64-bit and clamped: a window longer than the time since 1970 counts
    // from 0 instead of wrapping into the future.
    std::uint64_t since = 0;
    if (minutes != kRuleAll) {
      const std::uint64_t span = 60ull * minutes;
      since = span < now ? now - span : 0;
    }
    unsigned count = 0;
    unsigned rc = Retry([&] { return m_pDB->GetAdFilePlaycountInfoItem(ad.nFileID, since, count); });
    // No records means no plays in the window, so this rule is not reached.
    if (rc == DB_NO_RESULT) continue;
    if (rc != 0 || count >= plays) return true;
  }
  return false;
}

// When total ≥ keep, deletes total−keep+1 so the coming play brings it back to keep. For example,
// keep 1000 and total 1000 deletes 1. A failed read counts as 0 and deletes nothing.
void CAdsServer::DelPlayCount(std::map<std::uint32_t, std::uint32_t>& keepCounts, std::uint32_t fileId) {
  unsigned total = 0;
  if (Retry([&] { return m_pDB->GetAdFilePlaycountInfoTotal(fileId, total); }) != 0) total = 0;
  auto it = keepCounts.find(fileId);
  const std::uint32_t keep = it != keepCounts.end() ? it->second : kDefaultKeep;
  if (keep <= total) {
    Retry([&] { return m_pDB->DeleteAdFilePlaycountInfo(fileId, total - keep + 1); });
  }
}

void CAdsServer::AddPlayCount(std::uint32_t fileId) {
  const std::uint64_t now = m_seams.now();
  unsigned rc = Retry([&] { return m_pDB->AddAdFilePlaycountInfo(fileId, now); });
  // A play already stored at this second is retried one second later, so two plays in the same
  // second both count.
  if (rc == DB_PLAY_EXISTS) Retry([&] { return m_pDB->AddAdFilePlaycountInfo(fileId, now + 1); });
  Retry([&] { return m_pDB->IncreaseAdCount(fileId); });
}

}  // namespace qeb::ads
