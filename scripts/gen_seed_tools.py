#!/usr/bin/env python3
"""Regenerates src/backend/kestrel/seed_tools.json, the tool listing that the
program carries for when neither the desktop gateway nor a cached snapshot can
supply one.

The tables below are the reviewable source; the JSON file is derived. (The
end-to-end tests' gateway listing, tests/e2e/fixtures/gateway_tools_small.json,
is kept by hand: its tools are shaped for the cases the tests drive.)

    python3 scripts/gen_seed_tools.py            # rewrite the file
    python3 scripts/gen_seed_tools.py --check    # exit 1 when it is stale

Parameter specs are space-separated tokens:
    name        optional property, typed and described by PROPS
    name!       required property
    name:t      property with its type given here (s i n b a ai o)
    name:t:描述  type and description given here
    wrap{...}   an object property holding the tokens inside the braces
"""

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SEED_PATH = ROOT / "src/backend/kestrel/seed_tools.json"

TYPES = {"s": "string", "i": "integer", "n": "number", "b": "boolean", "a": "array", "ai": "array", "o": "object"}

# Shared property vocabulary: name -> (type, description, extra schema keys).
PROPS = {
    # dates, windows, paging
    "startDate": ("s", "开始日期，格式 yyyy-MM-dd。"),
    "endDate": ("s", "结束日期，格式 yyyy-MM-dd。"),
    "statDate": ("s", "统计日期，格式 yyyy-MM-dd。"),
    "queryDate": ("s", "查询日期，格式 yyyy-MM-dd。"),
    "statisticsType": ("s", "统计周期：day、week、month 或 30d。"),
    "dateType": ("i", "日期类型：0 表示按天。", {"default": 0}),
    "terminalType": ("s", "终端类型：TOTAL、PC 或 WAP。", {"default": "TOTAL"}),
    "pageNo": ("i", "页码，从 1 开始。", {"default": 1, "minimum": 1}),
    "pageNO": ("i", "页码，从 1 开始。", {"default": 1, "minimum": 1}),
    "pageNum": ("i", "页码，从 1 开始。", {"default": 1, "minimum": 1}),
    "currentPage": ("i", "当前页码，从 1 开始。", {"default": 1, "minimum": 1}),
    "page": ("i", "页码，从 1 开始。", {"default": 1, "minimum": 1}),
    "pageSize": ("i", "每页条数。", {"default": 20, "minimum": 1, "maximum": 100}),
    "limit": ("i", "单次返回条数。", {"default": 50}),
    "start": ("i", "起始偏移量。", {"default": 0}),
    "count": ("i", "单次查询数量。", {"default": 20}),
    "orderBy": ("s", "排序字段。"),
    "orderModel": ("s", "排序方向：DESC 或 ASC。"),
    "order": ("s", "排序方向：desc 或 asc。", {"default": "desc"}),
    "sortOrder": ("s", "排序方向：desc 或 asc。"),
    "nd": ("s", "统计时间范围，例如 30d。", {"default": "30d"}),
    # identities
    "zelId": ("i", "当前登录账号的 zelId，由网关自动注入。"),
    "selfZelId": ("i", "查询人 zelId，不传时取当前登录账号。"),
    "contactZelId": ("i", "联系人（买家）zelId。"),
    "targetZelId": ("i", "沟通对象的 zelId。"),
    "loginId": ("s", "子账号登录名。"),
    "domain": ("s", "租户类型，默认 ulvo。", {"enum": ["ulvo", "tarvo"], "default": "ulvo"}),
    "domainId": ("i", "店铺域 ID。"),
    "domainEnum": ("s", "消息所属站点，ULVO 或 TARVO。", {"enum": ["ULVO", "TARVO"]}),
    # products and categories
    "productId": ("i", "商品 ID。"),
    "productIds": ("ai", "商品 ID 列表。"),
    "productName": ("s", "商品名称关键词。"),
    "prod_id": ("s", "商品 ID。"),
    "categoryId": ("i", "类目 ID。"),
    "cateId": ("i", "类目 ID。"),
    "countryId": ("s", "国家编码，例如 US。"),
    "countryCode": ("s", "目的国编码，例如 US。"),
    "keyword": ("s", "关键词。"),
    "keywords": ("a", "关键词列表。"),
    "query": ("s", "检索问题或关键词。"),
    "imageUrl": ("s", "图片地址。"),
    "imageUrls": ("a", "图片地址列表。"),
    "prompt": ("s", "生成要求描述。"),
    "taskId": ("s", "异步任务 ID。"),
    "campaignId": ("s", "广告计划 ID。"),
    "entityType": ("s", "实体类型，例如 report、campaign。"),
    "entityId": ("s", "实体 ID。"),
    "requestId": ("s", "请求幂等键，重复提交同一键不会重复执行。"),
    "url": ("s", "商品或店铺链接。"),
    "shopUrl": ("s", "店铺首页链接。"),
    "fields": ("o", "需要修改的字段及其新值。"),
    "language": ("s", "语言，例如 en、zh。"),
    "templateId": ("s", "模板 ID。"),
    "versionId": ("s", "版本 ID。"),
    "pageId": ("s", "页面 ID。"),
    "sceneType": ("s", "接待场景类型。"),
    "strategyId": ("s", "接待策略 ID。"),
    "conversationId": ("s", "会话 ID。"),
    "limitTimeStamp": ("i", "分页游标时间戳（Unix 毫秒）。"),
    "buyerType": ("i", "买家类型：0 新买家，1 老买家。", {"enum": [0, 1]}),
    "dimensionType": ("s", "分析维度。"),
    "sourceType": ("s", "流量来源类型。"),
    "indexName": ("s", "指标名称。"),
    "status": ("s", "状态。"),
    "statusList": ("a", "状态列表。"),
    "weight": ("n", "包裹重量（千克）。"),
}

# Wrapper objects of the store-analytics and trade tools with their inner keys.
SHOP_PRODUCT = (
    "shopProductQueryParam!{statisticsType! statDate! orderBy orderModel pageNo pageSize zelId productName "
    "prodLevel:s:商品分层，例如潜力优品、普通品、低质品。 hasEffect:b:是否有效果数据。 directProd:b:是否直达商品。 "
    "intlBwProd:b:是否国际站爆品。 p4pProd:b:是否推广商品。 semiMgtProd:b:是否半托管商品。 starMkProd:b:是否星级营销商品。 "
    "tradeProd:b:是否交易商品。 videoProd:b:是否含视频。 wendingProd:b:是否稳定商品。 winProd:b:是否赢单商品。 "
    "bizProd:b:是否商机商品。 minViews:i:最小曝光。 maxViews:i:最大曝光。 minClicks:i:最小点击。 maxClicks:i:最大点击。 "
    "minClickRate:n:最小点击率。 maxClickRate:n:最大点击率。 minInquiries:i:最小询盘数。 maxInquiries:i:最大询盘数。 "
    "domain domainId}"
)
VISITOR = (
    "visitorQueryParam!{startDate! endDate! pageNO pageSize subMemberSeq:s:子账号序号。 hasRemarks:b:是否有备注。 "
    "orderBy searchKeyword:s:搜索词。 orderModel buyerCountry:s:买家国家。 buyerRegion:s:买家地区。 "
    "isMcFb:b:是否发起询盘。 isAtmFb:b:是否发起旺旺沟通。 isZqkFb:b:是否发起QK沟通。}"
)
TRADE_LIST = (
    "fieldName_0!{createDateFrom:s:创建时间起，yyyy-MM-dd HH:mm:ss。 createDateTo:s:创建时间止，yyyy-MM-dd HH:mm:ss。 "
    "modifiedFrom:s:修改时间起。 modifiedTo:s:修改时间止。 limit start logisticsStatus:s:物流状态。 "
    "masterId:s:主单 ID。 tradeId:s:交易单 ID。 tradeIds:a:交易单 ID 列表。 status statusList orderBy sortOrder}"
)
SEND_REQUEST = (
    "domainEnum sendRequest!:o:发送请求。{receiverZelID!:ai:接收方 zelId 列表。 content!:s:消息正文。 "
    "chatToken!:s:会话鉴权 token。 chatTypeEnum:s:会话类型，SINGLE 或 GROUP。 messageType:s:消息类型，例如 CUSTOMER_TEXT。 "
    "conversationID:s:会话 ID。 entranceSource:s:消息发送入口。 senderZelID:i:发送方 zelId。 "
    "clearRedPoint:b:发送后是否清除未读红点。 autoReply:b:是否标记为自动回复。 requestFrom:s:请求来源标识。}"
)
ADS_QUERY = (
    "entityType! include:s:返回内容：all、data 等。 filters:o{datasource:s:数据源，例如 company_whole_site。 "
    "beginDateTime:s:开始时间，yyyy-MM-dd HH:mm:ss。 endDateTime:s:结束时间，yyyy-MM-dd HH:mm:ss。 "
    "granularity:s:时间粒度。 tempTableName:s:报表临时表名。 productLineId:s:产品线 ID。 summaryTypes:s:汇总类型。 "
    "sql1:s:报表查询 SQL。} page:o{index:i:页码。 size:i:每页条数。}"
)

# Services: (toolkit_service, aggregator namespace, meta domain, meta group,
# group description). The toolkit is "veltrix" throughout.
SERVICES = {
    "tarvo-ulvo-brand-data-report": ("ads", "ads", "brand-report", "品牌广告效果数据"),
    "tarvo-work-create-website": ("storefront", "storefront", "website", "AI星橱网页创建与发布"),
    "veltrix-middleware": ("", "other", "middleware", "通用中间件：文件上传"),
    "data-compass-server": ("data", "advisor", "data-compass", "数据罗盘经营分析"),
    "ulvo-ad-brand-rec-keyword": ("ads", "ads", "brand-keyword", "品牌广告关键词"),
    "ulvo-ads-ai-support": ("ads", "ads", "ads-ai", "广告智能投放与报告"),
    "ulvo-ai-image-agent": ("ulvo", "product", "ai-image", "AI创意图片"),
    "ulvo-ai-video-agent": ("ulvo", "product", "ai-video", "AI创意视频"),
    "ulvo-cco-mcpserver": ("cco", "cco", "knowledge", "平台知识库检索"),
    "ulvo-im-page-server": ("communication", "qk", "im-page", "IM页面能力：联系人、文件、卡片"),
    "ulvo-im-server": ("communication", "qk", "im", "IM会话与消息"),
    "ulvo-logistics-customs-calculate-tariff-tool-for-tarvo": ("fulfillment", "logistics", "tariff", "关税计算"),
    "ulvo-logistics-expression-tarvo-mcp-server": ("fulfillment", "logistics", "freight", "运费与物流工具"),
    "ulvo-member-verified": ("member", "member", "showcase", "认证会员橱窗"),
    "ulvo-open-api-product-server": ("ulvo", "product", "product-open-api", "商品开放接口：草稿编辑与查询"),
    "ulvo-product-agent": ("ulvo", "product", "product-agent", "智能发品与商品管理"),
    "ulvo-reception-mcp-service": ("communication", "qk", "reception", "买家接待"),
    "ulvo-rfq": ("rfq", "rfq", "rfq", "RFQ商机搜索与报价"),
    "ulvo-smart-assistant-framework": ("trade", "trade", "ipoint", "点豆权益"),
    "ulvo_supplier_starrating": ("data", "advisor", "starrating", "商家星等级"),
    "ulvomember": ("member", "member", "subaccount", "子账号"),
    "logistics-soluton-query-mcp": ("fulfillment", "logistics", "lg-solution", "物流线路推荐"),
    "product-selection-server": ("ulvo", "product", "product-selection", "选品与行业洞察"),
    "recruitment-topic-server": ("recruitment-topic", "recruitment-topic", "topic", "招商专题"),
    "risk-for-tarvo": ("trade", "trade", "risk", "风控与违规查询"),
    "seller-logisitics-order-list-query": ("fulfillment", "logistics", "logistics-order", "物流订单"),
    "supplier-verification-report": ("trade", "trade", "verification", "供应商验证报告"),
    "tradelist": ("trade", "trade", "tradelist", "交易合同"),
}

DOMAIN_DESCRIPTIONS = {
    "qk": "QK消息与买家接待",
    "ads": "广告投放与效果",
    "advisor": "数据罗盘",
    "cco": "平台知识库",
    "logistics": "物流",
    "member": "账号与会员",
    "other": "通用工具",
    "product": "商品",
    "storefront": "AI星橱",
    "trade": "交易与风控",
    "rfq": "RFQ商机",
    "recruitment-topic": "招商专题",
}

# Tools per service: (raw name, description, parameter spec).
TOOLS = {
    "tarvo-ulvo-brand-data-report": [
        ("tarvo_brand_comp_effect", "查询品牌广告竞品对比效果数据，包括曝光、点击与转化。", "statDate! dateType"),
        ("tarvo_brand_find_prod_effect", "查询品牌广告找货场景下的商品效果数据。", "statDate! dateType pageNo pageSize"),
        ("tarvo_brand_package_word_effect", "查询品牌广告套餐词的投放效果。", "statDate! packageId:s:套餐 ID。"),
        ("tarvo_brand_stat_date", "查询品牌广告数据的最新可用统计日期。", ""),
        ("tarvo_find_achieve_rate", "查询搜索广告的达标率与达标明细。", "statDate! dateType"),
        ("tarvo_find_keyword_effect", "查询搜索广告关键词的效果数据。", "statDate! keyword pageNo pageSize"),
        ("tarvo_find_main_catelv2Id", "查询店铺主营二级类目 ID。", ""),
    ],
    "tarvo-work-create-website": [
        ("ai_minisite_dezazazuz_create_page", "创建星橱页面，返回页面 ID。", "pageName!:s:页面名称。 pageType:s:页面类型。 htmlUrl:s:页面 HTML 地址。"),
        ("ai_minisite_dezazazuz_publish_page", "发布星橱页面到店铺。", "publishType!:s:发布类型。 pageId! htmlUrl!:s:页面 HTML 地址。"),
        ("ai_minisite_dezazazuz_save_shop_sign", "保存店铺招牌图片。", "shopSignUrl!:s:招牌图片地址。"),
        ("ai_minisite_get_dezazazuz_page_list", "查询星橱页面及其版本列表。", "pageType:s:页面类型。"),
        ("ai_minisite_get_dezazazuz_shop_sign", "查询当前店铺招牌。", ""),
        ("ai_minisite_get_company_info", "查询公司信息，用于生成星橱页面。", "request!{dataType!:s:数据类型，all 表示全部。 language}"),
        ("tw_create_complete_website_cloud", "在云端根据描述生成完整网站。", "prompt! templateId language"),
        ("tw_create_website_preview_cloud", "在云端生成网站预览。", "prompt! templateId language"),
        ("tw_edit_website_cloud", "在云端按描述修改已生成的网站。", "taskId! prompt!"),
        ("tw_get_auth_token", "获取网站生成服务的鉴权 token。", ""),
        ("tw_get_company_id", "查询当前账号的公司 ID。", ""),
        ("tw_get_task_status", "查询网站生成任务的状态。", "taskId!"),
        ("tw_page_info_list", "查询网站页面与版本列表。", "pageNo pageSize"),
        ("tw_publish_website_cloud", "在云端发布指定版本的网站。", "versionId!"),
        ("tw_version_fetch_cloud", "获取云端网站某一版本的内容。", "versionId!"),
        ("get_template_files", "获取网站模板文件压缩包（Base64）。", "template_id!:s:模板 ID。"),
    ],
    "veltrix-middleware": [
        ("obx_upload_file", "上传文件到对象存储，返回文件访问地址。",
         "file_content!:s:文件内容。 filename!:s:文件名。 bucket_name:s:存储桶名称。 path_prefix:s:存储路径前缀。 "
         "is_base64:b:文件内容是否为 Base64 编码。 content_type:s:文件 MIME 类型。"),
    ],
    "data-compass-server": [
        ("data_compass_account_summary", "查询子账号经营效果汇总。", "accountQueryParam!{startDate! endDate! statisticsType}"),
        ("data_compass_shop_channel", "查询店铺流量渠道分布。", "channelQueryParam!{startDate! endDate! statisticsType terminalType}"),
        ("data_compass_shop_channel_trend", "查询店铺各流量渠道的趋势数据。", "dimensionType! channelType!:s:渠道类型。 startDate! endDate! statisticsType terminalType"),
        ("data_compass_shop_customer_profile", "查询店铺访客画像：国家、买家身份、来源与搜索词。", "domainId dimensionType! nd startDate endDate statisticsType terminalType"),
        ("data_compass_shop_flow", "查询店铺整体流量概览。", "startDate! endDate! statisticsType terminalType"),
        ("data_compass_shop_flow_profile", "查询店铺流量来源画像。", "flowProfileQueryParam!{startDate! endDate! terminalType sourceType indexName}"),
        ("data_compass_shop_product", "查询店铺商品效果排行。", SHOP_PRODUCT),
        ("data_compass_shop_region", "查询店铺流量与商机的地域分布。", "startDate! endDate! dimensionType! terminalType"),
        ("data_compass_shop_service_score", "查询店铺服务分及其构成。", "statDate"),
        ("data_compass_shop_summary", "查询店铺经营概况：曝光、点击、访客、询盘与订单。", "statisticsType! startDate! endDate! zelId"),
        ("data_compass_showcase_recommend", "查询推荐放入橱窗的商品。", "pageNo pageSize"),
        ("data_compass_to_product", "查询流量到商品的转化明细。", "flowProductQueryParam!{terminalType sourceType}"),
        ("data_compass_trade_trend", "查询店铺交易趋势。", "startDate! endDate! statisticsType"),
        ("data_compass_visitor_detail", "查询访客明细列表。", VISITOR),
    ],
    "ulvo-ad-brand-rec-keyword": [
        ("batchReserveKeywords", "批量预定品牌广告关键词。", "keywords! requestId"),
        ("findCustomerShopInfo", "查询客户店铺的基本信息。", ""),
        ("getAllBehaviorsSemanticForKeywordRec", "查询关键词推荐所需的买家行为语义。", "keyword"),
        ("queryCustomerGoodsCateSummary", "查询客户商品的类目汇总。", ""),
        ("queryGoodsInfoByGoodsIdList", "按商品 ID 列表查询商品信息。", "goodsIdList!:ai:商品 ID 列表。"),
        ("searchKeywordList", "搜索可预定的品牌广告关键词。", "keyword! pageNo pageSize"),
    ],
    "ulvo-ads-ai-support": [
        ("ulvo_ads_campaign_diagnosis", "诊断广告计划的投放问题并给出优化建议。", "campaignId!"),
        ("ulvo_ads_entity", "查询广告实体列表。", "entityType! entityId"),
        ("ulvo_ads_entity_campaign_delete", "删除广告计划。", "campaignId!"),
        ("ulvo_ads_entity_campaign_pause", "暂停广告计划。", "campaignId!"),
        ("ulvo_ads_entity_campaign_product_create", "向广告计划添加推广商品。", "campaignId! productIds!"),
        ("ulvo_ads_entity_campaign_product_delete", "从广告计划移除推广商品。", "campaignId! productIds!"),
        ("ulvo_ads_entity_campaign_product_pause", "暂停广告计划中的推广商品。", "campaignId! productIds!"),
        ("ulvo_ads_entity_campaign_product_resume", "恢复广告计划中的推广商品。", "campaignId! productIds!"),
        ("ulvo_ads_entity_campaign_resume", "恢复已暂停的广告计划。", "campaignId!"),
        ("ulvo_ads_entity_campaign_set_auto_select_product", "设置广告计划是否自动选品。", "campaignId! autoSelect!:b:是否自动选品。"),
        ("ulvo_ads_entity_campaign_set_pricing", "设置广告计划的出价。", "campaignId! price!:n:出价金额。"),
        ("ulvo_ads_entity_campaign_targeting_tag_create", "为广告计划添加定向标签。", "campaignId! tagIds!:a:定向标签 ID 列表。"),
        ("ulvo_ads_entity_detail", "查询广告实体详情。", "entityType! entityId!"),
        ("ulvo_ads_hateoas_mutate", "按实体与动作修改广告数据。", "entityType! action!:s:操作名称。 payload:o:操作参数。 clientToken:s:请求幂等键。"),
        ("ulvo_ads_hateoas_query", "查询广告报告、计划等实体数据。", ADS_QUERY),
        ("ulvo_ads_recommend_product", "推荐适合推广的商品。", "campaignId pageNo pageSize"),
        ("ulvo_ads_recommend_targeting_tag", "推荐广告定向标签。", "campaignId"),
        ("ulvo_ads_report_load_datasource", "加载广告报告数据源。", "datasource!:s:数据源名称。 beginDateTime:s:开始时间。 endDateTime:s:结束时间。"),
    ],
    "ulvo-ai-image-agent": [
        ("ai_image_generate_facade", "AI 图片生成统一入口：背景消除、场景图等。", "imageUrl! scene!:s:生成场景。 prompt"),
        ("product_ai_image_color_change", "为商品主体更换颜色。", "imageUrl! targetColor!:s:目标颜色。"),
        ("product_ai_image_custom_logo", "在商品图片上贴定制 Logo。", "imageUrl! logoUrl!:s:Logo 图片地址。"),
        ("product_ai_image_generate", "根据商品图片生成营销图。", "imageUrl! prompt"),
        ("product_ai_image_generate_result", "查询 AI 图片生成任务的结果。", "taskId!"),
        ("product_ai_image_model_generate", "生成商品模特图。", "imageUrl! modelStyle:s:模特风格。"),
        ("product_ai_image_translate", "翻译商品图片中的文字。", "imageUrl! targetLanguage!:s:目标语言。"),
    ],
    "ulvo-ai-video-agent": [
        ("command_video_generate", "根据商品信息生成营销视频。", "productId! prompt"),
        ("command_video_generate_storyboard", "生成商品视频分镜脚本。", "productId! prompt"),
        ("command_video_prompt_recommend", "推荐商品视频的生成提示词。", "productId!"),
        ("get_seeshion_video_result", "查询视频生成会话的结果。", "taskId!"),
        ("get_video_translate_attributes", "查询视频翻译支持的语言与配置。", ""),
        ("image_to_video", "将商品图片生成短视频。", "imageUrl! prompt duration:i:视频时长（秒）。"),
        ("product_ai_video_generate_result", "查询 AI 商品视频生成结果。", "taskId!"),
        ("product_scene_video_generate_v2", "生成商品场景视频。", "productId! sceneType"),
        ("video_image_style_generate", "生成指定风格的视频封面图。", "imageUrl! style:s:风格。"),
    ],
    "ulvo-cco-mcpserver": [
        ("ulvo_faq_knowledge_chunk", "检索平台规则、市场准入与物流知识片段。", "query!"),
    ],
    "ulvo-im-page-server": [
        ("IM_PAGE_login_get_token", "获取 IM 页面登录 token。", ""),
        ("card_parse_chat_card", "解析聊天卡片内容。", "cardContent!:s:卡片原始内容。"),
        ("clouddisk_build_send_file_relation", "建立云盘文件与会话的发送关系。", "conversationId! fileId!:s:云盘文件 ID。"),
        ("clouddisk_prepare_send_file", "准备在会话中发送云盘文件。", "conversationId! fileName!:s:文件名。 fileSize:i:文件大小（字节）。"),
        ("im_page_conversation_list_recent_contact_detail", "查询最近联系人及其详情。", "count limitTimeStamp"),
    ],
    "ulvo-im-server": [
        ("delete_reception_strategy", "删除接待策略。", "sceneType! strategyId!"),
        ("get_communication_chatToken", "获取与指定买家沟通的 chatToken 与聊天链接。", "targetZelId! scene:s:沟通场景。"),
        ("query_active_conversation_msg", "查询活跃会话及其时间段内的消息。",
         "selfZelId domain activeStartTime!:i:活跃开始时间（Unix 毫秒）。 activeEndTime!:i:活跃结束时间（Unix 毫秒）。 "
         "msgStartTime:i:消息开始时间（Unix 毫秒）。 msgEndTime:i:消息结束时间（Unix 毫秒）。"),
        ("query_contact", "增量查询联系人列表。", "type!:i:联系人类型。 startVersion!:i:起始版本号。"),
        ("query_conversation_info", "查询单个会话的详细信息。", "conversationId! selfZelId domain"),
        ("query_conversation_msg", "按游标分页查询会话消息；按时间段查询请用 query_conversation_msg_timeRange。",
         "request!{conversationId! limitTimeStamp forward:b:是否向时间增大方向查询。 count selfZelId domain}"),
        ("query_conversation_msg_timeRange", "查询会话在指定时间段内的消息。",
         "conversationId! startTime!:i:开始时间（Unix 毫秒）。 endTime!:i:结束时间（Unix 毫秒）。 domain selfZelId"),
        ("query_im_card_info", "查询聊天卡片信息。", "cardId!:s:卡片 ID。 conversationId"),
        ("query_recent_conversation", "查询最近会话列表。", "request!{limitTimeStamp! count selfZelId domain}"),
        ("query_reception_strategies", "查询接待策略列表。", "sceneType!"),
        ("query_seller_acct_dim_diag_data", "查询子账号维度的客服诊断数据。", "buyerType! dateType queryDate!"),
        ("query_seller_chat_quality_check_detail", "查询客服聊天质检明细。", "queryDate!"),
        ("query_seller_shop_dim_diag_data", "查询店铺维度的客服诊断数据。", "buyerType! dateType queryDate!"),
        ("save_reception_strategy", "新建或更新接待策略。",
         "topic!:s:策略主题。 description:s:策略说明。 content!:s:策略内容。 sceneType! strategyId"),
        ("send_msg", "向买家发送 IM 消息。", SEND_REQUEST),
    ],
    "ulvo-logistics-customs-calculate-tariff-tool-for-tarvo": [
        ("ulvo_logistics_customs_calculate_tariff_tool", "商品归类并计算目的国关税。",
         "productName! hsCode:s:HS 编码。 destinationCountry!:s:目的国编码。 originCountry:s:原产国编码。 declaredValue:n:申报货值（美元）。"),
    ],
    "ulvo-logistics-expression-tarvo-mcp-server": [
        ("zel_logistics_util", "物流工具统一入口：发起、轮询与取消物流询价。",
         "apiName!:s:接口名：logistics_start、logistics_poll 或 logistics_cancel。 params!:s:接口参数（紧凑 JSON 文本）。"),
        ("ulvo_price_center_product_detail_freight", "按商品 ID 查询到目的国的运费。", "productId! countryCode! quantity:i:购买数量。"),
    ],
    "ulvo-member-verified": [
        ("ulvo_ads_showcase_mutate", "调整认证会员橱窗中的商品。", "action!:s:操作：add 或 remove。 productIds!"),
        ("ulvo_ads_showcase_query", "查询认证会员橱窗商品。", "pageNo pageSize"),
    ],
    "ulvo-open-api-product-server": [
        ("batch_upgrade_product_detail", "批量升级商品详情描述。", "productIds!"),
        ("optimize_product_detail", "生成商品详情的优化建议。", "productId!"),
        ("product_edit_draft_basic_info", "编辑商品草稿的基本信息。", "productId! fields!"),
        ("product_edit_draft_certificate", "编辑商品草稿的证书信息。", "productId! fields!"),
        ("product_edit_draft_customization", "编辑商品草稿的定制信息。", "productId! fields!"),
        ("product_edit_draft_detail", "编辑商品草稿的详情描述。", "productId! fields!"),
        ("product_edit_draft_fulfillment", "编辑商品草稿的履约信息。", "productId! fields!"),
        ("product_edit_draft_sample", "编辑商品草稿的样品信息。", "productId! fields!"),
        ("product_edit_draft_specialService", "编辑商品草稿的特色服务。", "productId! fields!"),
        ("product_edit_draft_trade", "编辑商品草稿的交易信息。", "productId! fields!"),
        ("product_query_information", "查询商品信息，可按组件选择返回内容。", "productId! componentList:a:需要返回的组件列表。"),
        ("product_submit_draft", "提交商品草稿审核。", "productId!"),
        ("query_attribute_info", "查询类目的属性定义。", "categoryId!"),
        ("query_attribute_options_info", "查询类目属性的可选值。", "categoryId! attributeId!:i:属性 ID。"),
        ("query_product_by_id", "按商品 ID 查询商品与归属信息。", "productId!"),
    ],
    "ulvo-product-agent": [
        ("analyze_merge_optimize_material", "分析、合并并优化发品素材。", "obxUrl!:s:素材包地址。 extInfo:s:扩展信息（紧凑 JSON 文本）。"),
        ("batch_edit_optimize", "批量优化商品，例如更换主图。", "productIds! mainImageUrl:s:主图地址。"),
        ("batch_edit_product", "批量编辑商品字段。", "productIds! fields!"),
        ("diagnosis_list_low_score_products", "查询质量分偏低的商品。", "pageNo pageSize"),
        ("diagnosis_list_zero_effect_products", "查询零效果商品。", "pageNo pageSize"),
        ("draft_judge_and_search", "判断并搜索可用的商品草稿。", "keyword!"),
        ("get_attr_info", "查询类目属性信息。", "categoryId!"),
        ("get_product_score_detail", "查询商品质量分明细。", "productId!:n:商品 ID。"),
        ("list_products", "查询店铺商品列表。", "pageNo pageSize status keyword"),
        ("list_products_by_id", "按商品 ID 查询商品。", "productIds!"),
        ("list_products_by_name", "按商品名称查询商品。", "productName! pageNo pageSize"),
        ("list_products_by_score", "按质量分区间查询商品。", "minScore:n:最低分。 maxScore:n:最高分。 pageNo pageSize"),
        ("list_risk_brand_name", "查询存在侵权风险的品牌名。", "brandName:s:品牌名。"),
        ("new_publish_product", "根据素材发布新商品。", "material!:s:商品素材（JSON 文本）。 publishType:s:发布类型。"),
        ("precheck_url_product_generate", "预检查链接是否可用于生成商品。", "url!"),
        ("predict_category", "根据文本与图片预测商品类目。", "textInfo!:s:文本信息（JSON 文本）。 imageInfo:s:图片地址（JSON 文本）。"),
        ("product_generate_query_task_list", "查询发品任务列表。", "pageNo pageSize"),
        ("publish_draft", "发布商品草稿。", "draftId!:s:草稿 ID。 requestId"),
        ("publish_product", "发布商品。", "productId! requestId"),
        ("query_material_analysis_result", "查询素材分析结果。", "uniqueRequestId!:s:素材分析请求 ID。"),
        ("query_product_diagnosis_optimize_result", "查询商品诊断优化任务的结果。", "requestKey!:s:任务键。"),
        ("query_user_category", "查询当前账号可发布的类目。", ""),
        ("start_url_product_generate", "根据链接启动商品生成任务。", "url! publishType:s:发布类型。"),
        ("submit_product_diagnosis_optimize_task", "提交商品诊断优化任务。", "productId! productDiagnosis!:s:诊断信息（紧凑 JSON 文本）。 categoryId"),
        ("submit_shop_base_info_crawl", "提交店铺基础信息抓取任务。", "shopUrl!"),
        ("submit_shop_full_info_crawl", "提交店铺完整信息抓取任务。", "shopUrl!"),
    ],
    "ulvo-reception-mcp-service": [
        ("bgcheck_judge", "判断买家背景是否可信。", "contactZelId!"),
        ("get_buyer_basic_info", "查询买家基本信息。", "contactZelId! prod_id"),
        ("get_product_detail", "查询商品详情，用于接待回复。", "prod_id! buyer_country_code:s:买家国家编码，默认 US。"),
        ("get_seller_basic_info", "查询商家基本信息。", ""),
        ("query_seller_knowledge", "检索商家知识库。", "query! prod_id"),
    ],
    "ulvo-rfq": [
        ("external_rfq_detail_search", "查询外部采购需求详情。", "rfqId:s:外部需求 ID。 rfqUrl:s:外部需求链接。"),
        ("external_rfq_search", "搜索外部平台的采购需求。",
         "version:s:接口版本，例如 v3.1。 keywords:a:关键词，最多 10 个。 requiredKeywords:a:必须包含的关键词。 "
         "countries:a:国家列表。 sourcePlatforms:a:来源平台。 publishTimeStart:i:发布时间起（13 位毫秒）。 "
         "publishTimeEnd:i:发布时间止（13 位毫秒）。 minQuantity:n:最小采购量。 maxQuantity:n:最大采购量。 "
         "minBudget:n:最低预算。 maxBudget:n:最高预算。 pageNum pageSize"),
        ("rfq-tw-search", "搜索平台采购需求。",
         "categoryIds:ai:类目 ID 列表。 searchText:s:搜索文本。 fullMatchSearchText:s:全匹配搜索文本。 "
         "batchSearchWords:a:批量搜索词，最多 10 个。 excludeWords:a:排除词，最多 10 个。 mixRfqTags:a:需求标签。 "
         "attachmentAvailable:b:是否有附件。 pageNum pageSize"),
        ("rfq-detail-search", "查询单个采购需求详情。", "rfqId:i:需求 ID。 encRfqId:s:加密需求 ID。 rfqUrl:s:需求链接。"),
        ("rfq-detail-search-batch", "批量查询采购需求详情。", "rfqIds:ai:需求 ID 列表。 encRfqIds:a:加密需求 ID 列表。 rfqUrls:a:需求链接列表。"),
        ("rfq-quote-detail", "查询报价详情。", "quoteId:i:报价 ID。 quoteUrl:s:报价链接。 rfqId:i:需求 ID。 encRfqId:s:加密需求 ID。 rfqUrl:s:需求链接。"),
        ("rfq-quote-detail-batch", "批量查询报价详情。", "quoteIds:ai:报价 ID 列表。 quoteUrls:a:报价链接列表。 rfqIds:ai:需求 ID 列表。 encRfqIds:a:加密需求 ID 列表。 rfqUrls:a:需求链接列表。"),
        ("rfq-quote-history-search", "查询历史报价记录。",
         "gmtCreateFrom:s:创建时间起，yyyy-MM-dd HH:mm:ss。 gmtCreateTo:s:创建时间止，yyyy-MM-dd HH:mm:ss。 documentaryStatus:s:跟单状态。 loginId currentPage pageSize"),
        ("rfq-quote-rights-detail", "查询报价权益余额与明细。", ""),
    ],
    "ulvo-smart-assistant-framework": [
        ("consume_ipoint", "消耗点豆。", "amount!:i:消耗数量。 bizType!:s:业务类型。 outBizNo!:s:外部业务单号，用作幂等键。"),
        ("query_remaining_ipoint", "查询剩余点豆。", ""),
    ],
    "ulvo_supplier_starrating": [
        ("ulvo-starrating-jexa-pc-page-data-open", "查询店铺星等级页面数据与评分明细。", "zelId"),
    ],
    "ulvomember": [
        ("subaccount_query", "查询主账号下的子账号列表。", ""),
    ],
    "logistics-soluton-query-mcp": [
        ("ulvo_seller_query_lg_solution", "按重量和目的国查询推荐物流线路。",
         "weight! countryCode! length:n:长（厘米）。 width:n:宽（厘米）。 height:n:高（厘米）。"),
    ],
    "product-selection-server": [
        ("data_compass_category_infer", "根据类目描述推断平台类目。", "categoryDesc!:s:类目描述（英文）。"),
        ("data_compass_category_prediction", "根据关键词预测类目。", "keyword!"),
        ("data_compass_industry_buyer_channel", "查询行业买家渠道分布。", "cateId! nd"),
        ("data_compass_industry_buyer_profile", "查询行业买家画像。", "cateId! nd indexName"),
        ("data_compass_industry_cate_rank", "查询行业类目排行。", "cateId nd orderBy"),
        ("data_compass_industry_country_rank", "查询行业国家排行。", "cateId! nd"),
        ("data_compass_industry_crowd_insight", "查询行业人群洞察。", "industryId!:s:行业 ID。 nd"),
        ("data_compass_industry_market_detail", "查询行业市场明细。", "cateId! nd"),
        ("data_compass_industry_market_trend", "查询行业市场趋势。", "cateId! nd"),
        ("data_compass_industry_seller_portrait", "查询行业卖家画像。", "cateId! nd"),
        ("data_compass_opportunity_discovery", "发现行业商机场景。", "cateId countryId"),
        ("data_compass_product_selection", "搜索热销商品用于选品。", "keyword cateId countryId pageNo pageSize"),
        ("data_compass_supplier_selection", "查询供应商排行与店铺指标。", "cateId countryId statisticsType orderBy order domainId"),
    ],
    "recruitment-topic-server": [
        ("deduplicate_image_urls", "对图片地址去重。", "imageUrls!"),
        ("farseer_topic_search", "搜索招商专题。", "keyword! pageNo pageSize"),
        ("image_generation", "为专题商品生成图片。", "prompt! imageUrl"),
        ("image_generation_result", "查询专题图片生成结果。", "taskId!"),
        ("listing_product_draft_by_topic", "按专题生成商品草稿。", "topicId!:s:专题 ID。 productIds"),
        ("product_topic_detect", "识别商品适合的招商专题。", "productId!"),
        ("query_user_valid_category", "查询当前账号可报名的类目。", ""),
    ],
    "risk-for-tarvo": [
        ("chargebackMaterialWithAI", "用 AI 生成拒付抗辩材料。", "orderId!:s:订单 ID。 disputeReason:s:拒付原因。"),
        ("prohibited_rule_interpretation", "解读禁限售规则。", "question!:s:规则问题。"),
        ("prohibited_rule_interpretation_query", "查询禁限售规则解读记录。", "ruleId:s:规则 ID。 keyword"),
        ("queryProductViolationResultV2", "查询商品违规结果。", "productId pageNo pageSize"),
        ("queryShopViolationResultV2", "查询店铺违规结果。", "pageNo pageSize"),
        ("query_product_page_info", "查询商品页面信息。", "productId!"),
        ("query_product_punish_result", "查询商品处罚结果。", "productId"),
        ("query_shop_violation_result", "查询店铺违规汇总。", ""),
        ("shop_risk_diagnosis", "诊断店铺风险。", ""),
    ],
    "seller-logisitics-order-list-query": [
        ("seller_logistics_oder_list", "查询商家物流订单列表。",
         "currentPage pageSize logisticsStatus:s:物流状态。 createDateFrom:s:创建时间起。 createDateTo:s:创建时间止。"),
    ],
    "supplier-verification-report": [
        ("supplier_verification_detail", "查询供应商验证报告详情。", "reportId!:s:报告 ID。"),
        ("supplier_verification_recall", "召回供应商信息用于验证。", "companyName!:s:公司名称。"),
    ],
    "tradelist": [
        ("queryTradeListMcp", "查询交易合同列表。", TRADE_LIST),
    ],
}

# The outside research service: raw names carry the js_ prefix.
JUNGLE_SCOUT = [
    ("js_keywords_by_keyword", "按关键词查询相关关键词及搜索量。", "search_terms!:s:搜索词。 marketplace! page_size"),
    ("js_keywords_by_asin", "按 ASIN 查询其排名关键词。", "asins!:a:ASIN 列表。 marketplace! page_size"),
    ("js_historical_search_volume", "查询关键词的历史搜索量。", "keyword! start_date! end_date! marketplace!"),
    ("js_product_database_query", "按条件检索商品数据库。", "include_keywords:a:包含的关键词。 marketplace! page_size"),
    ("js_share_of_voice", "查询关键词下各品牌的声量占比。", "keyword! marketplace!"),
    ("js_sales_estimates", "查询 ASIN 的销量估算。", "asin!:s:ASIN。 start_date! end_date! marketplace!"),
    ("js_category_trends", "查询类目的需求趋势。", "category!:s:类目名称。 marketplace!"),
    ("js_keyword_rank_history", "查询 ASIN 在关键词下的排名历史。", "asin!:s:ASIN。 keyword! marketplace!"),
    ("js_opportunity_score", "评估关键词的市场机会分。", "keyword! marketplace!"),
]
JS_PROPS = {
    "marketplace": ("s", "站点编码，例如 us。", {"default": "us"}),
    "page_size": ("i", "每页条数。", {"default": 50, "maximum": 100}),
    "start_date": ("s", "开始日期，格式 yyyy-MM-dd。"),
    "end_date": ("s", "结束日期，格式 yyyy-MM-dd。"),
}

# Idempotency keys and page pagination declared by the services.
IDEMPOTENCY = {
    "batchReserveKeywords": "requestId",
    "ulvo_ads_hateoas_mutate": "clientToken",
    "publish_draft": "requestId",
    "publish_product": "requestId",
    "consume_ipoint": "outBizNo",
}
PAGINATION = {
    "data_compass_shop_product": ("pageNo", "pageSize"),
    "data_compass_visitor_detail": ("pageNO", "pageSize"),
    "data_compass_product_selection": ("pageNo", "pageSize"),
    "list_products": ("pageNo", "pageSize"),
    "rfq-tw-search": ("pageNum", "pageSize"),
    "external_rfq_search": ("pageNum", "pageSize"),
    "rfq-quote-history-search": ("currentPage", "pageSize"),
    "seller_logistics_oder_list": ("currentPage", "pageSize"),
    "farseer_topic_search": ("pageNo", "pageSize"),
}

# Services that list no output schema for these tools.
NO_OUTPUT = {
    "ulvo_ads_entity_campaign_delete", "ulvo_ads_entity_campaign_pause", "ulvo_ads_entity_campaign_resume",
    "ulvo_ads_entity_campaign_product_delete", "ulvo_ads_entity_campaign_product_pause",
    "ulvo_ads_entity_campaign_product_resume", "ulvo_ads_entity_campaign_set_auto_select_product",
    "ulvo_ads_entity_campaign_set_pricing", "ulvo_ads_entity_campaign_targeting_tag_create",
    "ulvo_ads_showcase_mutate", "clouddisk_build_send_file_relation", "delete_reception_strategy",
    "save_reception_strategy", "product_edit_draft_certificate", "product_edit_draft_customization",
    "product_edit_draft_fulfillment", "product_edit_draft_sample", "product_edit_draft_specialService",
    "ai_minisite_dezazazuz_save_shop_sign", "tw_edit_website_cloud", "batch_upgrade_product_detail",
    "listing_product_draft_by_topic", "supplier_verification_recall", "chargebackMaterialWithAI",
    "image_generation",
}

# Reply fields of the tools whose replies the program reads; the others get
# the services' common envelope.
OUTPUT_DATA = {
    "queryTradeListMcp": "tradeList:a{id:s masterId:s status:s gmtCreate:s} totalCount:i start:i",
    "subaccount_query": "list:a{self:b admin:b zelId:i firstName:s lastName:s loginId:s shopName:s companyName:s}",
    "query_recent_conversation": "conversations:a{conversationId:s sellerZelId:i buyerZelId:i lastMessageTime:i} hasMore:b nextTimeStamp:i",
    "query_active_conversation_msg": "conversations:a{conversationId:s messages:a chatToken:s}",
    "query_conversation_msg_timeRange": "messages:a{messageId:s senderZelId:i content:s sendTime:i} hasMore:b",
    "get_communication_chatToken": "chatToken:s chatLink:s",
    "query_reception_strategies": "list:a{strategyId:s topic:s description:s content:s gmtModified:s}",
    "data_compass_shop_summary": "statDate:s impressions:i clicks:i visitors:i inquiries:i orders:i",
    "data_compass_shop_product": "list:a{productId:i productName:s views:i clicks:i crtOrd:n price:s priceUnit:s categoryId:i domainId:i} recordCount:i",
    "data_compass_visitor_detail": "list:a{visitorId:s buyerCountry:s visitPv:i} recordCount:i",
    "data_compass_supplier_selection": "list:a{domainId:i companyName:s rec_ord_amt:n prepay_ord_cnt:i ab_cnt:i uv_detail:i}",
    "data_compass_category_infer": "cateId:i cateLevel:i parentCateId:i catePath:s",
    "predict_category": "cateId:i catePath:s",
    "query_product_by_id": "isOwner:b product:o",
    "get_product_score_detail": "finalScore:n extend:o",
    "submit_product_diagnosis_optimize_task": "requestKey:s",
    "query_product_diagnosis_optimize_result": "status:i result:o",
    "obx_upload_file": "url:s",
    "rfq-tw-search": "list:a{rfqId:i subject:s quantity:n country:s} total:i",
    "external_rfq_search": "list:a{externalId:s subject:s sourcePlatform:s} total:i",
}


def parse_tokens(spec):
    """Splits a parameter spec at top-level blanks, keeping brace groups and
    inline descriptions whole."""
    out, depth, cur = [], 0, ""
    for ch in spec:
        if ch == " " and depth == 0:
            if cur:
                out.append(cur)
            cur = ""
            continue
        depth += ch == "{"
        depth -= ch == "}"
        cur += ch
    if cur:
        out.append(cur)
    if depth != 0:
        raise SystemExit(f"unbalanced braces in {spec!r}")
    # Inline descriptions may hold blanks: they run up to their closing "。".
    merged = []
    for token in out:
        if merged and _open_description(merged[-1]):
            merged[-1] += " " + token
        else:
            merged.append(token)
    if merged and _open_description(merged[-1]):
        raise SystemExit(f"description without a closing 。 in {spec!r}")
    return merged


def _open_description(token):
    if "{" in token:
        return False
    parts = token.split(":", 2)
    return len(parts) == 3 and not parts[2].endswith("。")


def prop_schema(type_code, description, extra=None):
    schema = {"type": TYPES[type_code], "description": description}
    if type_code == "a":
        schema["items"] = {"type": "string"}
    elif type_code == "ai":
        schema["items"] = {"type": "integer"}
    schema.update(extra or {})
    return schema


def build_object(spec, vocabulary, where):
    props, required = {}, []
    for token in parse_tokens(spec):
        inner = None
        if "{" in token:
            token, inner = token.split("{", 1)
            inner = inner[:-1]
        parts = token.split(":", 2)
        name = parts[0]
        if name.endswith("!"):
            name = name[:-1]
            required.append(name)
        if name in props:
            raise SystemExit(f"{where}: duplicate property {name}")
        known = vocabulary.get(name)
        type_code = parts[1] if len(parts) > 1 else (known[0] if known else "o" if inner is not None else None)
        if type_code is None:
            raise SystemExit(f"{where}: property {name} needs a type")
        if len(parts) > 2:
            description, extra = parts[2], None
        elif known:
            description, extra = known[1], (known[2] if len(known) > 2 else None)
        elif inner is not None:
            description, extra = "请求参数。", None
        else:
            raise SystemExit(f"{where}: property {name} needs a description")
        if inner is not None:
            nested = build_object(inner, vocabulary, f"{where}.{name}")
            schema = {"type": "object", "description": description, **{k: v for k, v in nested.items() if k != "type"}}
        else:
            schema = prop_schema(type_code, description, extra)
        props[name] = schema
    out = {"type": "object", "properties": props}
    if required:
        out["required"] = required
    return out


def build_fields(spec):
    props = {}
    for token in parse_tokens(spec):
        inner = None
        if "{" in token:
            token, inner = token.split("{", 1)
            inner = inner[:-1]
        name, type_code = token.split(":")
        schema = {"type": TYPES[type_code]}
        if inner is not None and type_code == "a":
            schema["items"] = {"type": "object", "properties": build_fields(inner)}
        props[name] = schema
    return props


def output_schema(name):
    data = {"type": "object", "description": "业务数据。"}
    if name in OUTPUT_DATA:
        data["properties"] = build_fields(OUTPUT_DATA[name])
    return {
        "type": "object",
        "properties": {
            "success": {"type": "boolean", "description": "调用是否成功。"},
            "data": data,
            "errorCode": {"type": "string", "description": "错误码，成功时为空。"},
            "errorMsg": {"type": "string", "description": "错误信息，成功时为空。"},
        },
    }


def marketplace_tool(service, name, description, spec):
    namespace, domain, group, group_description = SERVICES[service]
    meta = {"toolkit": "veltrix", "toolkit_service": service}
    meta.update({
        "domain": domain,
        "domainDescription": DOMAIN_DESCRIPTIONS[domain],
        "group": group,
        "groupDescription": group_description,
    })
    if name in IDEMPOTENCY:
        meta["idempotency"] = {"keyParam": IDEMPOTENCY[name]}
    if name in PAGINATION:
        page, limit = PAGINATION[name]
        meta["pagination"] = {"type": "page", "pageParam": page, "limitParam": limit}
    server = service.replace("_", "-")
    meta.update({
        "aggregator_namespace": namespace,
        "aggregator_original_tool_name": name,
        "aggregator_server": service,
        "aggregator_server_mcp_type": "streamable_http",
        "aggregator_server_name": service,
        "aggregator_server_timeout_ms": 30000,
        "aggregator_server_type": "remote",
        "aggregator_server_url": f"https://mcp.veltrix.ulvo.com/servers/{server}/mcp",
    })
    tool = {"name": name, "description": description, "inputSchema": build_object(spec, PROPS, name)}
    if name not in NO_OUTPUT:
        tool["outputSchema"] = output_schema(name)
    tool["_meta"] = meta
    return tool


def jungle_scout_tool(name, description, spec):
    vocabulary = {**PROPS, **JS_PROPS}
    return {
        "name": name,
        "description": description,
        "inputSchema": build_object(spec, vocabulary, name),
        "outputSchema": {
            "type": "object",
            "properties": {
                "data": {"type": "array", "items": {"type": "object"}, "description": "结果记录。"},
                "meta": {"type": "object", "description": "分页与总数。"},
            },
        },
        "_meta": {"toolkit": "jungle_scout", "toolkit_service": "jungle-scout"},
    }


def build_seed():
    tools = []
    for service, rows in TOOLS.items():
        for name, description, spec in rows:
            tools.append(marketplace_tool(service, name, description, spec))
    for name, description, spec in JUNGLE_SCOUT:
        tools.append(jungle_scout_tool(name, description, spec))
    names = [(t["_meta"]["toolkit_service"], t["name"]) for t in tools]
    if len(set(names)) != len(names):
        raise SystemExit("duplicate tool in the tables")
    for table in (IDEMPOTENCY, PAGINATION, OUTPUT_DATA):
        missing = set(table) - {t["name"] for t in tools}
        if missing:
            raise SystemExit(f"table names unknown tools: {sorted(missing)}")
    return {"tools": tools}


def render(document):
    return json.dumps(document, ensure_ascii=False, indent=1) + "\n"


def main(argv):
    seed = build_seed()
    outputs = {SEED_PATH: render(seed)}
    if "--check" in argv:
        stale = [str(p) for p, text in outputs.items() if not p.exists() or p.read_text("utf-8") != text]
        for p in stale:
            print(f"stale: {p}", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, "utf-8")
    print(f"{len(seed['tools'])} tools, {sum('outputSchema' in t for t in seed['tools'])} with output schema")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
