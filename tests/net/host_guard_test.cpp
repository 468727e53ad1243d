/*
 * Checks how a Host header value is reduced to a bare, lower-case host name and which names a
 * guard admits for a given bind address. One guard is rebound twice, so the expectations after
 * each set_bind_host call hold for the address set last.
 */
#include "net/host_guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qm::net {
namespace {

TEST(HostGuardTest, HostPart) {
    EXPECT_EQ(HostGuard::host_part("LocalHost:8081"), "localhost");
    EXPECT_EQ(HostGuard::host_part("[::1]:8081"), "::1");
    EXPECT_EQ(HostGuard::host_part("::1"), "::1");
    EXPECT_EQ(HostGuard::host_part("example.com."), "example.com");
}

TEST(HostGuardTest, LoopbackBindAddressAndWildcard) {
    HostGuard guard;
    guard.set_bind_host("127.0.0.1");
    EXPECT_TRUE(guard.is_allowed("127.0.0.1:1"));
    EXPECT_TRUE(guard.is_allowed("localhost"));
    EXPECT_TRUE(guard.is_allowed("[::1]:1"));
    EXPECT_FALSE(guard.is_allowed("attacker.example"));
    EXPECT_FALSE(guard.is_allowed(""));

    guard.set_bind_host("192.0.2.7");
    EXPECT_TRUE(guard.is_allowed("192.0.2.7:8081"));
    EXPECT_FALSE(guard.is_allowed("192.0.2.8:8081"));

    guard.set_bind_host("0.0.0.0");
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still terminates a name
    // that fills the rest.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_TRUE(guard.is_allowed(std::string(name) + ":8081"));
    EXPECT_FALSE(guard.is_allowed("192.0.2.250"));  // a documentation address no machine has
    EXPECT_FALSE(guard.is_allowed("attacker.example"));
}

}  // namespace
}  // namespace qm::net
