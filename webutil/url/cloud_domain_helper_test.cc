/*
 * Tests CloudDomainHelper: GlobalInstance is fatal before the module initialiser has run,
 * GetDomain returns the built-in domain, and an installed override is returned both before the
 * initialised instance exists and in preference to it.
 */
#include "webutil/url/cloud_domain_helper.h"

#include "base/quorixinit.h"
#include "gtest/gtest.h"

DECLARE_MODULE_INITIALIZER(cloud_domain_helper);

namespace {

class OtherDomain : public CloudDomainHelper {
 public:
  absl::StatusOr<std::string> GetDomain() const override { return std::string("other.test"); }
};

TEST(CloudDomainHelperDeathTest, GlobalInstanceBeforeItsInitialiserIsFatal) {
  EXPECT_DEATH(CloudDomainHelper::GlobalInstance(), "Check failed: gGlobalDomain != nullptr");
}

TEST(CloudDomainHelperTest, DefaultDomainAndOverride) {
  CloudDomainHelper plain;
  const absl::StatusOr<std::string> domain = plain.GetDomain();
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(*domain, "cloud.quorix.test");

  OtherDomain other;
  CloudDomainHelper::SetGlobalInstanceOverrideForTesting(&other);
  EXPECT_EQ(CloudDomainHelper::GlobalInstance(), &other);  // before any initialiser
  // Runs the initialiser here, so the process-wide instance exists while the override is still
  // installed.
  QUORIX_MODULE_INITIALIZER_OBJECT(cloud_domain_helper).Require();
  EXPECT_EQ(CloudDomainHelper::GlobalInstance(), &other);  // the override comes first
  CloudDomainHelper::SetGlobalInstanceOverrideForTesting(nullptr);
  const CloudDomainHelper* global = CloudDomainHelper::GlobalInstance();
  EXPECT_NE(global, &other);
  // With no override, repeated calls return the one instance the initialiser made.
  EXPECT_EQ(global, CloudDomainHelper::GlobalInstance());
  EXPECT_EQ(*global->GetDomain(), "cloud.quorix.test");
}

}  // namespace
