// The channel list proper: every channel record, the group tree and the
// indexes the channel manager's queries use. Applies full and incremental
// static-list answers, raises an event per difference and writes the
// ChannelList.xml cache.
//
// Changes run with the list mutex held by the caller (the refresh thread;
// a subscription refresh on the caller's thread). The mutex is recursive
// so that a caller holding it may use the copying queries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/channel/channel_event.h"
#include "service/channel/channel_records.h"
#include "service/channel/group_tree.h"
#include "service/channel/subscribe_update.h"

class CXml;
class CXmlNode;
class CDynamicUpdate;

class CStaticUpdate final : public ISubscribeChannelList {
 public:
  static constexpr const char* kInitialVersion = "2007-06-10 08:18:36";
  // Deeper group nesting is refused: each level costs stack in the walk,
  // the writer and the tree's destruction.
  static constexpr int kMaxGroupDepth = 256;

  CStaticUpdate();
  ~CStaticUpdate();
  CStaticUpdate(const CStaticUpdate&) = delete;
  CStaticUpdate& operator=(const CStaticUpdate&) = delete;

  bool Initialize(IEventDeliverer* deliverer);
  // 0 full list applied, 1 increment applied, -1 otherwise.
  int UpdateStaticInfo(CXml& answer, std::string& version, std::string& country, bool signedIn,
                       CDynamicUpdate* dynamic, CSubscribeUpdate* subscribe);
  bool SaveChannelList(const char* path, const char* version, const CDynamicUpdate* dynamic);

  _CHANNEL_ITEM* FindChannelByID(std::uint32_t id) const override;
  _CHANNEL_ITEM* FindChannelByNum(std::uint32_t num) const;
  CGroupNode* FindGroup(std::uint32_t id) const;
  CGroupNode* GetRootGroup() const { return m_root.get(); }
  std::set<std::uint32_t> GetChannelGroupSet(std::uint32_t id) const;
  unsigned GetAllChannelsCount() const { return static_cast<unsigned>(m_numIndex.size()); }
  unsigned GetAllGroupsCount() const { return static_cast<unsigned>(m_groupIndex.size()); }
  _CHANNEL_ITEM* GetChannelByIndex(unsigned i) const;
  std::uint32_t FindFullID(std::uint32_t id) const;
  std::uint32_t FindStreamID(std::uint32_t id) const;
  bool GetURL(std::uint32_t id, std::string& out) const;
  const std::set<std::string>& GetLanguages() const { return m_languages; }

  // Clears every channel's subscribed flag (sign-out).
  void BanAllSubscribe() override;
  // Sets one channel's subscription fields; raises the show-status event
  // when its status changed. Used by the subscribed list.
  IEventDeliverer* Deliverer() const { return m_deliverer; }

  void Lock_Channellist() { m_listMutex.lock(); }
  bool Trylock_Channellist() { return m_listMutex.try_lock(); }
  void Unlock_Channellist() { m_listMutex.unlock(); }
  std::recursive_mutex& ListMutex() { return m_listMutex; }

  static std::uint32_t CompareChannelInfo(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b);
  static void CopyChannelInfo(_CHANNEL_ITEM* t, const _CHANNEL_ITEM* s, std::uint32_t mask);

 private:
  struct ApplyContext {
    bool signedIn = false;
    CDynamicUpdate* dynamic = nullptr;
    CSubscribeUpdate* subscribe = nullptr;
    std::string* country = nullptr;
  };

  bool ApplyFull(CXmlNode& root, ApplyContext& ctx);
  bool ApplyIncrement(CXmlNode& root, ApplyContext& ctx);
  bool ReadChannel(CXmlNode& ch, bool full, bool increment, ApplyContext& ctx);
  bool ReadGroup(CXmlNode& g, CGroupNode* parent, bool full, int depth);
  bool ReadLocale(CXmlNode& locale, ApplyContext& ctx);
  bool PlaceGroup(CXmlNode& g, CGroupNode* parent, bool full, CGroupNode** out);
  void MoveNumber(_CHANNEL_ITEM* rec, std::uint32_t num);
  void SetStreamParts(std::uint32_t id, std::uint32_t fchid);
  void DeleteChannel(std::uint32_t id, bool forgetFullId);
  void DeleteGroupBranch(CGroupNode* node);
  void DeleteUnseenGroups();
  void FinishCommon();
  void InsertTopOrder(std::uint32_t sortIndex, std::uint32_t groupId);
  void UpdateTopOrder(std::uint32_t sortIndex, std::uint32_t groupId);
  void RemoveTopOrder(std::uint32_t groupId);
  void Raise(unsigned id, unsigned param, void* data);
  void DoCommand();
  static std::uint32_t NodeId(const CGroupTreeBase* node);

  std::map<std::uint32_t, std::set<std::uint32_t>> m_groupSets;
  std::map<std::uint32_t, bool> m_groupMarks;
  std::map<std::uint32_t, CGroupNode*> m_groupIndex;
  std::map<std::uint32_t, _CHANNEL_ITEM*> m_numIndex;
  std::map<std::uint32_t, std::unique_ptr<_CHANNEL_ITEM>> m_idIndex;
  std::map<std::uint32_t, std::unique_ptr<_STREAM_INFO>> m_streamParts;
  std::map<std::uint32_t, std::uint32_t> m_fullIds;
  IEventDeliverer* m_deliverer = nullptr;
  std::map<std::uint32_t, bool> m_channelMarks;
  std::set<std::string> m_languages;
  std::vector<_GROUP_INDEXID> m_topOrder;
  bool m_orderChanged = false;
  std::unique_ptr<CGroupNode> m_root;
  std::recursive_mutex m_listMutex;
};
