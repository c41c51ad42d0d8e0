// The fixture of the host-call tests: the library initialised on the
// recording loop with no calls recorded yet; at the end, after shutdown,
// the host must hold nothing of the library's.
#ifndef SKIFF_TESTS_HOST_FIXTURE_H
#define SKIFF_TESTS_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>

#include "skiff.h"
#include "test_loop.h"

namespace skiff_test {

class HostFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      unsetenv("NORVALE_SKIFF_TRACE");
      unsetenv("NORVALE_HTTPSPROXY");
      ASSERT_TRUE(Skiff_Init(TestLoop::Register, TestLoop::Remove));
      loop.ClearCalls();
   }
   void TearDown() override
   {
      Skiff_Shutdown();
      EXPECT_EQ(loop.RegistrationCount(), 0u) << "the host still holds registrations";
   }
   TestLoop loop;
};

} // namespace skiff_test

#endif
