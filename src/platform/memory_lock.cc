/*
 * Locks the whole process's memory through mlockall.
 */
#include "platform/memory_lock.h"

#include <sys/mman.h>

// MCL_FUTURE covers later mappings too, such as new thread stacks.
bool lockMemory() noexcept { return ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0; }
