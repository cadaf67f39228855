/*
 * Doubly linked queue of data pointers with a read cursor, plus thin pthread mutex wrappers.
 * Elements and copied payloads come from QueueMalloc, which uses the hook set by SetQueueAlloc or
 * else malloc. queue_insert links at head or tail and can copy the payload. queue_get removes or
 * peeks at either end, or walks forward from the cursor. A head peek points the cursor at the
 * second element, and a removal through queue_get puts it back at the head.
 */
#include "stream/engine/engine_queue.h"

#include <cstdlib>
#include <cstring>

namespace qeb::engine {
namespace {
QueueAlloc g_alloc = nullptr;
}
void SetQueueAlloc(QueueAlloc alloc) { g_alloc = alloc; }
void* QueueMalloc(std::size_t n) { return g_alloc ? g_alloc(n) : std::malloc(n); }
}  // namespace qeb::engine

using qeb::engine::QueueMalloc;

queue* queue_init(queue* q) {
  if (q == nullptr) {
    q = static_cast<queue*>(QueueMalloc(sizeof(queue)));
    if (q == nullptr) return nullptr;
  }
  q->count = 0;
  q->head = q->tail = q->cursor = nullptr;
  return q;
}

int queue_insert(queue* q, void* data, int size, int flags) {
  if (q == nullptr) return -1;
  // One of QUEUE_TAIL or QUEUE_HEAD is required; with both set, the element goes at the tail.
  if ((flags & (QUEUE_TAIL | QUEUE_HEAD)) == 0) return -1;
  void* stored = data;
  if (flags & QUEUE_COPY) {
    if (size < 0) return -1;
    // A zero-size copy still gets a 1-byte buffer, so the stored pointer is not null.
    stored = QueueMalloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    if (stored == nullptr) return -1;
    if (size > 0 && data != nullptr) std::memcpy(stored, data, static_cast<std::size_t>(size));
  }
  auto* e = static_cast<queue_elm*>(QueueMalloc(sizeof(queue_elm)));
  if (e == nullptr) {
    if (flags & QUEUE_COPY) std::free(stored);
    return -1;
  }
  e->size = size;
  e->data = stored;
  if (flags & QUEUE_TAIL) {
    e->next = nullptr;
    e->prev = q->tail;
    if (q->tail) q->tail->next = e;
    q->tail = e;
    if (q->head == nullptr) q->head = e;
  } else {
    e->prev = nullptr;
    e->next = q->head;
    if (q->head) q->head->prev = e;
    q->head = e;
    if (q->tail == nullptr) q->tail = e;
  }
  ++q->count;
  return 0;
}

void queue_del(queue* q, queue_elm* elm) {
  if (q == nullptr || elm == nullptr) return;
  if (elm->prev) elm->prev->next = elm->next; else q->head = elm->next;
  if (elm->next) elm->next->prev = elm->prev; else q->tail = elm->prev;
  // Keeps a cursor walk valid when its current element is deleted; the data pointer is left to the
  // caller.
  if (q->cursor == elm) q->cursor = elm->next;
  std::free(elm);
  --q->count;
}

void* queue_get(queue* q, int* size, int flags) {
  if (q == nullptr || q->count < 1) return nullptr;
  queue_elm* e = nullptr;
  if (flags & QUEUE_HEAD) {
    e = q->head;
  } else if (flags & QUEUE_TAIL) {
    e = q->tail;
  } else if (flags & QUEUE_CURSOR) {
    e = q->cursor;
    if (e == nullptr) return nullptr;
    if (size) *size = e->size;
    q->cursor = e->next;
    return e->data;
  } else {
    return nullptr;
  }
  if (e == nullptr) return nullptr;
  void* d = e->data;
  if (size) *size = e->size;
  if (flags & QUEUE_PEEK) {
    if (flags & QUEUE_HEAD) q->cursor = e->next;
    return d;
  }
  queue_del(q, e);
  // After a removal, the cursor restarts from the new head.
  q->cursor = q->head;
  return d;
}

int queue_size(const queue* q) { return q ? q->count : 0; }

void queue_clear(queue* q, bool freeData) {
  if (q == nullptr) return;
  queue_elm* e = q->head;
  while (e) {
    queue_elm* n = e->next;
    if (freeData) std::free(e->data);
    std::free(e);
    e = n;
  }
  // With a non-null q this only resets the emptied queue in place; nothing is allocated.
  queue_init(q);
}

int mutex_init(mutex_t* m) { return pthread_mutex_init(m, nullptr); }
// The label is ignored.
int mutex_init_label(mutex_t* m, const char*) { return pthread_mutex_init(m, nullptr); }
int mutex_lock(mutex_t* m) { return pthread_mutex_lock(m); }
int mutex_unlock(mutex_t* m) { return pthread_mutex_unlock(m); }
int mutex_uninit(mutex_t* m) { return pthread_mutex_destroy(m); }
