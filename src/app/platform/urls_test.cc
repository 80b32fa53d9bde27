/*
 * Checks the shape of the built-in rows, that an override wins over the table, and the error given
 * for an unknown environment name.
 */
#include "app/platform/urls.h"

#include <gtest/gtest.h>

namespace zelto::platform {
namespace {

TEST(UrlsTest, Resolution) {
  const auto* prod = LookupPlatformUrls("production");
  ASSERT_NE(prod, nullptr);
  EXPECT_TRUE(prod->control_plane.starts_with(prod->zelto));
  EXPECT_EQ(prod->control_plane, prod->zelto + "/service/zelto/service-manager");
  for (const auto* row : {prod, LookupPlatformUrls("development")}) {
    for (const std::string& u : {row->zelto, row->gateway}) {
      EXPECT_TRUE(u.starts_with("https://")) << u;
      EXPECT_EQ(u.find('/', 8), std::string::npos) << u;  // no path, no trailing slash
      EXPECT_EQ(u.find(':', 6), std::string::npos) << u;  // no port
    }
  }
  // An override wins even over an unknown environment, and only its outer blanks are trimmed, so
  // the trailing slash is kept.
  EXPECT_EQ(*ResolveZeltoUrl("  http://o/ ", "nowhere"), "http://o/");
  EXPECT_EQ(*ResolveGatewayUrl("", "production"), prod->gateway);
  EXPECT_EQ(*ResolveControlPlaneUrl("", "production"), prod->control_plane);
  // Names match case by case, and an empty name is no default: both fail, with the name echoed at
  // the end.
  EXPECT_EQ(ResolveZeltoUrl("", "Production").error().Message(),
            "invalid platform environment Production");
  EXPECT_EQ(ResolveZeltoUrl("", "").error().Message(), "invalid platform environment ");
}

}  // namespace
}  // namespace zelto::platform
