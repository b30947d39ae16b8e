/*
 * Builds a POSIX mutex with the priority-inheritance protocol and turns failures to create or lock
 * it into std::system_error.
 */
#include "platform/inheriting_mutex.h"

#include <cerrno>
#include <system_error>

namespace vexlor::xs {

InheritingMutex::InheritingMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    const int created = pthread_mutex_init(&mutex_, &attributes);
    // The attributes are destroyed before the result is checked, so they are released on the
    // throwing path as well.
    pthread_mutexattr_destroy(&attributes);
    if (created != 0) {
        throw std::system_error(created, std::generic_category(), "mutex");
    }
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&mutex_); }

void InheritingMutex::lock() {
    const int locked = pthread_mutex_lock(&mutex_);
    if (locked != 0) {
        throw std::system_error(locked, std::generic_category(), "mutex");
    }
}

void InheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

bool InheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace vexlor::xs
