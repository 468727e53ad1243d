#include "core/loop_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm {

namespace {

// Short enough to preempt a task on the default slice (about 3 ms) at once; a loop's work
// for one caption takes far less, so it is rarely cut short itself.
constexpr std::uint64_t kSliceNs = 100'000;

// The kernel's struct sched_attr, first version (its header clashes with the C library's).
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t sched_policy = SCHED_OTHER;
    std::uint64_t sched_flags = 0;
    std::int32_t sched_nice = 0;
    std::uint32_t sched_priority = 0;
    std::uint64_t sched_runtime = 0;
    std::uint64_t sched_deadline = 0;
    std::uint64_t sched_period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

}  // namespace

bool mark_caption_loop_thread() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return false;  // a policy someone chose
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno != 0) return false;
    SchedAttr attr;
    attr.sched_nice = nice;
    attr.sched_runtime = kSliceNs;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace qm
