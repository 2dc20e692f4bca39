/*
 * Counts the processors in this process's affinity mask, or the hardware thread count if that
 * query fails, and never returns below one.
 */
#include "platform/thread.hpp"

#include <sched.h>

#include <algorithm>

namespace kestrow::platform {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kestrow::platform
