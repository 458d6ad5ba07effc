/*
 * Pins the sizes of the larger tables and some telling members, so that a careless edit to a list
 * fails here.
 */
#include "app/productedit/edit_sets.hpp"

#include <gtest/gtest.h>

namespace sellbox::app::productedit {
namespace {

TEST(ProductEditSets, MembershipThatTheChecksRelyOn) {
  EXPECT_TRUE(imageOps().contains("REPLACE"));
  EXPECT_FALSE(itemOps().contains("REPLACE"));
  EXPECT_FALSE(addDeleteOps().contains("EDIT"));
  EXPECT_EQ(allowedFields().at("submitDraft"), NameSet{"productId"});
  EXPECT_EQ(allowedFields().size(), 11u);
  // A set drops duplicates, so this count also shows that no component name is written twice.
  EXPECT_EQ(componentNames().size(), 32u);
  EXPECT_TRUE(forbiddenSymbols().contains("！"));
  EXPECT_TRUE(forbiddenSymbols().contains("\\"));
  EXPECT_EQ(forbiddenSymbols().size(), 12u);
  EXPECT_TRUE(smallWords().contains("with"));
  EXPECT_FALSE(saleTypes().contains("Normal"));
  EXPECT_TRUE(queryTypes().contains("draftFirst"));
}

}  // namespace
}  // namespace sellbox::app::productedit
