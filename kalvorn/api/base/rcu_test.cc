#include "kalvorn/api/base/rcu.h"

#include "gtest/gtest.h"

namespace {

TEST(RcuDeathTest, ModuleInitializerRunsOnce) {
  rcu::RunModuleInitializer();
  EXPECT_DEATH(rcu::RunModuleInitializer(),
               "Check failed: !module_initializer_ran_ Module initializer can only be called "
               "once\\.");
}

}  // namespace
