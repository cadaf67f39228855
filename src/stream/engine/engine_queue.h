// The engine's doubly linked list (every list of the engine is one) and the
// thin mutex wrappers. Engine thread only; the list takes no lock.
//
// The list never owns the data of an element unless it copied it in
// (insert flag 1); removing an element frees the element only.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct queue_elm {
  queue_elm* prev;
  queue_elm* next;
  std::int32_t size;
  void* data;
};

struct queue {
  std::int32_t count;
  queue_elm* head;
  queue_elm* tail;
  queue_elm* cursor;
};

// Flags of queue_insert and queue_get.
enum QueueFlags : int {
  QUEUE_COPY = 1,   // insert: store a heap copy of the data
  QUEUE_HEAD = 2,   // insert at / take from the head
  QUEUE_TAIL = 4,   // insert at / take from the tail
  QUEUE_CURSOR = 8, // get: the cursor element, cursor advances
  QUEUE_PEEK = 16,  // get with head or tail: nothing removed
};

// Clears the four fields; with null allocates the list itself (null when
// memory runs out).
queue* queue_init(queue* q);
// 0, or -1 for bad flags or when memory runs out (nothing inserted then).
int queue_insert(queue* q, void* data, int size, int flags);
// See QueueFlags; null when the list is empty or the flags ask for nothing.
void* queue_get(queue* q, int* size, int flags);
// Unlinks and frees one element of the list.
void queue_del(queue* q, queue_elm* elm);
int queue_size(const queue* q);

// Frees every element; with `freeData` also each element's data.
void queue_clear(queue* q, bool freeData);

namespace qeb::engine {
// Where the list gets its memory (tests make it fail); null restores
// malloc.
using QueueAlloc = void* (*)(std::size_t);
void SetQueueAlloc(QueueAlloc alloc);
void* QueueMalloc(std::size_t n);
}  // namespace qeb::engine

using mutex_t = pthread_mutex_t;
int mutex_init(mutex_t* m);
int mutex_init_label(mutex_t* m, const char* label);
int mutex_lock(mutex_t* m);
int mutex_unlock(mutex_t* m);
int mutex_uninit(mutex_t* m);
