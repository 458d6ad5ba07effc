#include "app/productedit/edit_sets.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::productedit {
namespace {

TEST(ProductEditSets, MembershipThatTheChecksRelyOn) {
  EXPECT_TRUE(productEditImageOps().contains("REPLACE"));
  EXPECT_FALSE(productEditItemOps().contains("REPLACE"));
  EXPECT_FALSE(productEditAddDeleteOps().contains("EDIT"));
  EXPECT_EQ(productEditAllowedFields().at("submitDraft"), NameSet{"productId"});
  EXPECT_EQ(productEditAllowedFields().size(), 11u);
  EXPECT_EQ(productEditComponents().size(), 32u);
  EXPECT_TRUE(productEditForbiddenSymbols().contains("！"));
  EXPECT_TRUE(productEditForbiddenSymbols().contains("\\"));
  EXPECT_EQ(productEditForbiddenSymbols().size(), 12u);
  EXPECT_TRUE(productEditSmallWords().contains("with"));
  EXPECT_FALSE(productEditSaleTypes().contains("Normal"));
  EXPECT_TRUE(productEditQueryTypes().contains("draftFirst"));
}

}  // namespace
}  // namespace sellbox::app::productedit
