/*
 * Thin wrappers that map the psmutex calls onto POSIX mutexes with default attributes and return
 * pthread's result codes.
 */
#include "stream/rudp/rudp_common.h"

int psmutex_init(psmutex_t* m) { return pthread_mutex_init(m, nullptr); }
int psmutex_lock(psmutex_t* m) { return pthread_mutex_lock(m); }
int psmutex_unlock(psmutex_t* m) { return pthread_mutex_unlock(m); }
int psmutex_uninit(psmutex_t* m) { return pthread_mutex_destroy(m); }
