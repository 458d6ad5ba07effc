/*
 * Checks the JSON form of the fetch-all translation contract against literal expected values. The
 * tests read one shared document that is built on first use, and address its sources and follow-up
 * sources by fixed position. Each list test therefore compares the whole order of names first, and
 * the later index checks are only meaningful while that order holds. Adding, removing or renaming
 * an entry means updating the expected lists and possibly the indexes after them.
 */
#include "app/businessdata/fetch_all_contract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::app::businessdata {
namespace {

// Collects the keys in the order the object iterates them. Comparing the result with a vector
// therefore checks key order as well as presence, so a reordered document fails even when its
// content is the same.
std::vector<std::string> bizContractKeys(const jsonstrict::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The function-local static is built once, on the first call, and handed out by const reference,
// so the tests share it without depending on which runs first.
const jsonstrict::Value& bizContractDoc() {
  static const jsonstrict::Value doc = translationContractJSON(localStoreAnalyticsFetchAllTranslationContract());
  return doc;
}

TEST(BizFetchAllContractDocument, TopLevelAndStableAcrossCalls) {
  const auto& doc = bizContractDoc();
  EXPECT_EQ(bizContractKeys(doc),
            (std::vector<std::string>{"schema", "legacy_entry", "principles", "sources", "followup_sources"}));
  EXPECT_EQ(doc["schema"], "fetch-all-data-translation-contract/v1");
  EXPECT_EQ(doc["legacy_entry"], "sellbox workflow analysis-brief fetch-all-data");
  EXPECT_EQ(doc["principles"].size(), 6U);
  EXPECT_EQ(doc["principles"][5],
            "Raw source artifacts and canonical Bundle rows are machine-consumed and must not enter LLM context.");
  // Builds a second document and compares the serialized text, which catches a difference in key
  // order or content between two builds.
  EXPECT_EQ(translationContractJSON(localStoreAnalyticsFetchAllTranslationContract()).dump(), doc.dump());
  // The follow-up list can be had alone or inside the contract; the defaulted equality compares
  // each member, so the two ways cannot drift apart unnoticed.
  EXPECT_EQ(localStoreAnalyticsFollowupSourceContract(),
            localStoreAnalyticsFetchAllTranslationContract().FollowupSources);
}

TEST(BizFetchAllContractSources, OrderAndOptionalMembers) {
  const auto& sources = bizContractDoc()["sources"];
  std::vector<std::string> first;
  std::vector<std::string> withLineage;
  for (const auto& s : sources) {
    first.push_back(s["legacy_keys"][0]);
    // An absent optional list must leave its key out of the object altogether, so presence of the
    // key is what is tested, not a null or empty value.
    if (s.contains("lineage_only_fields")) withLineage.push_back(s["legacy_keys"][0]);
  }
  // The order is alphabetical by first legacy key. It also anchors the positions used below: 1 is
  // ads, 2 is advisor, 4 is im and 5 is member.
  EXPECT_EQ(first, (std::vector<std::string>{"account_summary", "ads", "advisor", "channel_cur", "im", "member",
                                             "orders", "region_imps"}));
  EXPECT_EQ(withLineage, (std::vector<std::string>{"ads", "im", "member"}));

  const auto& ads = sources[1];
  // The ads source carries both optional lists, so its eleven keys show where the optional ones
  // sit: after field_translations and before parity_status.
  EXPECT_EQ(bizContractKeys(ads),
            (std::vector<std::string>{"legacy_keys", "command_path", "response_shapes", "request_semantics",
                                      "completeness", "canonical_datasets", "canonical_priority",
                                      "field_translations", "lineage_only_fields", "intentional_corrections",
                                      "parity_status"}));
  EXPECT_EQ(bizContractKeys(ads["field_translations"][0]),
            (std::vector<std::string>{"source_fields", "canonical_field", "semantics"}));
  EXPECT_EQ(ads["field_translations"][0]["source_fields"], jsonstrict::Value::array({"日期"}));

  // The identity source feeds no table, and says so with empty lists.
  const auto& member = sources[5];
  // The array check stands beside the empty check because a null value also counts as empty;
  // together they require a written [] rather than null.
  EXPECT_TRUE(member["canonical_datasets"].is_array());
  EXPECT_TRUE(member["canonical_datasets"].empty());
  EXPECT_TRUE(member["field_translations"].is_array());
  EXPECT_TRUE(member["field_translations"].empty());
  EXPECT_FALSE(member.contains("intentional_corrections"));
  EXPECT_EQ(member["parity_status"], "lineage_only");
  EXPECT_EQ(sources[4]["parity_status"], "code_ready_limited_window");
  // One source may answer for several legacy keys. Only the first, advisor, takes part in the
  // ordering above.
  EXPECT_EQ(sources[2]["legacy_keys"],
            jsonstrict::Value::array({"advisor", "advisor_week_cur", "advisor_week_prev"}));
}

TEST(BizFetchAllContractFollowups, OrderOptionalMembersAndDerivedLists) {
  const auto& followups = bizContractDoc()["followup_sources"];
  std::vector<std::string> ids;
  std::vector<std::string> withVariants;
  std::vector<std::string> withNotes;
  for (const auto& f : followups) {
    ids.push_back(f["id"]);
    if (f.contains("variants")) withVariants.push_back(f["id"]);
    if (f.contains("notes")) withNotes.push_back(f["id"]);
  }
  // Alphabetical by id. The checks below rely on these positions: 2, 3, 6, 8 and 11.
  EXPECT_EQ(ids, (std::vector<std::string>{"account_summary", "ad_region_report", "buyer_region_optional_dimensions",
                                           "im_card_info", "im_contacts", "im_conversation_messages",
                                           "im_recent_conversations", "shop_flow", "shop_flow_profile",
                                           "shop_product", "trade_followup", "traffic_to_products",
                                           "visitor_detail"}));
  EXPECT_EQ(withVariants, (std::vector<std::string>{"account_summary", "ad_region_report",
                                                    "buyer_region_optional_dimensions", "shop_flow",
                                                    "shop_flow_profile", "traffic_to_products"}));
  EXPECT_EQ(withNotes, (std::vector<std::string>{"buyer_region_optional_dimensions", "trade_followup"}));
  // This is the one follow-up with both variants and notes, so it alone shows the full key order.
  EXPECT_EQ(bizContractKeys(followups[2]),
            (std::vector<std::string>{"id", "command_paths", "variants", "acquisition", "canonical_datasets",
                                      "coverage_status", "notes"}));

  const auto& region = followups[2];
  EXPECT_EQ(region["variants"], jsonstrict::Value::array({"comp_clk_cnt", "comp_atm_uv", "total_imps_cnt",
                                                          "total_clk_cnt", "comp_fb_uv", "comp_fb_cnt",
                                                          "semi_mgt_imps_cnt"}));
  // An assertion that stops the test, because the loop indexes both lists by the same position and
  // would read past the shorter one.
  ASSERT_EQ(region["canonical_datasets"].size(), region["variants"].size());
  for (std::size_t i = 0; i < region["variants"].size(); ++i) {
    // Each dataset is its variant with a prefix, at the same index: comp_atm_uv at index 1 gives
    // buyer_region_comp_atm_uv.
    EXPECT_EQ(region["canonical_datasets"][i], "buyer_region_" + region["variants"][i].get<std::string>());
  }

  const auto& profile = followups[8];
  // The size checks stop the test before the fixed indexes up to 14 are read.
  ASSERT_EQ(profile["variants"].size(), 15U);
  ASSERT_EQ(profile["canonical_datasets"].size(), 15U);
  EXPECT_EQ(profile["variants"][0], "total_traffic/visitor_country");
  EXPECT_EQ(profile["variants"][1], "total_traffic/cate_total");
  EXPECT_EQ(profile["variants"][14], "increase_traffic/channel_total");
  // The traffic kind is the slow-moving part of the order: indexes 0 and 1 both belong to
  // total_traffic, and by index 3 the list has moved on to search_traffic.
  EXPECT_EQ(profile["canonical_datasets"][3], "flow_profile_search_traffic_visitor_country");

  const auto& toProduct = followups[11];
  EXPECT_EQ(toProduct["variants"], jsonstrict::Value::array({"total_traffic", "search_traffic", "scenario_traffic",
                                                             "interaction_traffic", "increase_traffic"}));
  // Same order as the variants, each with the to_product_ prefix, so position links a variant to
  // its dataset.
  EXPECT_EQ(toProduct["canonical_datasets"],
            jsonstrict::Value::array({"to_product_total_traffic", "to_product_search_traffic",
                                      "to_product_scenario_traffic", "to_product_interaction_traffic",
                                      "to_product_increase_traffic"}));
  EXPECT_EQ(followups[3]["coverage_status"], "needs_canonical_table");
  EXPECT_EQ(followups[6]["canonical_datasets"],
            jsonstrict::Value::array({"communication_summary", "communication_conversations"}));
}

}  // namespace
}  // namespace sellbox::app::businessdata
