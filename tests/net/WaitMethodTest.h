#pragma once
// Tests that run once with each wait method (epoll and select).

#include <gtest/gtest.h>

#include <string>

#include "net/socket/NetEnvironment.h"

namespace nettest {

// Base of the tests that run once with each wait method: the method is
// switched before the test makes any socket and restored afterwards.
class WaitMethodTest : public ::testing::TestWithParam<NetWaitMethod> {
protected:
    void SetUp() override {
        saved_ = GetNetWaitMethod();
        SetNetWaitMethod(GetParam());
    }
    void TearDown() override { SetNetWaitMethod(saved_); }
    NetWaitMethod saved_;
};

inline std::string WaitMethodName(const ::testing::TestParamInfo<NetWaitMethod>& info) {
    return info.param == NetWaitMethod::kEpoll ? "epoll" : "select";
}

}  // namespace nettest

#define VX_INSTANTIATE_FOR_WAIT_METHODS(suite) \
    INSTANTIATE_TEST_SUITE_P(WaitMethods, suite,  \
                             ::testing::Values(NetWaitMethod::kEpoll, NetWaitMethod::kSelect), nettest::WaitMethodName)
