// Small monitor histories for the dashboard tests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_collector.hpp"

namespace sellbox::competitoranalysis::dashboard_fixtures {

// 10:00 China Standard Time on the given day of December 2026.
inline std::chrono::system_clock::time_point at(int day, int hour = 10) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / day} + hours{hour - 8};
}

inline std::string dayText(int day) { return fmt::format("2026-12-{:02d}", day); }

// A store snapshot captured on `day`, its business date two days earlier.
inline nlohmann::json storeSnapshot(int day, double uv, int hour = 10) {
  const std::string business = dayText(day - 2);
  return {
      {"schema_version", "store-snapshot/v4"},
      {"snapshot_id", fmt::format("202612{:02d}T{:02d}0000", day, hour)},
      {"captured_at", fmt::format("{}T{:02d}:00:00+08:00", dayText(day), hour)},
      {"source_origin", "live"},
      {"domain", "acme.en.example.com"},
      {"data_dates", {{"business", business}, {"product", business}}},
      {"date_resolution",
       {{"business", {{"expected_date", business}, {"actual_date", business}, {"status", "exact"}}},
        {"product", {{"expected_date", business}, {"actual_date", business}, {"status", "exact"}}}}},
      {"grains", {{"business", "1d"}, {"product", "day"}, {"buyer_profile", "30d"}}},
      {"store_meta", {{"supplier_name", "Acme Lighting"}, {"store_url", "https://acme.en.example.com"}, {"star_level", 4}}},
      {"business_index",
       {{"stat_window", "1d"},
        {"uv_detail", {{"daily_value", uv}, {"data_date", business}}},
        {"ab_cnt", {{"daily_value", 12}, {"data_date", business}}},
        {"prepay_ord_cnt", {{"daily_value", 3}, {"data_date", business}}},
        {"rec_ord_amt", {{"daily_value", 900.25}, {"data_date", business}}},
        {"latest_ds", business}}},
      {"products",
       {{"statistics_type", "day"},
        {"stat_date", business},
        {"unfiltered_count", 40},
        {"top5",
         {{{"product_id", "11"}, {"title", "Lamp A"}, {"url", "https://acme.en.example.com/p/11"}, {"draft_order_index", 9}},
          {{"product_id", "12"}, {"title", "Lamp B"}, {"url", "javascript:alert(1)"}, {"draft_order_index", 4}}}},
        {"new5",
         {{{"product_id", "21"}, {"title", "New <i>lamp</i>"}, {"url", "https://acme.en.example.com/p/21"},
           {"image_url", "https://img.example.com/21.jpg"}, {"created_at", business}, {"category", "Lamps"},
           {"price", "$1-2"}, {"moq", "10"}, {"visitor_index", 5}, {"draft_order_index", nullptr}}}},
        {"new5_order_by", "crtTime"}}},
      {"buyer_profile",
       {{"nd", "30d"},
        {"country", {{{"code", "US"}, {"name", "美国"}, {"share", 31.5}}}},
        {"byr_identity", nlohmann::json::array()},
        {"source", nlohmann::json::array()},
        {"shop_keyword", {{{"name", "led lamp"}, {"search_index", 88}}}}}},
      {"homepage", {{"collect_status", "not_collected"}}},
      {"field_status",
       {{"business_index", "success_with_data"},
        {"products", "success_with_data"},
        {"products.new5", "success_with_data"},
        {"buyer_profile.country", "success_with_data"},
        {"buyer_profile.byr_identity", "success_empty"},
        {"buyer_profile.source", "failed"},
        {"buyer_profile.shop_keyword", "success_with_data"},
        {"homepage", "not_collected"}}},
  };
}

inline nlohmann::json productSnapshot(int day, const std::string& title, const std::string& price) {
  const std::string product = dayText(day - 2);
  return {
      {"schema_version", "product-snapshot/v5"},
      {"snapshot_id", fmt::format("202612{:02d}T100000", day)},
      {"captured_at", dayText(day) + "T10:00:00+08:00"},
      {"source_origin", "live"},
      {"data_dates", {{"product", product}}},
      {"date_resolution", {{"product", {{"expected_date", product}, {"actual_date", product}, {"status", "exact"}}}}},
      {"grains", {{"product", "day"}}},
      {"statistics_type", "day"},
      {"product_id", "1600123456789"},
      {"product_url", "https://www.example.com/product/1600123456789.html"},
      {"title", title},
      {"main_image", "https://img.example.com/main.jpg"},
      {"price", {{"raw", price}, {"min_usd", 10.0 + day}, {"max_usd", 20.0 + day}}},
      {"moq", "2"},
      {"category", {{"id", 7}, {"name", "Lamps"}}},
      {"flags", {{"is_rts", "N"}, {"is_top_show", day % 2 == 0 ? "Y" : "N"}}},
      {"gmt_modified", product},
      {"behavior_index", {{"exposure", 1000 + day}, {"click", 50}, {"inquiry", 4}, {"draft_order", 2}, {"ab_cnt_30d", 9}}},
      {"field_status", {{"behavior_index", "partial"}}},
  };
}

inline MonitorTarget storeTarget(const std::string& label) {
  MonitorTarget t;
  t.Type = "store";
  t.Domain = "acme.en.example.com";
  t.DomainID = "acme";
  t.Label = label;
  t.Enabled = true;
  return t;
}

inline MonitorTarget productTarget() {
  MonitorTarget t;
  t.Type = "product";
  t.ProductID = "1600123456789";
  t.Enabled = true;
  return t;
}

inline MonitorConfig testConfig() {
  MonitorConfig c;
  c.AlertThresholds.IndexChangePct = 10;
  c.AlertThresholds.PriceChangePct = 5;
  return c;
}

// A history in the given order, as the loader would hand it over.
inline std::vector<MonitorSnapshotFile> historyOf(const std::vector<nlohmann::json>& snapshots) {
  std::vector<MonitorSnapshotFile> out;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const std::string id = snapshots[i].value("snapshot_id", std::to_string(i));
    out.push_back({"/monitor/snapshots/" + id + ".json", at(1) + std::chrono::minutes(i),
                   std::make_shared<nlohmann::json>(snapshots[i])});
  }
  return out;
}

}  // namespace sellbox::competitoranalysis::dashboard_fixtures
