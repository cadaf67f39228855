/*
 * Maintains the static channel list: channel records owned by an id index, a number index, a group
 * tree under m_root whose nodes borrow those records, each channel's set of group ids, its full id
 * and stream parts, and the sorted order of the top-level groups. UpdateStaticInfo checks the XML
 * answer's root, result, version, docver and type, then runs ApplyFull or ApplyIncrement, which
 * read channels, groups and the locale, delete groups not seen, sort every group's channels by
 * number and rebuild the language set. Each change raises an event through the deliverer set by
 * Initialize, and DoCommand is called at fixed steps. SaveChannelList writes the current state
 * back as a full answer in the same form.
 */
#include "service/channel/static_update.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/xml.h"
#include "service/channel/dynamic_update.h"
#include "service/channel/subscribe_update.h"

namespace {

// Leading decimal number as atoi reads it, clamped instead of overflowing.
long long Decimal(const char* text) {
  // errno is cleared first because strtoll sets it only on overflow.
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  // A clamped LLONG_MAX has all ones in its low 32 bits, so after ChildNumber's 32-bit cast an
  // overflowing value reads as -1 and yields the default.
  if (errno == ERANGE) v = v < 0 ? LLONG_MIN : LLONG_MAX;
  return v;
}

// A child element's number; `def` when the child is missing, has no text or
// holds -1 (and, for the 16-bit flags, when its low 16 bits are all ones).
long long ChildNumber(CXmlNode& parent, const char* name, long long def, bool flag16 = false) {
  auto child = parent.GetChild(name);
  if (!child) return def;
  const char* v = child->GetValue();
  if (v == nullptr) return def;
  // Only the low 32 bits count: "4294967295" becomes -1 and gives the default.
  long long n = static_cast<std::int32_t>(Decimal(v));
  if (n == -1) return def;
  // For the 16-bit flags 65535 gives the default, as does 131071, whose low 16 bits are also all
  // ones.
  if (flag16 && (n & 0xFFFF) == 0xFFFF) return def;
  return n;
}

std::string ChildText(CXmlNode& parent, const char* name, const char* def, bool* present = nullptr) {
  auto child = parent.GetChild(name);
  const char* v = child ? child->GetValue() : nullptr;
  // `present` is true only when the child exists and has text.
  if (present != nullptr) *present = v != nullptr;
  return v != nullptr ? v : def;
}

std::string ChildLang(CXmlNode& parent, const char* name) {
  auto child = parent.GetChild(name);
  const char* l = child ? child->GetAttribute("L") : nullptr;
  // A missing child or L attribute gives "en".
  return l != nullptr ? l : "en";
}

// The name match is exact and case-sensitive.
bool Is(CXmlNode& node, const char* name) { return std::strcmp(node.GetName(), name) == 0; }

// Escapes every reserved character of a text or a double-quoted attribute.
// "%" keeps its old character reference so files stay as they were.
void AppendEscaped(std::string& out, const std::string& text, bool attribute) {
  // Newline and tab stay literal in element text but are escaped in attributes, where a parser
  // would otherwise turn them into spaces; a carriage return is escaped in both.
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '%': out += "&#37;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default: out += ch; break;
    }
  }
}

// One element of the cache file, written in its fixed layout.
struct OutElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<OutElement> children;
};

void Write(std::string& out, const OutElement& e, int level, bool isRoot) {
  // Three spaces of indent per level.
  std::string indent(static_cast<std::size_t>(level) * 3, ' ');
  out += indent;
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  }
  // An empty non-root element becomes self-closing; the root always gets an open and a close tag
  // even when empty.
  if (e.text.empty() && e.children.empty() && !isRoot) {
    out += "/>\n";
    return;
  }
  // An element with text is written on one line and its children are not written.
  if (!e.text.empty()) {
    out += '>';
    AppendEscaped(out, e.text, false);
    out += "</" + e.name + ">\n";
    return;
  }
  out += ">\n";
  for (const auto& c : e.children) Write(out, c, level + 1, false);
  out += indent + "</" + e.name + ">\n";
}

OutElement Leaf(const char* name, std::string text) {
  OutElement e;
  e.name = name;
  e.text = std::move(text);
  return e;
}

}  // namespace

// The root group has id 0, is indexed and marked seen from the start, so DeleteUnseenGroups never
// removes it; it borrows channel records like every other group.
CStaticUpdate::CStaticUpdate() : m_root(std::make_unique<CGroupNode>()) {
  auto* g = new _CHANNE_LGROUP;
  g->id = 0;
  g->name = "root";
  m_root->SetNode(g);
  m_root->SetOwnsItems(false);
  m_groupIndex[0] = m_root.get();
  m_groupMarks[0] = true;
}

CStaticUpdate::~CStaticUpdate() {
  // Resetting the root frees every group node and its payload; the group index only holds pointers
  // to those nodes, so it is cleared afterwards without being read.
  m_root.reset();
  m_groupIndex.clear();
  m_numIndex.clear();
  m_idIndex.clear();
  m_streamParts.clear();
}

bool CStaticUpdate::Initialize(IEventDeliverer* deliverer) {
  if (deliverer == nullptr) return false;
  m_deliverer = deliverer;
  return true;
}

void CStaticUpdate::Raise(unsigned id, unsigned param, void* data) {
  if (m_deliverer != nullptr) m_deliverer->DeliverEvent(id, param, data);
}

void CStaticUpdate::DoCommand() {
  if (m_deliverer != nullptr) m_deliverer->DoCommand();
}

std::uint32_t CStaticUpdate::NodeId(const CGroupTreeBase* node) {
  // 0xFFFFFFFF stands for a null node or one without a payload.
  return node != nullptr && node->GetNode() != nullptr ? node->GetNode()->id : 0xFFFFFFFFu;
}

std::uint32_t CStaticUpdate::CompareChannelInfo(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b) {
  return qeb::service::CompareChannelInfo(a, b);
}

void CStaticUpdate::CopyChannelInfo(_CHANNEL_ITEM* t, const _CHANNEL_ITEM* s, std::uint32_t mask) {
  qeb::service::CopyChannelInfo(t, s, mask);
}

// Returns 0 for an applied full list, 1 for an applied increment and -1 when the answer is
// rejected; `version` changes only on success.
int CStaticUpdate::UpdateStaticInfo(CXml& answer, std::string& version, std::string& country,
                                    bool signedIn, CDynamicUpdate* dynamic,
                                    CSubscribeUpdate* subscribe) {
  const char* op = "UpdateStaticInfo";
  auto root = answer.GetRoot();
  if (!root || !Is(*root, "X_GET_CHANNEL_LIST_RESPONSE")) {
    qeb::diag::Out("%s - XML root name is not correct.\n", op);
    return -1;
  }
  const char* result = root->GetAttribute("result");
  if (result == nullptr || std::strcmp(result, "success") != 0) {
    qeb::diag::Out("%s - XML file is not download successfully.\n", op);
    return -1;
  }
  const char* ver = root->GetAttribute("version");
  if (ver == nullptr) return -1;
  // The versions are compared as strings, not numbers: "10" sorts before "9" and would be ignored.
  if (std::strcmp(ver, version.c_str()) <= 0) {
    qeb::diag::Out("%s - Channel list is lastest. Ignored.\n", op);
    return -1;
  }
  const char* docver = root->GetAttribute("docver");
  if (docver == nullptr || std::strcmp(docver, "3.1") != 0) {
    qeb::diag::Out("%s - docver isn't correct.\n", op);
    return -1;
  }
  const char* type = root->GetAttribute("type");
  if (type == nullptr) return -1;
  // Cleared so only insertions and sort-index changes from this answer trigger the final sort.
  m_orderChanged = false;
  ApplyContext ctx;
  ctx.signedIn = signedIn;
  ctx.dynamic = dynamic;
  ctx.subscribe = subscribe;
  // A LOCALE element writes the country straight through this pointer, so it can change even when
  // the apply then fails.
  ctx.country = &country;
  std::string newVersion = ver;
  int kind;
  bool ok;
  if (std::strcmp(type, "full") == 0) {
    kind = 0;
    ok = ApplyFull(*root, ctx);
  } else if (std::strcmp(type, "increment") == 0) {
    kind = 1;
    ok = ApplyIncrement(*root, ctx);
  } else {
    qeb::diag::Out("%s - type isn't correct.\n", op);
    return -1;
  }
  if (!ok) return -1;
  version = newVersion;
  return kind;
}

bool CStaticUpdate::ReadLocale(CXmlNode& locale, ApplyContext& ctx) {
  auto c = locale.GetChild("COUNTRY");
  const char* v = c ? c->GetValue() : nullptr;
  if (v == nullptr) return false;
  *ctx.country = v;
  return true;
}

bool CStaticUpdate::ApplyFull(CXmlNode& root, ApplyContext& ctx) {
  if (!root.HasChildren()) return true;
  // Every group but the root starts unseen, and every known channel is marked unseen.
  for (auto& [id, seen] : m_groupMarks) seen = id == 0;
  for (auto& [id, rec] : m_idIndex) m_channelMarks[id] = false;

  bool allOk = true;
  auto kids = root.GetChildren();
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    bool ok = true;
    if (Is(*child, "CH")) {
      ok = ReadChannel(*child, true, false, ctx);
    } else if (Is(*child, "G")) {
      ok = ReadGroup(*child, m_root.get(), true, 1);
    } else if (Is(*child, "LOCALE")) {
      ok = ReadLocale(*child, ctx);
    }
    if (!ok) allOk = false;
  }
  // The answer is rejected only when some element failed and no channel is known at all; otherwise
  // partly bad answers are still applied.
  if (!allOk && m_idIndex.empty()) return false;

  std::vector<std::uint32_t> unseen;
  for (auto& [id, seen] : m_channelMarks) {
    // Unseen ids are collected first and then deleted together with their full ids.
    if (!seen && m_idIndex.count(id) != 0) unseen.push_back(id);
  }
  for (std::uint32_t id : unseen) DeleteChannel(id, true);
  m_channelMarks.clear();
  DoCommand();
  DeleteUnseenGroups();
  FinishCommon();
  // The sort runs only when a top-level group was inserted before an existing entry or a sort
  // index changed.
  if (m_orderChanged) m_root->Sort(group_Index_less, true);
  Raise(CHANNEL_EVENT_LIST_REPLACED, 0, nullptr);
  return true;
}

// Element results are ignored, so an increment is never rejected here.
bool CStaticUpdate::ApplyIncrement(CXmlNode& root, ApplyContext& ctx) {
  if (!root.HasChildren()) return true;
  for (auto& [id, seen] : m_groupMarks) seen = id == 0;
  auto kids = root.GetChildren();
  for (unsigned i = 0; i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (Is(*child, "CH")) {
      ReadChannel(*child, false, true, ctx);
    } else if (Is(*child, "G")) {
      ReadGroup(*child, m_root.get(), false, 1);
    } else if (Is(*child, "LOCALE")) {
      ReadLocale(*child, ctx);
    }
  }
  DoCommand();
  // An increment carries the whole group tree: groups it leaves out go.
  DeleteUnseenGroups();
  FinishCommon();
  return true;
}

void CStaticUpdate::FinishCommon() {
  // Every group's channels, at every level, are ordered by channel number.
  m_root->SortItem(channnel_Num_less, true);
  m_languages.clear();
  // The language set is rebuilt from every record's PL value.
  for (auto& [id, rec] : m_idIndex) m_languages.insert(rec->pl);
}

bool CStaticUpdate::ReadChannel(CXmlNode& ch, bool full, bool increment, ApplyContext& ctx) {
  std::uint32_t id = 0;
  std::uint32_t fchid = 0;
  std::uint16_t idForm = 0;
  // FCHID wins over CHID. Its upper 20 bits are the id, which must be positive: FCHID 8192 gives
  // id 2, while 4095 gives id 0 and is rejected.
  if (const char* f = ch.GetAttribute("FCHID")) {
    auto v = static_cast<std::int32_t>(Decimal(f));
    if ((v >> 12) <= 0) return false;
    fchid = static_cast<std::uint32_t>(v);
    id = fchid >> 12;
  } else if (const char* c = increment ? ch.GetAttribute("CHID") : nullptr) {
    auto v = static_cast<std::int32_t>(Decimal(c));
    if (v <= 0) return false;
    id = static_cast<std::uint32_t>(v);
    idForm = 1;
  } else {
    return false;
  }
  // The full id is stored before the rest of the element is checked, so it stays even when the
  // element is rejected below.
  if (idForm == 0) m_fullIds[id] = fchid;

  auto known = m_idIndex.find(id);
  if (increment) {
    const char* del = ch.GetAttribute("I");
    // A deletion of an unknown id fails; a known channel is deleted but its full id is kept.
    if (del != nullptr && std::strcmp(del, "D") == 0) {
      if (known == m_idIndex.end()) return false;
      DeleteChannel(id, false);
      return true;
    }
  }

  _CHANNEL_ITEM rec;
  rec.id = id;
  const char* af = ch.GetAttribute("AF");
  rec.af = af != nullptr ? static_cast<std::uint32_t>(Decimal(af)) : 1;
  bool hasName = false;
  rec.name = ChildText(ch, "N", "", &hasName);
  rec.nameLang = ChildLang(ch, "N");
  long long num = ChildNumber(ch, "NUM", -1);
  // A name with text and a NUM other than -1 are both required.
  if (!hasName || num == -1) return false;
  rec.num = static_cast<std::uint32_t>(num);
  bool hasDesc = false;
  std::string d = ChildText(ch, "D", "", &hasDesc);
  // Without a D element the channel number serves as the description.
  rec.SetDesc(hasDesc ? d : std::to_string(rec.num));
  rec.descLang = ChildLang(ch, "D");
  rec.subOnly = ChildText(ch, "T", "") == "S" ? 1 : 0;
  rec.b = static_cast<std::uint16_t>(ChildNumber(ch, "B", 0));
  rec.c = ChildText(ch, "C", "");
  rec.pl = ChildText(ch, "PL", "en");
  rec.vp = static_cast<std::uint16_t>(ChildNumber(ch, "VP", 1, true));
  rec.oap = static_cast<std::uint16_t>(ChildNumber(ch, "OAP", 0, true));
  rec.bp = static_cast<std::uint16_t>(ChildNumber(ch, "BP", 0, true));
  // Subscription counts only when signed in.
  rec.subscribed = ctx.signedIn && ctx.subscribe != nullptr && ctx.subscribe->HasTheSubscribeChannel(id) ? 1 : 0;
  rec.idForm = idForm;

  if (known == m_idIndex.end()) {
    // For a new channel the live list's values win; the XML's STATUS and QC are read only in full
    // answers, and increments fall back to QC 0 and status 1.
    _DYNAMIC_CHANNEL_INFO live;
    if (ctx.dynamic != nullptr && ctx.dynamic->FindDynamicItem(id, live)) {
      rec.qc = live.qc;
      rec.status = live.status;
    } else if (full) {
      rec.status = static_cast<std::uint32_t>(ChildNumber(ch, "STATUS", 1));
      rec.qc = static_cast<std::uint16_t>(ChildNumber(ch, "QC", 0));
    } else {
      rec.qc = 0;
      rec.status = 1;
    }
    // Computed on the local record so the stored copy already carries its show status.
    rec.GetChannelShowStatus();
    auto owned = std::make_unique<_CHANNEL_ITEM>(rec);
    _CHANNEL_ITEM* p = owned.get();
    // CHID-form channels get stream parts from a full id of 0.
    SetStreamParts(id, fchid);
    m_idIndex[id] = std::move(owned);
    // Any earlier record under the same number is replaced in the number index.
    m_numIndex[p->num] = p;
    // Creates the channel's empty group set.
    m_groupSets[id];
    Raise(CHANNEL_EVENT_CHANNEL_ADDED, id, p);
    if (full) m_channelMarks[id] = true;
    return true;
  }

  if (full) {
    auto mark = m_channelMarks.find(id);
    // A channel listed twice in one full answer keeps the values of its first listing.
    if (mark != m_channelMarks.end() && mark->second) return false;  // listed twice
  }
  _CHANNEL_ITEM* stored = known->second.get();
  std::uint32_t mask = CompareChannelInfo(stored, &rec);
  if (mask > 0) {
    CopyChannelInfo(stored, &rec, mask);
    // The shared copy leaves the number alone because the number index is
    // keyed by it; here the index moves with it, so the channel is found by
    // the number the service lists now and not by the one it gave up.
    if ((mask & CHANNEL_CHANGE_NUM) != 0) MoveNumber(stored, rec.num);
    Raise(CHANNEL_EVENT_CHANNEL_CHANGED, mask, stored);
  }
  // A channel listed by FCHID plays the stream its latest FCHID names.
  if (idForm == 0) SetStreamParts(id, fchid);
  // Recomputed on every listing, changed fields or not, with an event only when the show status
  // differs.
  std::uint16_t before = stored->showStatus;
  if (stored->GetChannelShowStatus() != before) Raise(CHANNEL_EVENT_SHOW_STATUS, 0, stored);
  if (full) m_channelMarks[id] = true;
  return true;
}

void CStaticUpdate::MoveNumber(_CHANNEL_ITEM* rec, std::uint32_t num) {
  // Another channel may hold the old number already (numbers swapped within
  // one answer): only this channel's own entry goes.
  auto old = m_numIndex.find(rec->num);
  // Only this record's own entry under the old number is erased.
  if (old != m_numIndex.end() && old->second == rec) m_numIndex.erase(old);
  rec->num = num;
  m_numIndex[num] = rec;
}

void CStaticUpdate::SetStreamParts(std::uint32_t id, std::uint32_t fchid) {
  // The channel id is stored in place of the one decoded from the full id; an existing slot is
  // overwritten so its pointer stays the same.
  _STREAM_INFO parts = _STREAM_INFO::FromFullId(fchid);
  parts.id = id;
  auto& slot = m_streamParts[id];
  if (slot) {
    *slot = parts;
  } else {
    slot = std::make_unique<_STREAM_INFO>(parts);
  }
}

// Group removals and the deletion event are raised while the record is still alive; the indexes
// drop it afterwards and the record itself is freed last.
void CStaticUpdate::DeleteChannel(std::uint32_t id, bool forgetFullId) {
  auto it = m_idIndex.find(id);
  if (it == m_idIndex.end()) return;
  _CHANNEL_ITEM* rec = it->second.get();
  auto sets = m_groupSets.find(id);
  if (sets != m_groupSets.end()) {
    for (std::uint32_t gid : sets->second) {
      auto g = m_groupIndex.find(gid);
      if (g != m_groupIndex.end() && g->second->IsItemChild(rec)) {
        Raise(CHANNEL_EVENT_CHANNEL_UNGROUPED, gid, rec);
        g->second->RemoveItem(rec);
      }
    }
    m_groupSets.erase(sets);
  }
  Raise(CHANNEL_EVENT_CHANNEL_DELETED, id, rec);
  DoCommand();
  auto byNum = m_numIndex.find(rec->num);
  if (byNum != m_numIndex.end() && byNum->second == rec) m_numIndex.erase(byNum);
  m_streamParts.erase(id);
  if (forgetFullId) m_fullIds.erase(id);
  m_idIndex.erase(it);
}

bool CStaticUpdate::PlaceGroup(CXmlNode& g, CGroupNode* parent, bool full, CGroupNode** out) {
  const char* n = g.GetAttribute("N");
  const char* idText = g.GetAttribute("ID");
  // N and ID are both required and ID must fit in 32 bits; ID 0 names the root and is rejected
  // below.
  if (n == nullptr || idText == nullptr) return false;
  long long idValue = Decimal(idText);
  if (idValue < 0 || idValue > 0xFFFFFFFFLL) return false;
  auto id = static_cast<std::uint32_t>(idValue);
  const char* s = g.GetAttribute("S");
  // Without S the group sorts at 0xEFFFFFFF, after groups with smaller indices.
  std::uint32_t sortIndex = s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : 0xEFFFFFFFu;
  const bool topLevel = parent == m_root.get();
  const std::uint32_t parentId = NodeId(parent);

  auto known = m_groupIndex.find(id);
  if (known == m_groupIndex.end()) {
    auto* rec = new _CHANNE_LGROUP;
    rec->id = id;
    rec->sortIndex = sortIndex;
    rec->name = n;
    auto* node = new CGroupNode;
    node->SetNode(rec);
    node->SetOwnsItems(false);
    m_groupIndex[id] = node;
    parent->AddChild(node);
    // Only top-level groups take part in the top-level order.
    if (topLevel) InsertTopOrder(sortIndex, id);
    Raise(CHANNEL_EVENT_GROUP_ADDED, parentId, node);
    m_groupMarks[id] = true;
    *out = node;
    return true;
  }

  CGroupNode* node = known->second;
  if (node == m_root.get()) return false;
  // A group may not become its own ancestor: the tree would turn into a
  // loop that nothing could walk or free.
  for (CGroupTreeBase* a = parent; a != nullptr; a = a->GetParent()) {
    if (a == node) return false;
  }
  // A group already under this parent stays; one without a parent cannot be moved. A move raises a
  // detach and an attach event around the relinking.
  auto move = [&]() -> bool {
    if (parent->IsChild(node)) return true;
    CGroupTreeBase* oldParent = node->GetParent();
    if (oldParent == nullptr) return false;
    std::uint32_t oldId = NodeId(oldParent);
    if (oldId != parentId) {
      Raise(CHANNEL_EVENT_GROUP_DETACHED, oldId, node);
      oldParent->Remove(node);
      parent->AddChild(node);
      Raise(CHANNEL_EVENT_GROUP_ATTACHED, parentId, node);
    }
    return true;
  };
  auto rename = [&]() {
    if (node->GetNode()->name != n) {
      node->GetNode()->name = n;
      Raise(CHANNEL_EVENT_GROUP_RENAMED, id, node);
    }
  };
  // A full answer moves then renames; an increment needs an attached group and renames before
  // moving, so the events come in a different order.
  if (full) {
    if (!move()) return false;
    rename();
  } else {
    if (node->GetParent() == nullptr) return false;
    rename();
    if (!move()) return false;
  }
  // Sort indices are updated only for top-level groups; nested ones keep the index they were
  // created with.
  if (topLevel && node->GetNode()->sortIndex != sortIndex) {
    node->GetNode()->sortIndex = sortIndex;
    UpdateTopOrder(sortIndex, id);
  }
  m_groupMarks[id] = true;
  *out = node;
  return true;
}

bool CStaticUpdate::ReadGroup(CXmlNode& g, CGroupNode* parent, bool full, int depth) {
  // A group deeper than the limit is not placed, and nothing inside it is read.
  if (depth > kMaxGroupDepth) return false;
  CGroupNode* node = nullptr;
  if (!PlaceGroup(g, parent, full, &node)) return false;
  const std::uint32_t gid = NodeId(node);

  // In full answers `held` starts as the group's current channels; each listed channel is struck
  // off, and whatever is left leaves the group below.
  std::set<_CHANNEL_ITEM*> held;
  if (full) {
    for (_CHANNEL_ITEM* item : node->Items().Items()) held.insert(item);
  }
  auto kids = g.GetChildren();
  for (unsigned i = 0; kids && i < kids->GetCount(); ++i) {
    auto child = kids->GetItem(i);
    if (Is(*child, "G")) {
      // A failing nested group does not stop its parent.
      ReadGroup(*child, node, full, depth + 1);
      continue;
    }
    if (!Is(*child, "GC")) continue;
    const char* v = child->GetValue();
    if (v == nullptr) continue;
    // Ids of unknown channels are skipped.
    auto it = m_idIndex.find(static_cast<std::uint32_t>(Decimal(v)));
    _CHANNEL_ITEM* rec = it == m_idIndex.end() ? nullptr : it->second.get();
    if (full) {
      if (rec == nullptr) continue;
      if (node->AddItem(rec)) {
        m_groupSets[rec->id].insert(gid);
        Raise(CHANNEL_EVENT_CHANNEL_GROUPED, gid, rec);
      }
      held.erase(rec);
      continue;
    }
    // In increments "D" removes a channel from the group and "A" adds one; any other op is
    // ignored.
    const char* op = child->GetAttribute("I");
    if (op != nullptr && std::strcmp(op, "D") == 0) {
      // Only a channel that is in the group can leave it.
      if (rec == nullptr || !node->IsItemChild(rec)) continue;
      Raise(CHANNEL_EVENT_CHANNEL_UNGROUPED, gid, rec);
      m_groupSets[rec->id].erase(gid);
      node->RemoveItem(rec);
    } else if (op != nullptr && std::strcmp(op, "A") == 0) {
      if (rec == nullptr) continue;
      if (node->AddItem(rec)) {
        m_groupSets[rec->id].insert(gid);
        Raise(CHANNEL_EVENT_CHANNEL_GROUPED, gid, rec);
      }
    }
  }
  if (full) {
    // Channels the answer no longer lists in this group leave it, in the
    // order the group held them.
    std::vector<_CHANNEL_ITEM*> leaving;
    for (_CHANNEL_ITEM* item : node->Items().Items()) {
      if (held.count(item) != 0) leaving.push_back(item);
    }
    for (_CHANNEL_ITEM* rec : leaving) {
      Raise(CHANNEL_EVENT_CHANNEL_UNGROUPED, gid, rec);
      node->RemoveItem(rec);
      m_groupSets[rec->id].erase(gid);
    }
  } else {
    // Each group of an increment ends with its own DoCommand.
    DoCommand();
  }
  return true;
}

void CStaticUpdate::DeleteUnseenGroups() {
  // Ids are collected first because deleting a branch changes the marks and the group index.
  std::vector<std::uint32_t> unseen;
  for (auto& [id, seen] : m_groupMarks) {
    if (!seen) unseen.push_back(id);
  }
  for (std::uint32_t id : unseen) {
    auto it = m_groupIndex.find(id);
    // An unseen group inside a branch deleted earlier is no longer indexed and is skipped.
    if (it != m_groupIndex.end() && it->second != m_root.get()) DeleteGroupBranch(it->second);
  }
  // Forget marks of groups that are gone.
  for (auto it = m_groupMarks.begin(); it != m_groupMarks.end();) {
    // Groups deleted above leave the index, so their marks go as well.
    it = m_groupIndex.count(it->first) == 0 ? m_groupMarks.erase(it) : std::next(it);
  }
}

void CStaticUpdate::DeleteGroupBranch(CGroupNode* node) {
  // The child list is copied because each recursive delete unlinks a child from this node;
  // subgroups go before their parent.
  std::vector<CGroupNode*> subgroups;
  for (CGroupTreeBase* c : node->Children().Items()) subgroups.push_back(static_cast<CGroupNode*>(c));
  for (CGroupNode* sub : subgroups) DeleteGroupBranch(sub);

  const std::uint32_t gid = NodeId(node);
  // Copied because RemoveItem changes the list; the channel records themselves stay in the id
  // index.
  std::vector<_CHANNEL_ITEM*> items = node->Items().Items();
  for (_CHANNEL_ITEM* rec : items) {
    Raise(CHANNEL_EVENT_CHANNEL_UNGROUPED, gid, rec);
    node->RemoveItem(rec);
    auto s = m_groupSets.find(rec->id);
    if (s != m_groupSets.end()) s->second.erase(gid);
  }
  DoCommand();
  CGroupTreeBase* parent = node->GetParent();
  std::uint32_t parentId = parent != nullptr && parent->GetNode() != nullptr ? parent->GetNode()->id : 0xFFFFFFFFu;
  Raise(CHANNEL_EVENT_GROUP_DELETED, parentId, node);
  // The node's items and children are already gone, so deleting it frees only the node and its
  // payload.
  if (parent != nullptr) parent->Remove(node);
  m_groupMarks[gid] = true;
  m_groupIndex.erase(gid);
  RemoveTopOrder(gid);
  delete node;
}

// A new entry goes before the first strictly greater sort index, so equal indices keep their
// arrival order. With [5, 9], inserting 7 lands before 9 and flags a sort; inserting 12 is
// appended and flags nothing.
void CStaticUpdate::InsertTopOrder(std::uint32_t sortIndex, std::uint32_t groupId) {
  auto it = std::find_if(m_topOrder.begin(), m_topOrder.end(),
                         [&](const _GROUP_INDEXID& e) { return e.sortIndex > sortIndex; });
  if (it != m_topOrder.end()) m_orderChanged = true;
  m_topOrder.insert(it, _GROUP_INDEXID{sortIndex, groupId});
}

void CStaticUpdate::UpdateTopOrder(std::uint32_t sortIndex, std::uint32_t groupId) {
  auto it = std::find_if(m_topOrder.begin(), m_topOrder.end(),
                         [&](const _GROUP_INDEXID& e) { return e.groupId == groupId; });
  // An entry not found is appended; the whole order is then re-sorted, and std::sort may reorder
  // equal sort indices.
  if (it == m_topOrder.end()) {
    m_topOrder.push_back(_GROUP_INDEXID{sortIndex, groupId});
  } else {
    it->sortIndex = sortIndex;
  }
  std::sort(m_topOrder.begin(), m_topOrder.end(), sort_index_vector);
  m_orderChanged = true;
}

void CStaticUpdate::RemoveTopOrder(std::uint32_t groupId) {
  m_topOrder.erase(std::remove_if(m_topOrder.begin(), m_topOrder.end(),
                                  [&](const _GROUP_INDEXID& e) { return e.groupId == groupId; }),
                   m_topOrder.end());
}

void CStaticUpdate::BanAllSubscribe() {
  // Clears the subscription on every record, raising an event only where the show status changes,
  // and flushes once at the end.
  for (auto& [id, rec] : m_idIndex) {
    rec->subscribed = 0;
    std::uint16_t before = rec->showStatus;
    if (rec->GetChannelShowStatus() != before) Raise(CHANNEL_EVENT_SHOW_STATUS, 0, rec.get());
  }
  DoCommand();
}

_CHANNEL_ITEM* CStaticUpdate::FindChannelByID(std::uint32_t id) const {
  auto it = m_idIndex.find(id);
  return it == m_idIndex.end() ? nullptr : it->second.get();
}

_CHANNEL_ITEM* CStaticUpdate::FindChannelByNum(std::uint32_t num) const {
  auto it = m_numIndex.find(num);
  return it == m_numIndex.end() ? nullptr : it->second;
}

CGroupNode* CStaticUpdate::FindGroup(std::uint32_t id) const {
  auto it = m_groupIndex.find(id);
  return it == m_groupIndex.end() ? nullptr : it->second;
}

std::set<std::uint32_t> CStaticUpdate::GetChannelGroupSet(std::uint32_t id) const {
  auto it = m_groupSets.find(id);
  return it == m_groupSets.end() ? std::set<std::uint32_t>() : it->second;
}

_CHANNEL_ITEM* CStaticUpdate::GetChannelByIndex(unsigned i) const {
  // Walks i entries from the beginning, so the cost grows with i and the order is the id index's
  // iteration order.
  if (i >= m_idIndex.size()) return nullptr;
  auto it = m_idIndex.begin();
  std::advance(it, i);
  return it->second.get();
}

std::uint32_t CStaticUpdate::FindFullID(std::uint32_t id) const {
  auto it = m_fullIds.find(id);
  // 0 when the channel has no recorded full id.
  return it == m_fullIds.end() ? 0 : it->second;
}

std::uint32_t CStaticUpdate::FindStreamID(std::uint32_t id) const {
  auto it = m_streamParts.find(id);
  return it == m_streamParts.end() ? 0 : it->second->p0;
}

bool CStaticUpdate::GetURL(std::uint32_t id, std::string& out) const {
  const _CHANNEL_ITEM* rec = FindChannelByID(id);
  // Only FCHID-form channels have a URL; the stream text is appended to `out` without clearing it.
  if (rec == nullptr || rec->idForm != 0) return false;
  auto it = m_streamParts.find(id);
  if (it == m_streamParts.end()) return false;
  out += it->second->StreamIdText();
  return true;
}

bool CStaticUpdate::SaveChannelList(const char* path, const char* version, const CDynamicUpdate*) {
  if (path == nullptr || version == nullptr) return false;
  OutElement root;
  root.name = "X_GET_CHANNEL_LIST_RESPONSE";
  root.attrs = {{"docver", "3.1"}, {"result", "success"}, {"type", "full"}, {"version", version}};
  for (const auto& [id, rec] : m_idIndex) {
    auto parts = m_streamParts.find(id);
    // Channels without stream parts are not written.
    if (parts == m_streamParts.end()) continue;
    const _STREAM_INFO& s = *parts->second;
    OutElement ch;
    if (rec->idForm != 0) {
      ch.name = "CHS";
      ch.attrs.emplace_back("CHID", std::to_string(id));
    } else {
      ch.name = "CH";
      // Rebuilds the full id from its parts: id 2, p1 1, p0 3 and p3 0 give 8192 + 256 + 48 =
      // 8496.
      std::uint32_t fchid = id * 4096 + s.p1 * 256 + s.p0 * 16 + s.p3;
      ch.attrs.emplace_back("FCHID", std::to_string(fchid));
    }
    ch.attrs.emplace_back("AF", std::to_string(rec->af));
    OutElement n = Leaf("N", rec->name);
    n.attrs.emplace_back("L", rec->nameLang);
    OutElement d = Leaf("D", rec->desc);
    d.attrs.emplace_back("L", rec->descLang);
    ch.children.push_back(std::move(n));
    ch.children.push_back(std::move(d));
    ch.children.push_back(Leaf("NUM", std::to_string(rec->num)));
    ch.children.push_back(Leaf("T", rec->subOnly ? "S" : "F"));
    ch.children.push_back(Leaf("B", std::to_string(rec->b)));
    ch.children.push_back(Leaf("C", rec->c));
    ch.children.push_back(Leaf("PL", rec->pl));
    ch.children.push_back(Leaf("VP", std::to_string(rec->vp)));
    ch.children.push_back(Leaf("OAP", std::to_string(rec->oap)));
    ch.children.push_back(Leaf("BP", std::to_string(rec->bp)));
    ch.children.push_back(Leaf("STATUS", std::to_string(rec->status)));
    ch.children.push_back(Leaf("QC", std::to_string(rec->qc)));
    root.children.push_back(std::move(ch));
  }
  // Recursive through the std::function; each group is written with its ID and name, then its
  // channels as GC elements, then its subgroups. The sort index is not written.
  std::function<void(const CGroupTreeBase*, std::vector<OutElement>&)> groups =
      [&](const CGroupTreeBase* parent, std::vector<OutElement>& out) {
        for (const CGroupTreeBase* c : parent->Children().Items()) {
          const auto* node = static_cast<const CGroupNode*>(c);
          OutElement g;
          g.name = "G";
          g.attrs = {{"ID", std::to_string(node->GetNode()->id)}, {"N", node->GetNode()->name}};
          for (const _CHANNEL_ITEM* item : node->Items().Items()) {
            g.children.push_back(Leaf("GC", std::to_string(item->id)));
          }
          groups(node, g.children);
          out.push_back(std::move(g));
        }
      };
  groups(m_root.get(), root.children);

  std::string text;
  Write(text, root, 0, true);
  // Written beside the old file and renamed over it: a failed write never
  // leaves a cut cache behind.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose can fail while flushing buffered data, so its result counts too; on any failure the
  // temporary file is removed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}
