#!/usr/bin/env python3
"""Writes the isolated toolkit's embedded manifests, frozen_names.json and
seed_tools.json, with the digests of their canonical forms.

Run it after changing the reviewed descriptors below; the program refuses a
manifest whose digest does not match its content, so the files must never be
edited by hand. Numbers in the descriptors are integers only, which the
canonical form writes unchanged.
"""

import hashlib
import json
import os
import re

TOOLKIT = "veltrix-qmv"
SERVICE = "ulvo-qmv-product-agent"
DOMAIN = TOOLKIT + "__" + SERVICE
SOURCE_URL = "https://mcp.veltrix.ulvo.com/toolkits/search?toolkit=veltrix-qmv"
HERE = os.path.dirname(os.path.abspath(__file__))


def integer(description, **extra):
    return dict(type="integer", description=description, **extra)


def string(description, **extra):
    return dict(type="string", description=description, **extra)


def strings(description, **extra):
    return dict(type="array", description=description, items={"type": "string"}, **extra)


def integers(description, **extra):
    return dict(type="array", description=description, items={"type": "integer"}, **extra)


def obj(description):
    return dict(type="object", description=description)


def schema(properties, required=()):
    out = {"type": "object", "properties": properties}
    if required:
        out["required"] = list(required)
    return out


PRODUCT_ID = integer("商品 ID。")


def edit_draft(section, label):
    return (
        "编辑商品草稿的" + label + "。",
        schema({"productId": PRODUCT_ID, section: obj(label + "字段，键与商品模板一致。")}, ["productId", section]),
    )


# name -> (description, input schema); sorted by name when written.
TOOLS = {
    "qmv_analyze_merge_optimize_material": (
        "提交素材合并与优化分析任务，返回任务 ID。",
        schema({
            "materialUrls": strings("待分析的素材链接列表。"),
            "productId": integer("参考商品 ID，可选。"),
        }, ["materialUrls"]),
    ),
    "qmv_batch_edit_optimize": (
        "批量编辑并优化商品信息。",
        schema({
            "productIds": integers("待优化的商品 ID 列表。"),
            "mainImageUrl": string("新的主图链接，可选。"),
        }, ["productIds"]),
    ),
    "qmv_batch_optimize_product_detail": (
        "批量优化商品详情描述。",
        schema({"productIds": integers("待优化的商品 ID 列表。")}, ["productIds"]),
    ),
    "qmv_list_products_by_name": (
        "按商品名称分页查询当前账号的商品。",
        schema({
            "productName": string("商品名称关键词。"),
            "pageNum": integer("页码，从 1 开始。", default=1),
            "pageSize": integer("每页条数。", default=20),
        }, ["productName"]),
    ),
    "qmv_list_risk_brand_name": (
        "查询可能涉及品牌风险的品牌名称。",
        schema({"brandName": string("待检查的品牌名称。")}, ["brandName"]),
    ),
    "qmv_new_publish_product": (
        "按商品素材 JSON 发布新商品。",
        schema({
            "material": string("单个商品素材的 JSON 文本。"),
            "publishType": string("发布方式。"),
        }, ["material", "publishType"]),
    ),
    "qmv_optimize_product_detail": (
        "优化单个商品的详情描述。",
        schema({"productId": PRODUCT_ID}, ["productId"]),
    ),
    "qmv_predict_category": (
        "根据商品文本与图片预测类目。",
        schema({
            "textInfo": strings("商品标题、卖点等文本列表。"),
            "imageInfo": strings("商品图片链接列表，最多 6 张。", maxItems=6),
        }, ["textInfo"]),
    ),
    "qmv_product_delete_draft": (
        "删除商品草稿。",
        schema({"productId": PRODUCT_ID}, ["productId"]),
    ),
    "qmv_product_edit_draft_basic_info": edit_draft("basicInfo", "基础信息"),
    "qmv_product_edit_draft_certificate": edit_draft("certificate", "资质证书信息"),
    "qmv_product_edit_draft_customization": edit_draft("customization", "定制信息"),
    "qmv_product_edit_draft_detail": edit_draft("detail", "详情信息"),
    "qmv_product_edit_draft_fulfillment": edit_draft("fulfillment", "履约信息"),
    "qmv_product_edit_draft_sample": edit_draft("sample", "样品信息"),
    "qmv_product_edit_draft_specialService": edit_draft("specialService", "特色服务信息"),
    "qmv_product_edit_draft_trade": edit_draft("trade", "交易信息"),
    "qmv_product_query_information": (
        "查询商品的组件化信息。",
        schema({
            "productId": PRODUCT_ID,
            "componentList": strings("需要返回的组件名称列表。"),
        }, ["productId"]),
    ),
    "qmv_product_submit_draft": (
        "提交商品草稿进入发布流程。",
        schema({"productId": PRODUCT_ID}, ["productId"]),
    ),
    "qmv_query_attribute_info": (
        "查询类目下的商品属性定义。",
        schema({"categoryId": integer("类目 ID。")}, ["categoryId"]),
    ),
    "qmv_query_attribute_options_info": (
        "查询商品属性的可选值。",
        schema({
            "categoryId": integer("类目 ID。"),
            "attributeId": integer("属性 ID。"),
        }, ["categoryId", "attributeId"]),
    ),
    "qmv_query_material_analysis_result": (
        "查询素材分析任务的结果。",
        schema({"taskId": integer("素材分析任务 ID。")}, ["taskId"]),
    ),
    "qmv_query_product_by_id": (
        "按商品 ID 查询商品及其归属。",
        schema({"productId": PRODUCT_ID}, ["productId"]),
    ),
    "qmv_query_sub_tasks_by_parent_id": (
        "查询父任务下的子任务列表。",
        schema({"parentTaskId": integer("父任务 ID。")}, ["parentTaskId"]),
    ),
}

OUTPUT_SCHEMA = schema({
    "success": {"type": "boolean", "description": "调用是否成功。"},
    "data": obj("业务数据。"),
    "errorCode": string("错误码，成功时为空。"),
    "errorMsg": string("错误信息，成功时为空。"),
})


def meta(name):
    return {
        "aggregator_namespace": "product",
        "aggregator_original_tool_name": name,
        "aggregator_server": SERVICE,
        "aggregator_server_mcp_type": "streamable_http",
        "aggregator_server_name": SERVICE,
        "aggregator_server_timeout_ms": 30000,
        "aggregator_server_type": "remote",
        "aggregator_server_url": "https://mcp.veltrix.ulvo.com/servers/" + SERVICE + "/mcp",
        "domain": "product",
        "domainDescription": "QMV 商品发布、编辑、优化与素材处理工具",
        "group": "product",
        "groupDescription": "QMV 商品",
        "toolkit": TOOLKIT,
        "toolkit_service": SERVICE,
    }


def sort_nested(value):
    if isinstance(value, dict):
        return {key: sort_nested(value[key]) for key in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [sort_nested(item) for item in value]
    return value


def canonical(value):
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return hashlib.sha256(text.encode()).hexdigest()


def kebab(name):
    name = re.sub(r"([a-z0-9])([A-Z])", r"\1-\2", name.replace("_", "-"))
    return name.lower()


def main():
    tools = []
    for name in sorted(TOOLS):
        description, input_schema = TOOLS[name]
        tools.append({
            "name": name,
            "description": description,
            "inputSchema": input_schema,
            "outputSchema": OUTPUT_SCHEMA,
            "_meta": meta(name),
        })
    canonical_tools = [
        {key: (sort_nested(tool[key]) if isinstance(tool[key], dict) else tool[key])
         for key in ("name", "description", "inputSchema", "outputSchema", "_meta")}
        for tool in tools
    ]
    seed_digest = canonical(canonical_tools)
    entries = [{
        "domain_name": DOMAIN,
        "rpc_name": tool["name"],
        "command": "ulvo-qmv",
        "group": "product",
        "cli_name": kebab(tool["name"][len("qmv_"):]),
    } for tool in tools]
    frozen = {
        "version": 1,
        "source_url": SOURCE_URL,
        "source_sha256": seed_digest,
        "mapping_sha256": canonical(entries),
        "source_tool_count": len(tools),
        "frozen_tool_count": len(entries),
        "tools": entries,
    }
    seed = {
        "version": 1,
        "source_url": SOURCE_URL,
        "source_sha256": seed_digest,
        "environment": "prod",
        "toolkit": TOOLKIT,
        "toolkit_service": SERVICE,
        "source_tool_count": len(tools),
        "tools": tools,
    }
    for file_name, document in (("frozen_names.json", frozen), ("seed_tools.json", seed)):
        with open(os.path.join(HERE, file_name), "w", encoding="utf-8") as out:
            json.dump(document, out, ensure_ascii=False, indent=2)
            out.write("\n")


if __name__ == "__main__":
    main()
