/*
 * Checks the lock file that keeps a second instance from starting. Tests put a process id or other
 * text into the file, then call acquire() and release() directly or through InstanceLockGuard, and
 * look at the file afterwards. The file may be taken over or removed only if no live process holds
 * it.
 */
#include "settings/instance_lock.h"

#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>


namespace qm {
namespace {

using test::read_all;
using test::write_all;

// Returns the id of a child that has ended and been reaped, since a zombie would still count as an
// existing process.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(InstanceLockTest, ConstructionTouchesNoFile) {
    test::TempHome home;
    InstanceLock lock;
    EXPECT_EQ(lock.lock_file(), home.user_dir() / "app.lock");
    // Not even the directory is created before acquire().
    EXPECT_FALSE(std::filesystem::exists(home.user_dir()));
}

TEST(InstanceLockTest, TakesOverAbsentOrStaleFiles) {
    const std::string own = std::to_string(::getpid());
    for (const std::string& content :
         {std::string("<none>"), std::to_string(dead_pid()), std::string("word"), std::string(""),
          std::string("  \n "), std::string("0"), std::string("-1")}) {
        SCOPED_TRACE(content);
        test::TempHome home;
        InstanceLock lock;
        if (content != "<none>") write_all(lock.lock_file(), content);
        EXPECT_TRUE(lock.acquire());
        EXPECT_EQ(read_all(lock.lock_file()), own);
        lock.release();
        EXPECT_FALSE(std::filesystem::exists(lock.lock_file()));
    }
}

TEST(InstanceLockTest, RefusesALiveHolderAndLeavesItsFile) {
    test::TempHome home;
    InstanceLock lock;
    // The space, plus sign and line feed around the parent's id must not hide that it names a live
    // process.
    const std::string parent = " +" + std::to_string(::getppid()) + "\n";
    write_all(lock.lock_file(), parent);
    EXPECT_FALSE(lock.acquire());
    // This object never got the lock, so release() must leave the other holder's file in place, as
    // must the guard's destructor below.
    lock.release();
    EXPECT_EQ(read_all(lock.lock_file()), parent);
    {
        InstanceLockGuard guard(lock);
        EXPECT_FALSE(guard.acquired);
    }
    EXPECT_EQ(read_all(lock.lock_file()), parent);
}

TEST(InstanceLockTest, SecondAcquireInTheHolderIsRefused) {
    test::TempHome home;
    InstanceLock lock;
    {
        InstanceLockGuard guard(lock);
        ASSERT_TRUE(guard.acquired);
        EXPECT_FALSE(lock.acquire());
    }
    EXPECT_FALSE(std::filesystem::exists(lock.lock_file()));
    lock.release();  // again, with no file: nothing happens
}

TEST(InstanceLockTest, LivenessProbe) {
    EXPECT_TRUE(InstanceLock::_is_process_running(::getpid()));
    EXPECT_FALSE(InstanceLock::_is_process_running(dead_pid()));
    // For kill(), zero and negative numbers address process groups and not a single process, so
    // the probe must answer false for them.
    EXPECT_FALSE(InstanceLock::_is_process_running(0));
    EXPECT_FALSE(InstanceLock::_is_process_running(-5));
}

}  // namespace
}  // namespace qm
