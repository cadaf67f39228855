// The channel group tree: nodes with an owned payload record, ordered child
// nodes and (for leaf-tree nodes) an ordered list of item records.
//
// A node owns its payload and its child nodes; it owns its items only
// while its owns-items flag is set (the channel list clears it: channel
// records belong to the list's id index). Not thread-safe: the channel
// list changes the tree under its list mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "service/channel/channel_records.h"

struct CVctType {};

// Keeps raw pointers in insertion order and never deletes them; Contains and Erase are linear
// scans.
template <typename T, typename Storage = CVctType>
class CContainerT {
 public:
  // An out-of-range index yields nullptr instead of failing.
  T* GetChild(unsigned index) const { return index < m_items.size() ? m_items[index] : nullptr; }
  unsigned GetCount() const { return static_cast<unsigned>(m_items.size()); }
  bool Contains(const T* p) const { return std::find(m_items.begin(), m_items.end(), p) != m_items.end(); }
  void Append(T* p) { m_items.push_back(p); }
  // Removes only the first matching pointer and reports false when it is absent.
  bool Erase(const T* p) {
    auto it = std::find(m_items.begin(), m_items.end(), p);
    if (it == m_items.end()) return false;
    m_items.erase(it);
    return true;
  }
  void Clear() { m_items.clear(); }
  std::vector<T*>& Items() { return m_items; }
  const std::vector<T*>& Items() const { return m_items; }

 private:
  std::vector<T*> m_items;
};

template <typename Payload>
class CTreeT {
 public:
  using Predicate = bool (*)(const CTreeT*, const CTreeT*);

  CTreeT() = default;
  CTreeT(const CTreeT&) = delete;
  CTreeT& operator=(const CTreeT&) = delete;
  // The explicitly qualified call runs the base RemoveAll, which deletes every descendant node;
  // the node's own payload is freed after them.
  virtual ~CTreeT() {
    CTreeT::RemoveAll();
    delete m_payload;
  }

  // A null payload is ignored. The node takes ownership of the new payload and deletes the old one
  // unless the same pointer is passed again.
  virtual void SetNode(Payload* payload) {
    if (payload == nullptr) return;
    if (payload != m_payload) delete m_payload;
    m_payload = payload;
  }
  virtual Payload* GetNode() const { return m_payload; }
  // Does not detach the node from a previous parent; a caller moving a node must first Remove it
  // from the old parent, or two parents would hold and later delete it.
  virtual bool AddChild(CTreeT* node) {
    if (node == nullptr || IsChild(node)) return false;
    node->m_parent = this;
    m_children.Append(node);
    return true;
  }
  // Only unlinks the node: it is neither deleted nor reparented, so the caller now owns it.
  virtual bool Remove(CTreeT* node) {
    if (node == nullptr) return false;
    return m_children.Erase(node);  // the parent pointer is left as it was
  }
  // Each child is emptied and deleted, so every descendant and its payload is freed.
  virtual void RemoveAll() {
    for (CTreeT* child : m_children.Items()) {
      child->RemoveAll();
      delete child;
    }
    m_children.Clear();
  }
  // Without a predicate the children are ordered by pointer value. A given predicate must be a
  // strict weak ordering, as std::sort requires.
  virtual void Sort(Predicate pred, bool recursive) {
    auto& v = m_children.Items();
    if (pred != nullptr) {
      std::sort(v.begin(), v.end(), pred);
    } else {
      std::sort(v.begin(), v.end(), std::less<CTreeT*>());
    }
    if (recursive) {
      for (CTreeT* child : v) child->Sort(pred, true);
    }
  }

  bool IsChild(const CTreeT* node) const { return node != nullptr && m_children.Contains(node); }
  CTreeT* GetParent() const { return m_parent; }
  void SetParent(CTreeT* parent) { m_parent = parent; }
  const CContainerT<CTreeT>& Children() const { return m_children; }
  CTreeT* GetChild(unsigned i) const { return m_children.GetChild(i); }
  unsigned GetChildCount() const { return m_children.GetCount(); }

 private:
  CContainerT<CTreeT> m_children;
  Payload* m_payload = nullptr;
  CTreeT* m_parent = nullptr;
};

template <typename Payload, typename Item>
class CLeafTreeT : public CTreeT<Payload> {
 public:
  using ItemPredicate = bool (*)(const Item*, const Item*);

  // Runs before the base destructor frees the child nodes, and deletes this node's items only when
  // the owns-items flag is set.
  ~CLeafTreeT() override { RemoveAllItem(); }

  // Null and duplicate items are rejected, so each record appears at most once per node.
  bool AddItem(Item* item) {
    if (item == nullptr || m_items.Contains(item)) return false;
    m_items.Append(item);
    return true;
  }
  bool RemoveItem(Item* item) { return item != nullptr && m_items.Erase(item); }
  bool IsItemChild(const Item* item) const { return item != nullptr && m_items.Contains(item); }
  void SortItem(ItemPredicate pred, bool recursive) {
    auto& v = m_items.Items();
    if (pred != nullptr) {
      std::sort(v.begin(), v.end(), pred);
    } else {
      std::sort(v.begin(), v.end(), std::less<Item*>());
    }
    if (recursive) {
      for (unsigned i = 0; i < this->GetChildCount(); ++i) {
        // The cast requires every child to be a CLeafTreeT of the same type, as holds for the
        // channel tree, whose nodes are all CGroupNode.
        static_cast<CLeafTreeT*>(this->GetChild(i))->SortItem(pred, true);
      }
    }
  }
  // When the node does not own its items only the pointers are dropped; the records stay alive.
  void RemoveAllItem() {
    if (m_ownsItems) {
      for (Item* item : m_items.Items()) delete item;
    }
    m_items.Clear();
  }
  void SetOwnsItems(bool owns) { m_ownsItems = owns; }
  bool OwnsItems() const { return m_ownsItems; }
  const CContainerT<Item>& Items() const { return m_items; }
  unsigned GetItemCount() const { return m_items.GetCount(); }
  Item* GetItem(unsigned i) const { return m_items.GetChild(i); }

 private:
  CContainerT<Item> m_items;
  // A new node owns its items until SetOwnsItems(false) is called.
  bool m_ownsItems = true;
};

// The channel tree: every node, the root included, is a CGroupNode.
using CGroupNode = CLeafTreeT<_CHANNE_LGROUP, _CHANNEL_ITEM>;
using CGroupTreeBase = CTreeT<_CHANNE_LGROUP>;

// Item orderings for SortItem; they dereference both pointers, so no item may be null.
inline bool channnel_Num_less(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b) { return a->num < b->num; }
inline bool channnel_ID_less(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b) { return a->id < b->id; }
inline bool channnel_QC_less(const _CHANNEL_ITEM* a, const _CHANNEL_ITEM* b) { return a->qc < b->qc; }
// Reads each node's payload, so every child compared must carry a payload.
inline bool group_Index_less(const CGroupTreeBase* a, const CGroupTreeBase* b) {
  return a->GetNode()->sortIndex < b->GetNode()->sortIndex;
}
inline bool sort_index_vector(const _GROUP_INDEXID& a, const _GROUP_INDEXID& b) {
  return a.sortIndex < b.sortIndex;
}
