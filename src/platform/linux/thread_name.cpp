/*
 * Names the calling thread, cutting the name to 15 bytes because Linux thread names hold 16 with
 * the terminator; a failure is ignored.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace vexlor::xs {

void nameCurrentThread(const char* name) {
    const std::string kept(name, ::strnlen(name, 15));
    static_cast<void>(pthread_setname_np(pthread_self(), kept.c_str()));
}

}  // namespace vexlor::xs
