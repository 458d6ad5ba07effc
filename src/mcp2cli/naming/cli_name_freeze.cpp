// The embedded table of frozen CLI names: for each domain and RPC name, the published command, group and CLI
// name. Users and agents have scripted against these paths, so a frozen row wins over what the naming rules
// would derive now; the table is checked once on first use (no duplicate identity or path) and panics if bad.
#include "mcp2cli/naming/cli_name_freeze.hpp"

#include "errors/panic.hpp"
#include "strutil/strutil.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

namespace sellbox::mcp2cli {

namespace {

// Plain pointers make this a literal type, so the whole array is a compile-time constant and
// allocates nothing at start-up. Rows are filled by position, and since the five members share one
// type, swapping two values in a row compiles without complaint and publishes a wrong path. A row
// with fewer values would leave null pointers, from which no std::string may be built.
struct Row {
  // Half of a row's identity, because an RPC name alone is not unique.
  // `ai_minisite_get_company_info` occurs under two domains: veltrix__tarvo-work-create-website
  // publishes it as `get-company`, veltrix__ai-minisite-tarvo-work-server as
  // `ai-minisite-get-company-info`.
  const char* domain;
  // Kept in its own spelling, with mixed case, underscores or hyphens, as in
  // `query_conversation_msg_timeRange` and `fetch-offline-message`. Lookups compare it exactly
  // apart from surrounding blanks, so tidying the spelling here would detach the row from its
  // tool.
  const char* rpc;
  // First part of the published path. The rows below share one command, so their paths are told
  // apart by group and CLI name.
  const char* command;
  // Belongs to the row, not to the domain: veltrix__ulvo-member-verified has its mutate tool under
  // `member` and its query tool under `ads`. Moving a row to another group changes the published
  // path as much as renaming it does.
  const char* group;
  // Has to be unique within command and group, not across the table: `list` is used in storefront,
  // ads, product, member, trade and logistics. It cannot be regenerated from the RPC name, as
  // `query_contact` stays `query-contact` while `query_im_card_info` is `list-card`.
  const char* cli;
};

// The published command paths, by domain in manifest order. A row's CLI
// name is what users and agents have scripted against; it stays even where
// the naming rules would now derive something else.
constexpr std::array<Row, 232> kRows = {{
    // veltrix__tarvo-ulvo-brand-data-report
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_brand_comp_effect", "ulvo", "ads", "tarvo-brand-comp-effect"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_brand_find_prod_effect", "ulvo", "ads", "search-prod-effect"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_brand_package_word_effect", "ulvo", "ads", "tarvo-brand-package-word-effect"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_brand_stat_date", "ulvo", "ads", "tarvo-brand-stat-date"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_find_achieve_rate", "ulvo", "ads", "search-achieve-rate"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_find_keyword_effect", "ulvo", "ads", "search-keyword-effect"},
    {"veltrix__tarvo-ulvo-brand-data-report", "tarvo_find_main_catelv2Id", "ulvo", "ads", "search-main-catelv2-id"},
    // veltrix__tarvo-work-create-website
    {"veltrix__tarvo-work-create-website", "ai_minisite_dezazazuz_create_page", "ulvo", "storefront", "create-page"},
    {"veltrix__tarvo-work-create-website", "ai_minisite_dezazazuz_publish_page", "ulvo", "storefront", "publish-page"},
    {"veltrix__tarvo-work-create-website", "ai_minisite_dezazazuz_save_shop_sign", "ulvo", "storefront", "ai-minisite-tarvowork-save-shop-sign"},
    {"veltrix__tarvo-work-create-website", "ai_minisite_get_dezazazuz_page_list", "ulvo", "storefront", "get-tarvowork-page-list"},
    {"veltrix__tarvo-work-create-website", "ai_minisite_get_dezazazuz_shop_sign", "ulvo", "storefront", "ai-minisite-get-tarvowork-shop-sign"},
    {"veltrix__tarvo-work-create-website", "ai_minisite_get_company_info", "ulvo", "storefront", "get-company"},
    {"veltrix__tarvo-work-create-website", "tw_create_complete_website_cloud", "ulvo", "storefront", "create-complete-cloud"},
    {"veltrix__tarvo-work-create-website", "tw_create_website_preview_cloud", "ulvo", "storefront", "create-preview-cloud"},
    {"veltrix__tarvo-work-create-website", "tw_edit_website_cloud", "ulvo", "storefront", "tw-edit-website-cloud"},
    {"veltrix__tarvo-work-create-website", "tw_get_auth_token", "ulvo", "storefront", "get-auth-token"},
    {"veltrix__tarvo-work-create-website", "tw_get_company_id", "ulvo", "storefront", "get-company-id"},
    {"veltrix__tarvo-work-create-website", "tw_get_task_status", "ulvo", "storefront", "get-task-status"},
    {"veltrix__tarvo-work-create-website", "tw_page_info_list", "ulvo", "storefront", "list"},
    {"veltrix__tarvo-work-create-website", "tw_publish_website_cloud", "ulvo", "storefront", "publish-cloud"},
    {"veltrix__tarvo-work-create-website", "tw_publish_website_gui", "ulvo", "storefront", "publish-gui"},
    {"veltrix__tarvo-work-create-website", "tw_version_fetch_cloud", "ulvo", "storefront", "get-cloud"},
    {"veltrix__tarvo-work-create-website", "get_template_files", "ulvo", "storefront", "get-template-files"},
    // veltrix__ai-minisite-tarvo-work-server
    {"veltrix__ai-minisite-tarvo-work-server", "ai_minisite_dezazazuz_publish_page", "ulvo", "storefront", "ai-minisite-tarvowork-publish-page"},
    {"veltrix__ai-minisite-tarvo-work-server", "ai_minisite_get_dezazazuz_page_list", "ulvo", "storefront", "ai-minisite-get-tarvowork-page-list"},
    {"veltrix__ai-minisite-tarvo-work-server", "ai_minisite_get_company_info", "ulvo", "storefront", "ai-minisite-get-company-info"},
    // veltrix__veltrix-middleware
    {"veltrix__veltrix-middleware", "obx_upload_file", "ulvo", "other", "upload-file"},
    // veltrix__data-compass-server
    {"veltrix__data-compass-server", "data_compass_account_summary", "ulvo", "advisor", "data-compass-account-summary"},
    {"veltrix__data-compass-server", "data_compass_shop_channel", "ulvo", "advisor", "data-compass-shop-channel"},
    {"veltrix__data-compass-server", "data_compass_shop_channel_trend", "ulvo", "advisor", "data-compass-shop-channel-trend"},
    {"veltrix__data-compass-server", "data_compass_shop_customer_profile", "ulvo", "advisor", "data-compass-shop-customer-profile"},
    {"veltrix__data-compass-server", "data_compass_shop_flow", "ulvo", "advisor", "data-compass-shop-flow"},
    {"veltrix__data-compass-server", "data_compass_shop_flow_profile", "ulvo", "advisor", "data-compass-shop-flow-profile"},
    {"veltrix__data-compass-server", "data_compass_shop_product", "ulvo", "advisor", "data-compass-shop-product"},
    {"veltrix__data-compass-server", "data_compass_shop_region", "ulvo", "advisor", "data-compass-shop-region"},
    {"veltrix__data-compass-server", "data_compass_shop_service_score", "ulvo", "advisor", "data-compass-shop-service-score"},
    {"veltrix__data-compass-server", "data_compass_shop_summary", "ulvo", "advisor", "data-compass-shop-summary"},
    {"veltrix__data-compass-server", "data_compass_showcase_recommend", "ulvo", "advisor", "data-compass-showcase-recommend"},
    {"veltrix__data-compass-server", "data_compass_to_product", "ulvo", "advisor", "data-compass-to-product"},
    {"veltrix__data-compass-server", "data_compass_trade_trend", "ulvo", "advisor", "data-compass-trade-trend"},
    {"veltrix__data-compass-server", "data_compass_visitor_detail", "ulvo", "advisor", "data-compass-visitor-detail"},
    // veltrix__ulvo-ad-brand-rec-keyword
    {"veltrix__ulvo-ad-brand-rec-keyword", "batchReserveKeywords", "ulvo", "ads", "update-reserve"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "findCustomerShopInfo", "ulvo", "ads", "search-customer-shop"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "getAllBehaviorsSemanticForKeywordRec", "ulvo", "ads", "get-behaviors-semantic-for"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "queryCustomerGoodsCateSummary", "ulvo", "ads", "list-customer-goods-cate-summary"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "queryGoodsInfoByGoodsIdList", "ulvo", "ads", "list-goods-goods-id-list"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "searchKeywordList", "ulvo", "ads", "search-list"},
    {"veltrix__ulvo-ad-brand-rec-keyword", "searchNextMonthAuctionResource", "ulvo", "ads", "search-next-month-auction-resource"},
    // veltrix__ulvo-ads-ai-support
    {"veltrix__ulvo-ads-ai-support", "digital_pitcher_feedback_submit", "ulvo", "ads", "submit"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_account_diagnosis", "ulvo", "ads", "ulvo-ads-account-diagnosis"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_campaign_diagnosis", "ulvo", "ads", "ulvo-ads-campaign-diagnosis"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity", "ulvo", "ads", "ulvo-ads-entity"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_delete", "ulvo", "ads", "ulvo-ads-entity-campaign-delete"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_pause", "ulvo", "ads", "ulvo-ads-entity-campaign-pause"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_product_create", "ulvo", "ads", "ulvo-ads-entity-campaign-product-create"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_product_delete", "ulvo", "ads", "ulvo-ads-entity-campaign-product-delete"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_product_pause", "ulvo", "ads", "ulvo-ads-entity-campaign-product-pause"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_product_resume", "ulvo", "ads", "ulvo-ads-entity-campaign-product-resume"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_resume", "ulvo", "ads", "ulvo-ads-entity-campaign-resume"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_set_auto_select_product", "ulvo", "ads", "set-auto-select-product"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_set_pricing", "ulvo", "ads", "set-pricing"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_campaign_targeting_tag_create", "ulvo", "ads", "ulvo-ads-entity-campaign-targeting-tag-create"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_entity_detail", "ulvo", "ads", "ulvo-ads-entity-detail"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_hateoas_mutate", "ulvo", "ads", "ulvo-ads-hateoas-mutate"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_hateoas_query", "ulvo", "ads", "list"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_recommend_product", "ulvo", "ads", "ulvo-ads-recommend-product"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_recommend_targeting_tag", "ulvo", "ads", "ulvo-ads-recommend-targeting-tag"},
    {"veltrix__ulvo-ads-ai-support", "ulvo_ads_report_load_datasource", "ulvo", "ads", "ulvo-ads-report-load-datasource"},
    // veltrix__ulvo-ai-image-agent
    {"veltrix__ulvo-ai-image-agent", "ai_image_generate_facade", "ulvo", "product", "ai-image-generate-facade"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_color_change", "ulvo", "product", "product-ai-image-color-change"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_custom_logo", "ulvo", "product", "product-ai-image-custom-logo"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_generate", "ulvo", "product", "product-ai-image-generate"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_generate_result", "ulvo", "product", "product-ai-image-generate-result"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_model_generate", "ulvo", "product", "product-ai-image-model-generate"},
    {"veltrix__ulvo-ai-image-agent", "product_ai_image_translate", "ulvo", "product", "product-ai-image-translate"},
    // veltrix__ulvo-ai-video-agent
    {"veltrix__ulvo-ai-video-agent", "command_video_generate", "ulvo", "product", "command-video-generate"},
    {"veltrix__ulvo-ai-video-agent", "command_video_generate_storyboard", "ulvo", "product", "command-video-generate-storyboard"},
    {"veltrix__ulvo-ai-video-agent", "command_video_generate_storyboard_nologin_4_tarvo", "ulvo", "product", "command-video-generate-storyboard-nologin-4-tarvo"},
    {"veltrix__ulvo-ai-video-agent", "command_video_prompt_recommend", "ulvo", "product", "command-video-prompt-recommend"},
    {"veltrix__ulvo-ai-video-agent", "command_video_prompt_recommend_nologin_4_tarvo", "ulvo", "product", "command-video-prompt-recommend-nologin-4-tarvo"},
    {"veltrix__ulvo-ai-video-agent", "get_seeshion_video_result", "ulvo", "product", "get-seeshion-result"},
    {"veltrix__ulvo-ai-video-agent", "get_video_translate_attributes", "ulvo", "product", "get-translate-attributes"},
    {"veltrix__ulvo-ai-video-agent", "image_to_video", "ulvo", "product", "image-to-video"},
    {"veltrix__ulvo-ai-video-agent", "product_ai_video_generate_result", "ulvo", "product", "product-ai-video-generate-result"},
    {"veltrix__ulvo-ai-video-agent", "product_scene_video_generate_v2", "ulvo", "product", "product-scene-video-generate-v2"},
    {"veltrix__ulvo-ai-video-agent", "video_image_style_generate", "ulvo", "product", "video-image-style-generate"},
    {"veltrix__ulvo-ai-video-agent", "video_image_style_generate_nologin_4_tarvo", "ulvo", "product", "video-image-style-generate-nologin-4-tarvo"},
    // veltrix__ulvo-cco-mcpserver
    {"veltrix__ulvo-cco-mcpserver", "ulvo_faq_knowledge_chunk", "ulvo", "cco", "ulvo-faq-knowledge-chunk"},
    // veltrix__ulvo-fund-payment-prod
    {"veltrix__ulvo-fund-payment-prod", "generateCashierUrl", "ulvo", "trade", "generate-cashier-url"},
    {"veltrix__ulvo-fund-payment-prod", "ulvo_veltrix_query_order_payment_status", "ulvo", "trade", "ulvo-veltrix-query-order-payment-status"},
    {"veltrix__ulvo-fund-payment-prod", "ulvo_veltrix_query_payment_error_code", "ulvo", "trade", "ulvo-veltrix-query-payment-error-code"},
    {"veltrix__ulvo-fund-payment-prod", "ulvo_veltrix_query_payment_url", "ulvo", "trade", "ulvo-veltrix-query-payment-url"},
    // veltrix__ulvo-im-page-server
    {"veltrix__ulvo-im-page-server", "IM_PAGE_login_get_token", "ulvo", "qk", "get-token"},
    {"veltrix__ulvo-im-page-server", "card_parse_chat_card", "ulvo", "qk", "card-parse-chat-card"},
    {"veltrix__ulvo-im-page-server", "clouddisk_build_send_file_relation", "ulvo", "qk", "send-file-relation"},
    {"veltrix__ulvo-im-page-server", "clouddisk_prepare_send_file", "ulvo", "qk", "send-file"},
    {"veltrix__ulvo-im-page-server", "distribute_chat_tarvo", "ulvo", "qk", "distribute-chat-tarvo"},
    {"veltrix__ulvo-im-page-server", "im_cams_whatsapp_get_current_binding", "ulvo", "qk", "im-cams-whatsapp-get-current-binding"},
    {"veltrix__ulvo-im-page-server", "im_cams_whatsapp_list_messages", "ulvo", "qk", "im-cams-whatsapp-list-messages"},
    {"veltrix__ulvo-im-page-server", "im_cams_whatsapp_send_message", "ulvo", "qk", "im-cams-whatsapp-send-message"},
    {"veltrix__ulvo-im-page-server", "im_page_conversation_list_recent_contact_detail", "ulvo", "qk", "list-contact"},
    {"veltrix__ulvo-im-page-server", "translate_im_tarvo", "ulvo", "qk", "translate-im-tarvo"},
    // veltrix__ulvo-im-server
    {"veltrix__ulvo-im-server", "delete_reception_strategy", "ulvo", "qk", "delete-reception-strategy"},
    {"veltrix__ulvo-im-server", "get_communication_chatToken", "ulvo", "qk", "get-communication-chat-token"},
    {"veltrix__ulvo-im-server", "query_active_conversation_msg", "ulvo", "qk", "list-active-conversation-msg"},
    {"veltrix__ulvo-im-server", "query_contact", "ulvo", "qk", "query-contact"},
    {"veltrix__ulvo-im-server", "query_conversation_info", "ulvo", "qk", "query-conversation-info"},
    {"veltrix__ulvo-im-server", "query_conversation_msg", "ulvo", "qk", "list-conversation-msg"},
    {"veltrix__ulvo-im-server", "query_conversation_msg_timeRange", "ulvo", "qk", "list-conversation-msg-time-range"},
    {"veltrix__ulvo-im-server", "query_im_card_info", "ulvo", "qk", "list-card"},
    {"veltrix__ulvo-im-server", "query_recent_conversation", "ulvo", "qk", "query-recent-conversation"},
    {"veltrix__ulvo-im-server", "query_reception_strategies", "ulvo", "qk", "list-reception-strategies"},
    {"veltrix__ulvo-im-server", "query_seller_acct_dim_diag_data", "ulvo", "qk", "list-seller-acct-dim-diag-data"},
    {"veltrix__ulvo-im-server", "query_seller_chat_quality_check_detail", "ulvo", "qk", "list-seller-chat-quality-check"},
    {"veltrix__ulvo-im-server", "query_seller_shop_dim_diag_data", "ulvo", "qk", "list-seller-shop-dim-diag-data"},
    {"veltrix__ulvo-im-server", "save_reception_strategy", "ulvo", "qk", "save-reception-strategy"},
    {"veltrix__ulvo-im-server", "send_msg", "ulvo", "qk", "send-msg"},
    // veltrix__ulvo-logistics-customs-calculate-tariff-tool-for-tarvo
    {"veltrix__ulvo-logistics-customs-calculate-tariff-tool-for-tarvo", "ulvo_logistics_customs_calculate_tariff_tool", "ulvo", "logistics", "ulvo-logistics-customs-calculate-tariff-tool"},
    // veltrix__ulvo-logistics-expression-tarvo-mcp-server
    {"veltrix__ulvo-logistics-expression-tarvo-mcp-server", "zel_logistics_util", "ulvo", "logistics", "zel-logistics-util"},
    {"veltrix__ulvo-logistics-expression-tarvo-mcp-server", "ulvo_price_center_product_detail_freight", "ulvo", "logistics", "ulvo-price-center-product-detail-freight"},
    // veltrix__ulvo-member-verified
    {"veltrix__ulvo-member-verified", "ulvo_ads_showcase_mutate", "ulvo", "member", "ulvo-ads-showcase-mutate"},
    {"veltrix__ulvo-member-verified", "ulvo_ads_showcase_query", "ulvo", "ads", "list-showcase"},
    // veltrix__ulvo-open-api-product-server
    {"veltrix__ulvo-open-api-product-server", "batch_upgrade_product_detail", "ulvo", "product", "batch-upgrade-product-detail"},
    {"veltrix__ulvo-open-api-product-server", "optimize_product_detail", "ulvo", "product", "optimize-product-detail"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_basic_info", "ulvo", "product", "product-edit-draft-basic-info"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_certificate", "ulvo", "product", "product-edit-draft-certificate"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_customization", "ulvo", "product", "product-edit-draft-customization"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_detail", "ulvo", "product", "product-edit-draft-detail"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_fulfillment", "ulvo", "product", "product-edit-draft-fulfillment"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_sample", "ulvo", "product", "product-edit-draft-sample"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_specialService", "ulvo", "product", "product-edit-draft-special-service"},
    {"veltrix__ulvo-open-api-product-server", "product_edit_draft_trade", "ulvo", "product", "product-edit-draft-trade"},
    {"veltrix__ulvo-open-api-product-server", "product_query_information", "ulvo", "product", "list-information"},
    {"veltrix__ulvo-open-api-product-server", "product_submit_draft", "ulvo", "product", "submit-draft"},
    {"veltrix__ulvo-open-api-product-server", "query_attribute_info", "ulvo", "product", "list-attribute"},
    {"veltrix__ulvo-open-api-product-server", "query_attribute_options_info", "ulvo", "product", "list-attribute-options"},
    {"veltrix__ulvo-open-api-product-server", "query_product_by_id", "ulvo", "product", "query-product-by-id"},
    // veltrix__ulvo-product-3d-model
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_eligibility_query", "ulvo", "product", "ulvo-product-3d-eligibility-query"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_gallery_query", "ulvo", "product", "ulvo-product-3d-gallery-query"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_generate_from_video_url", "ulvo", "product", "ulvo-product-3d-generate-from-video-url"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_model_detail", "ulvo", "product", "ulvo-product-3d-model-detail"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_model_list", "ulvo", "product", "ulvo-product-3d-model-list"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_product_model_query", "ulvo", "product", "ulvo-product-3d-product-model-query"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_relate_product", "ulvo", "product", "ulvo-product-3d-relate-product"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_select_angle", "ulvo", "product", "ulvo-product-3d-select-angle"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_status_query", "ulvo", "product", "ulvo-product-3d-status-query"},
    {"veltrix__ulvo-product-3d-model", "ulvo_product_3d_unrelate_product", "ulvo", "product", "ulvo-product-3d-unrelate-product"},
    // veltrix__ulvo-product-agent
    {"veltrix__ulvo-product-agent", "analyze_merge_optimize_material", "ulvo", "product", "analyze-merge-optimize-material"},
    {"veltrix__ulvo-product-agent", "batch_edit_optimize", "ulvo", "product", "update-edit-optimize"},
    {"veltrix__ulvo-product-agent", "batch_edit_product", "ulvo", "product", "update-edit"},
    {"veltrix__ulvo-product-agent", "diagnosis_list_low_score_products", "ulvo", "product", "diagnosis-list-low-score-products"},
    {"veltrix__ulvo-product-agent", "diagnosis_list_zero_effect_products", "ulvo", "product", "diagnosis-list-zero-effect-products"},
    {"veltrix__ulvo-product-agent", "draft_judge_and_search", "ulvo", "product", "search"},
    {"veltrix__ulvo-product-agent", "get_attr_info", "ulvo", "product", "get-attr"},
    {"veltrix__ulvo-product-agent", "get_product_score_detail", "ulvo", "product", "get-score"},
    {"veltrix__ulvo-product-agent", "ulvo_product_generate_by_material", "ulvo", "product", "ulvo-product-generate-by-material"},
    {"veltrix__ulvo-product-agent", "list_products", "ulvo", "product", "list"},
    {"veltrix__ulvo-product-agent", "list_products_by_id", "ulvo", "product", "list-id"},
    {"veltrix__ulvo-product-agent", "list_products_by_name", "ulvo", "product", "list-name"},
    {"veltrix__ulvo-product-agent", "list_products_by_score", "ulvo", "product", "list-score"},
    {"veltrix__ulvo-product-agent", "list_risk_brand_name", "ulvo", "product", "list-risk-brand-name"},
    {"veltrix__ulvo-product-agent", "material_analysis", "ulvo", "product", "material-analysis"},
    {"veltrix__ulvo-product-agent", "merge_material", "ulvo", "product", "merge-material"},
    {"veltrix__ulvo-product-agent", "new_publish_product", "ulvo", "product", "new-publish-product"},
    {"veltrix__ulvo-product-agent", "precheck_url_product_generate", "ulvo", "product", "precheck-url-product-generate"},
    {"veltrix__ulvo-product-agent", "predict_category", "ulvo", "product", "predict-category"},
    {"veltrix__ulvo-product-agent", "product_generate_precheck", "ulvo", "product", "product-generate-precheck"},
    {"veltrix__ulvo-product-agent", "product_generate_query_task_list", "ulvo", "product", "list-task-list"},
    {"veltrix__ulvo-product-agent", "publish_draft", "ulvo", "product", "publish-draft"},
    {"veltrix__ulvo-product-agent", "publish_product", "ulvo", "product", "publish-product"},
    {"veltrix__ulvo-product-agent", "query_material_analysis_result", "ulvo", "product", "list-material-analysis-result"},
    {"veltrix__ulvo-product-agent", "query_product_diagnosis_optimize_result", "ulvo", "product", "query-product-diagnosis-optimize-result"},
    {"veltrix__ulvo-product-agent", "query_user_category", "ulvo", "product", "list-user-category"},
    {"veltrix__ulvo-product-agent", "start_url_product_generate", "ulvo", "product", "start-url-product-generate"},
    {"veltrix__ulvo-product-agent", "submit_product_diagnosis_optimize_task", "ulvo", "product", "submit-product-diagnosis-optimize-task"},
    {"veltrix__ulvo-product-agent", "submit_shop_base_info_crawl", "ulvo", "product", "submit-shop-base-crawl"},
    {"veltrix__ulvo-product-agent", "submit_shop_full_info_crawl", "ulvo", "product", "submit-shop-full-crawl"},
    // veltrix__ulvo-reception-mcp-service
    {"veltrix__ulvo-reception-mcp-service", "bgcheck_judge", "ulvo", "qk", "bgcheck-judge"},
    {"veltrix__ulvo-reception-mcp-service", "fetch-offline-message", "ulvo", "qk", "fetch-offline-message"},
    {"veltrix__ulvo-reception-mcp-service", "fetch-offline-shardcount", "ulvo", "qk", "fetch-offline-shardcount"},
    {"veltrix__ulvo-reception-mcp-service", "get_buyer_basic_info", "ulvo", "qk", "get-buyer-basic"},
    {"veltrix__ulvo-reception-mcp-service", "get_product_detail", "ulvo", "qk", "get-product"},
    {"veltrix__ulvo-reception-mcp-service", "get_seller_basic_info", "ulvo", "qk", "get-seller-basic"},
    {"veltrix__ulvo-reception-mcp-service", "query_seller_knowledge", "ulvo", "qk", "list-seller-knowledge"},
    // veltrix__ulvo-rfq
    {"veltrix__ulvo-rfq", "external_rfq_detail_search", "ulvo", "rfq", "external-rfq-detail-search"},
    {"veltrix__ulvo-rfq", "external_rfq_search", "ulvo", "rfq", "external-rfq-search"},
    {"veltrix__ulvo-rfq", "rfq-tw-search", "ulvo", "rfq", "rfq-tw-search"},
    {"veltrix__ulvo-rfq", "rfq-detail-search", "ulvo", "rfq", "rfq-detail-search"},
    {"veltrix__ulvo-rfq", "rfq-detail-search-batch", "ulvo", "rfq", "rfq-detail-search-batch"},
    {"veltrix__ulvo-rfq", "rfq-quote-detail", "ulvo", "rfq", "rfq-quote-detail"},
    {"veltrix__ulvo-rfq", "rfq-quote-detail-batch", "ulvo", "rfq", "rfq-quote-detail-batch"},
    {"veltrix__ulvo-rfq", "rfq-quote-history-search", "ulvo", "rfq", "rfq-quote-history-search"},
    {"veltrix__ulvo-rfq", "rfq-quote-rights-detail", "ulvo", "rfq", "rfq-quote-rights-detail"},
    // veltrix__ulvo-smart-assistant-framework
    {"veltrix__ulvo-smart-assistant-framework", "consume_ipoint", "ulvo", "trade", "consume-ipoint"},
    {"veltrix__ulvo-smart-assistant-framework", "query_remaining_ipoint", "ulvo", "trade", "list-remaining-ipoint"},
    // veltrix__ulvo-supplier-starrating
    {"veltrix__ulvo-supplier-starrating", "ulvo-starrating-jexa-pc-page-data-open", "ulvo", "advisor", "ulvo-starrating-jexa-pc-page-data-open"},
    // veltrix__ulvomember
    {"veltrix__ulvomember", "subaccount_query", "ulvo", "member", "list"},
    // veltrix__logistics-soluton-query-mcp
    {"veltrix__logistics-soluton-query-mcp", "ulvo_seller_query_lg_solution", "ulvo", "logistics", "list-lg-solution"},
    // veltrix__product-selection-server
    {"veltrix__product-selection-server", "data_compass_category_infer", "ulvo", "product", "data-compass-category-infer"},
    {"veltrix__product-selection-server", "data_compass_category_prediction", "ulvo", "product", "data-compass-category-prediction"},
    {"veltrix__product-selection-server", "data_compass_industry_buyer_channel", "ulvo", "product", "data-compass-industry-buyer-channel"},
    {"veltrix__product-selection-server", "data_compass_industry_buyer_profile", "ulvo", "product", "data-compass-industry-buyer-profile"},
    {"veltrix__product-selection-server", "data_compass_industry_cate_rank", "ulvo", "product", "data-compass-industry-cate-rank"},
    {"veltrix__product-selection-server", "data_compass_industry_country_rank", "ulvo", "product", "data-compass-industry-country-rank"},
    {"veltrix__product-selection-server", "data_compass_industry_crowd_insight", "ulvo", "product", "data-compass-industry-crowd-insight"},
    {"veltrix__product-selection-server", "data_compass_industry_market_detail", "ulvo", "product", "data-compass-industry-market-detail"},
    {"veltrix__product-selection-server", "data_compass_industry_market_trend", "ulvo", "product", "data-compass-industry-market-trend"},
    {"veltrix__product-selection-server", "data_compass_industry_seller_portrait", "ulvo", "product", "data-compass-industry-seller-portrait"},
    {"veltrix__product-selection-server", "data_compass_opportunity_discovery", "ulvo", "product", "data-compass-opportunity-discovery"},
    {"veltrix__product-selection-server", "data_compass_product_selection", "ulvo", "product", "data-compass-product-selection"},
    {"veltrix__product-selection-server", "data_compass_supplier_selection", "ulvo", "product", "data-compass-supplier-selection"},
    // veltrix__recruitment-topic-server
    {"veltrix__recruitment-topic-server", "deduplicate_image_urls", "ulvo", "recruitment-topic", "deduplicate-image-urls"},
    {"veltrix__recruitment-topic-server", "farseer_topic_search", "ulvo", "recruitment-topic", "search"},
    {"veltrix__recruitment-topic-server", "image_generation", "ulvo", "recruitment-topic", "image-generation"},
    {"veltrix__recruitment-topic-server", "image_generation_result", "ulvo", "recruitment-topic", "image-generation-result"},
    {"veltrix__recruitment-topic-server", "listing_product_draft_by_topic", "ulvo", "recruitment-topic", "listing-product-draft-by-topic"},
    {"veltrix__recruitment-topic-server", "product_topic_detect", "ulvo", "recruitment-topic", "product-topic-detect"},
    {"veltrix__recruitment-topic-server", "query_user_valid_category", "ulvo", "recruitment-topic", "list-user-valid-category"},
    // veltrix__risk-for-tarvo
    {"veltrix__risk-for-tarvo", "chargebackMaterialWithAI", "ulvo", "trade", "chargeback-material-with-ai"},
    {"veltrix__risk-for-tarvo", "prohibited_rule_interpretation", "ulvo", "trade", "prohibited-rule-interpretation"},
    {"veltrix__risk-for-tarvo", "prohibited_rule_interpretation_query", "ulvo", "trade", "list"},
    {"veltrix__risk-for-tarvo", "queryProductViolationResultV2", "ulvo", "trade", "list-product-violation-result-v2"},
    {"veltrix__risk-for-tarvo", "queryShopViolationResultV2", "ulvo", "trade", "list-shop-violation-result-v2"},
    {"veltrix__risk-for-tarvo", "query_product_page_info", "ulvo", "trade", "list-product-page"},
    {"veltrix__risk-for-tarvo", "query_product_punish_result", "ulvo", "trade", "list-product-punish-result"},
    {"veltrix__risk-for-tarvo", "query_shop_violation_result", "ulvo", "trade", "list-shop-violation-result"},
    {"veltrix__risk-for-tarvo", "shop_risk_diagnosis", "ulvo", "trade", "shop-risk-diagnosis"},
    // veltrix__seller-logisitics-order-list-query
    {"veltrix__seller-logisitics-order-list-query", "seller_logistics_oder_list", "ulvo", "logistics", "list"},
    // veltrix__supplier-verification-report
    {"veltrix__supplier-verification-report", "supplier_verification_detail", "ulvo", "trade", "supplier-verification-detail"},
    {"veltrix__supplier-verification-report", "supplier_verification_recall", "ulvo", "trade", "supplier-verification-recall"},
    // veltrix__tradelist
    {"veltrix__tradelist", "queryTradeListMcp", "ulvo", "trade", "list-trade-list-mcp"},
}};

// Brings the rows into the manifest form that LoadFrozenCLINameMappings accepts, so the built-in
// data passes through the same checks as a manifest from any other caller. Nothing is checked at
// this point; a bad row shows up when the table is loaded.
FrozenCLINameManifest buildEmbedded() {
  FrozenCLINameManifest manifest;
  // Has to equal the version LoadFrozenCLINameMappings accepts. Raising one without the other
  // makes the load fail, and with it the first name lookup.
  manifest.Version = 1;
  // Informational only; never verified.
  manifest.SourceURL = "embedded:seed-tool-catalog";
  manifest.SourceSHA256 = "4bcf6221a2c237ee5a20ff3d11ee89dd92acb285ee9021d9f88431a7c9b89fa9";
  // Not compared with the rows: the loader checks FrozenToolCount alone, so this number may differ
  // from the 232 below.
  manifest.SourceToolCount = 206;
  // Written by hand and not taken from kRows.size(), which is what gives the loader's count check
  // something to compare. Adding a row therefore means changing the array size and this number
  // together. With 233 rows and 232 here, loading fails with a message that names both numbers,
  // and the first lookup panics.
  manifest.FrozenToolCount = 232;
  // The final size is known, so the list is allocated once instead of growing and moving its
  // entries along the way.
  manifest.Tools.reserve(kRows.size());
  for (const Row& row : kRows) {
    // The values go in by position: domain, RPC name, command, group, CLI name.
    // LoadFrozenCLINameMappings builds its trimmed row in the same order, so a change to the
    // member order of FrozenCLINameMapping has to be followed in both places.
    manifest.Tools.push_back({row.domain, row.rpc, row.command, row.group, row.cli});
  }
  return manifest;
}


}  // namespace

// Builds the key of the frozen table. The loader and LookupFrozenCLIName both call it, so a stored
// key and a looked-up key are formed by the same rules; a change to the trimming or the separator
// takes effect on both sides at once. Letter case is kept, so `Send_Msg` and `send_msg` are
// different identities.
std::string FrozenCLIIdentity(std::string_view domainName, std::string_view rpcName) {
  // An owned copy, so the returned key does not depend on the caller's views staying alive.
  std::string identity(strutil::TrimView(domainName));
  // The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" and
  // "a" with "bc" both give "abc" without it. A NUL is used because ordinary names do not contain
  // one, unlike a hyphen or an underscore. It has to be appended as a character, since += "\0"
  // with a string literal would append nothing. The key then holds a NUL in the middle, so it must
  // be handled as a std::string with its length, not as a C string.
  identity += '\0';
  // Trimmed apart from the domain, so blanks next to the separator vanish too. Blanks inside a
  // name stay and count.
  identity += strutil::TrimView(rpcName);
  return identity;
}

// Gives the rows as written, before trimming and without any check. Code that wants names it can
// rely on goes through FrozenCLINames or LookupFrozenCLIName instead.
const FrozenCLINameManifest& EmbeddedFrozenCLINameManifest() {
  // A function-local static is built on the first call, and the language guarantees that
  // concurrent first callers wait for a single construction. It also avoids depending on the
  // initialisation order of globals in other source files. The returned reference stays valid
  // until the program's statics are destroyed.
  static const FrozenCLINameManifest manifest = buildEmbedded();
  return manifest;
}

// Checks the manifest as a whole first, then takes the rows in a single pass, where each row
// either adds one entry or ends the load with an error. A failed load returns no partial table.
// The manifest itself is not changed, as trimming happens on a copy of each row. A version 1
// manifest with a count of 0 and no rows is valid and gives an empty table.
std::expected<FrozenCLINameTable, errors::Error> LoadFrozenCLINameMappings(const FrozenCLINameManifest& manifest) {
  // Tested before anything else is read, so a manifest of another version is refused for its
  // version and not for a count or a field that might mean something different there.
  if (manifest.Version != 1) {
    return std::unexpected(errors::New(fmt::format("mcp2cli: unsupported CLI name freeze version {}", manifest.Version)));
  }
  // Catches a row that was lost or added without the count being adjusted. The size is cast to a
  // signed type so that the comparison is signed on both sides; a negative count is then simply
  // unequal, without being converted to a large unsigned number first.
  if (manifest.FrozenToolCount != static_cast<std::int64_t>(manifest.Tools.size())) {
    return std::unexpected(errors::New(fmt::format("mcp2cli: CLI name freeze count {} does not match {} tools",
                                                   manifest.FrozenToolCount, manifest.Tools.size())));
  }
  FrozenCLINameTable table;
  // No row is skipped in the loop, so the number of rows is also the final number of entries, and
  // the table need not rehash while it fills.
  table.reserve(manifest.Tools.size());
  // Maps a published path to the identity of the row that claimed it first. It is needed only
  // while loading, to detect a second claim and to name the earlier owner in the message.
  std::unordered_map<std::string, std::string> pathOwner;
  // Rows are taken in manifest order, and the load stops at the first problem. Of two clashing
  // rows, the later one triggers the error; a manifest with several bad rows reports them one at a
  // time, one per attempt.
  for (const FrozenCLINameMapping& raw : manifest.Tools) {
    // The checks below and the stored entry both use this trimmed copy. So " list " and "list"
    // count as the same name, and a field made of blanks alone counts as empty.
    FrozenCLINameMapping row{strutil::Trim(raw.DomainName), strutil::Trim(raw.RPCName), strutil::Trim(raw.Command),
                             strutil::Trim(raw.Group), strutil::Trim(raw.CLIName)};
    // An empty domain or RPC name would give a key that fits no real tool, and an empty command,
    // group or CLI name a path with a gap, such as `ulvo..list`. The message carries the domain
    // and the RPC name, because these identify the row when one of the other three is the missing
    // one; quoting them makes an empty one visible.
    if (row.DomainName.empty() || row.RPCName.empty() || row.Command.empty() || row.Group.empty() ||
        row.CLIName.empty()) {
      return std::unexpected(errors::New(fmt::format("mcp2cli: incomplete frozen CLI mapping for {}/{}",
                                                     strutil::Quote(row.DomainName), strutil::Quote(row.RPCName))));
    }
    // Taken before the row is moved into the table, and from the trimmed fields, so trimming them
    // once more inside the function changes nothing.
    std::string identity = FrozenCLIIdentity(row.DomainName, row.RPCName);
    // The check has to be explicit: emplace on an existing key keeps the old entry and drops the
    // new one without an error, so the second row would disappear unnoticed. The same RPC name
    // under another domain has a different key and passes.
    if (table.contains(identity)) {
      return std::unexpected(errors::New("mcp2cli: duplicate frozen CLI identity: " + identity));
    }
    // Joined in the order command, group, CLI name. The row for `list_products` gives
    // `ulvo.product.list`, and the one for `subaccount_query` gives `ulvo.member.list`, so their
    // equal CLI names do not clash.
    std::string path = row.Command + "." + row.Group + "." + row.CLIName;
    // Independent of the identity check: two rows for different tools can still claim one path,
    // and then the path would no longer say which tool is meant. A new row in group `product` with
    // the CLI name `list`, for example, would meet the path already held by `list_products`, and
    // the message would name both owners.
    if (auto it = pathOwner.find(path); it != pathOwner.end()) {
      return std::unexpected(errors::New(
          fmt::format("mcp2cli: duplicate frozen CLI path {} for {} and {}", path, it->second, identity)));
    }
    // Must stand before the next statement, which moves `identity` away. Here the string is
    // copied, because the table needs its own key; with the two lines swapped, the path would be
    // recorded with a moved-from owner.
    pathOwner.emplace(path, identity);
    // Last use of both values, so they are moved. The entry keeps the domain and the RPC name
    // beside the path, so a found mapping tells by itself which tool it belongs to, without taking
    // the key apart.
    table.emplace(std::move(identity), std::move(row));
  }
  return table;
}

// The checked form of the embedded manifest, shared by all lookups. Loading is put off until a
// caller asks for the table, so a program run that looks up no frozen name does not build it.
const FrozenCLINameTable& FrozenCLINames() {
  // The lambda is called on the spot, which lets an initialisation with several steps and a
  // failure branch still produce a const object. Concurrent first callers wait until it has
  // finished, so none of them sees a half-filled table.
  static const FrozenCLINameTable table = [] {
    auto loaded = LoadFrozenCLINameMappings(EmbeddedFrozenCLINameManifest());
    // The data is compiled in, so a failure here comes from the rows or counts in the source, not
    // from input, and no caller could recover from it by trying again. The dereference in the next
    // line relies on the panic not returning, because reading the value of a failed std::expected
    // is undefined.
    if (!loaded) errors::panic(loaded.error().Text());
    // Moves the table out of the std::expected; without std::move, the return would copy all its
    // entries.
    return std::move(*loaded);
  }();
  return table;
}

// Gives the published mapping of a tool, or nullptr when the pair is not frozen, which is an
// ordinary answer and not an error. For veltrix__ulvo-im-server and `send_msg`, the result has
// group `qk` and CLI name `send-msg`; the same RPC name with another domain gives nullptr. The
// name-conflict code uses just the null test, to rank frozen tools ahead of others. The pointer
// refers to the shared table, so the caller must not delete it.
const FrozenCLINameMapping* LookupFrozenCLIName(std::string_view domainName, std::string_view rpcName) {
  // The first lookup in a program run pays for building and checking the whole table, and it is
  // also the place where bad embedded data leads to the panic.
  const FrozenCLINameTable& table = FrozenCLINames();
  // A fresh key is built for each lookup, since both names have to be trimmed and joined before
  // they can match a stored key. Callers may therefore pass names with surrounding blanks.
  auto it = table.find(FrozenCLIIdentity(domainName, rpcName));
  // The end iterator must not be dereferenced, hence the test before taking the address. The
  // address stays good for later use because the table is const once built: no insertion or
  // removal can move or destroy the entry.
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace sellbox::mcp2cli
