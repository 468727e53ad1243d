#include "core/loop_thread.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace qm {
namespace {

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// On a thread of its own: the changes stay with that thread.
TEST(LoopThread, KeepsTheNiceValueAndLeavesOtherPoliciesAlone) {
    std::thread([] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
        mark_caption_loop_thread();  // accepted or not (older kernels), nothing else changes
        EXPECT_EQ(own_nice(), 5);
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    }).join();
    std::thread([] {
        const sched_param param{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &param), 0);
        EXPECT_FALSE(mark_caption_loop_thread());
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    }).join();
}

}  // namespace
}  // namespace qm
