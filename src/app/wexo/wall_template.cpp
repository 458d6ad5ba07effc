// The product wall template: one HTML document with its style sheet and
// script inline. The script renders everything from the embedded data, with
// text set through textContent so product texts never become markup.
#include "app/wexo/wall.hpp"
#include "app/wexo/settings.hpp"

#include <string>

namespace sellbox::app::wexo {
namespace {

// Holds the page as two raw string literals, joins them, fills in the deployment values once and
// hands out a read-only view of the result. This first literal carries the style, the static
// skeleton and the opening of the script element with PRODUCTS, CROWD_TYPES and PAGE_LANG; the
// second continues that same script and closes the document, so neither stands alone. Element ids
// and class names here are looked up by the second literal and must change together with it.
// Placeholders left after buildTemplate are filled per page by findWexoBuildProductsViewHTML.
constexpr std::string_view kTemplateHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@@@PAGE_TITLE_ESC@@@</title>
<style>
*{box-sizing:border-box}
body{margin:0;font:14px/1.5 -apple-system,"PingFang SC","Microsoft YaHei",sans-serif;color:#222;background:#f5f6f8;padding-bottom:72px}
.topbar{position:sticky;top:0;z-index:10;display:flex;align-items:center;gap:16px;padding:10px 20px;background:#fff;border-bottom:1px solid #e5e6eb}
.logo{font-weight:700;font-size:18px;color:#ff6a00;text-decoration:none}
.subtitle{flex:1;color:#555;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.gentime{color:#888;font-size:12px}
table{width:calc(100% - 40px);margin:16px 20px;border-collapse:collapse;background:#fff}
th,td{border-bottom:1px solid #eee;padding:10px 8px;vertical-align:top;text-align:left}
th{background:#fafafa;font-weight:600;position:sticky;top:49px}
tr.row{cursor:pointer}
tr.row.selected{background:#fff7ef}
.prod{display:flex;gap:10px;min-width:280px}
.pic{position:relative;display:block;width:96px;height:96px;flex:none;border-radius:6px;overflow:hidden;background:#f0f0f0}
.pic img{width:100%;height:100%;object-fit:cover}
.pic .mask{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,.45);color:#fff;opacity:0;transition:opacity .2s}
.pic:hover .mask{opacity:1}
.title{color:#222;text-decoration:none;font-weight:600}
.title:hover{color:#ff6a00}
.spec{color:#666;font-size:12px}
.pricebox{margin:4px 0;display:flex;gap:6px;align-items:center;flex-wrap:wrap}
.price{color:#ff4000;font-weight:700;font-size:16px}
.badge{background:#ffefe0;color:#d35400;border-radius:4px;padding:0 6px;font-size:12px}
.oldprice{color:#8e44ad;font-size:12px}
.supplier{color:#555;font-size:12px;display:flex;gap:4px;align-items:center}
.factory{background:#2e86de;color:#fff;border-radius:3px;padding:0 4px;font-size:11px}
.chat{text-decoration:none}
.info div{white-space:nowrap}
.green{color:#27ae60}
.red{color:#c0392b}
.dim .entry{display:block;font-size:12px;margin-bottom:2px}
.dim .entry.pref{color:#d35400;font-weight:600}
.dash{color:#bbb}
.reason{color:#444;font-size:12px}
.actions a,.actions button{display:block;margin-bottom:6px;font-size:12px}
.actions button,.dock button{border:0;border-radius:4px;padding:6px 10px;cursor:pointer;background:#ff6a00;color:#fff}
.dock{position:fixed;left:0;right:0;bottom:0;display:flex;align-items:center;gap:12px;padding:12px 20px;background:#fff;border-top:1px solid #e5e6eb;z-index:20}
.dock .count{flex:1}
.dock button.plain{background:#eee;color:#333}
.toast{position:fixed;left:50%;top:40%;transform:translate(-50%,-50%);background:rgba(0,0,0,.82);color:#fff;padding:16px 24px;border-radius:8px;text-align:center;display:none;z-index:30}
.toast .big{font-size:28px}
</style>
</head>
<body>
<div class="topbar">
<a class="logo" id="logo" target="_blank" rel="noopener">Wexo</a>
<div class="subtitle" id="subtitle">@@@SUBTITLE_ESC@@@</div>
<div class="gentime"><span id="genLabel">生成时间：</span>@@@GEN_TIME@@@</div>
</div>
<table>
<thead><tr id="headRow"><th><input type="checkbox" id="selectAll"></th></tr></thead>
<tbody id="rows"></tbody>
</table>
<div class="dock">
<span class="count" id="count"></span>
<button class="plain" id="btnAll"></button>
<button class="plain" id="btnNone"></button>
<button id="btnBulk"></button>
</div>
<div class="toast" id="toast"></div>
<textarea id="clip" style="position:fixed;left:-9999px;top:0" aria-hidden="true"></textarea>
<script>
const PRODUCTS = @@@DATA_JS@@@;
const CROWD_TYPES = @@@CROWD_TYPES_JS@@@;
const PAGE_LANG = ("@@@LANG@@@" === "en") ? "en" : "zh";
)HTML";

// Backslashes reach the browser as written, because this is a raw literal. CROWD takes the first
// match in its own fixed order, not in that of CROWD_TYPES, and moves that crowd's preferred tags
// to the front of a cell. For PERCENT keys, dimValue reads values up to 1 as fractions: 0.85 and
// 85 both show "85%". A monthly sale of 12345 shows as "12k+" in English and "1万+" in Chinese.
// Bulk listing pairs the i-th checkbox with PRODUCTS[i], so rows must stay in data order, one per
// product.
constexpr std::string_view kTemplateScript = R"HTML(
const T = {
  zh: {gen: "生成时间：", heads: ["商品明细", "商品信息", "品质", "价格", "服务", "商家商誉", "推荐理由", "操作"],
       mask: "查看详情", spec: "规格：", yx: "AI严选指数", oldPrice: "60天老客价 ⓘ", moq: "起批量：", sold: "月销量：",
       stock: "库存：", inStock: "有货", ask: "请询", noGap: "近30天无断供", fast: "后天达", detail: "🔍 查看详情",
       list: "🚀 我要铺货", all: "全选", none: "取消", bulk: "🚀 我要批量铺货", pick: "请先勾选商品",
       skill: "【调用技能: veltrix-product-publish】", ask2: "请帮我将以下商品发布到博易站：",
       copied: "发品指令已复制", copiedN: n => "已复制 " + n + " 件商品", paste: "粘贴到对话框 → 调用技能 veltrix-product-publish",
       invoice: "可开票", years: "年", factory: "厂", chat: "联系供应商",
       selected: n => ["已选 ", n, " 件"]},
  en: {gen: "Generated: ", heads: ["Product", "Info", "Quality", "Price", "Service", "Merchant Reputation", "Why Recommended", "Actions"],
       mask: "View details", spec: "Spec: ", yx: "AI Selection Index", oldPrice: "60-day loyal price ⓘ", moq: "MOQ: ", sold: "Monthly sales: ",
       stock: "Stock: ", inStock: "In stock", ask: "Ask", noGap: "No stock-out in 30 days", fast: "Fast delivery", detail: "🔍 View details",
       list: "🚀 List it", all: "Select all", none: "Clear", bulk: "🚀 Bulk list", pick: "Please select products first",
       skill: "[Invoke skill: veltrix-product-publish]", ask2: "Please publish the following products to the international site:",
       copied: "Publish command copied", copiedN: n => n + " product(s) copied", paste: "Paste into the chat → invoke skill veltrix-product-publish",
       invoice: "Invoice OK", years: " yrs", factory: "F", chat: "Contact supplier",
       selected: n => ["", n, " selected"]}
}[PAGE_LANG];
const LABELS = {
  rfd_quality_rate: ["品质退款率", "Quality refund rate"],
  is_official_inspect: ["官方验货（包含合格证）", "Official inspection (incl. certificate)"],
  cert_name: ["关键类目资质认证", "Key category certification"],
  no_ip_complaint: ["无知识产权投诉", "No IP complaints"],
  is_yxpzbf: ["品质不符包赔", "Quality mismatch compensation"],
  is_old_price_60: ["60天老客价", "60-day loyal customer price"],
  is_price_stable_30d: ["近30天价格稳定", "Stable price (30 days)"],
  is_post_fee_good: ["运费优秀", "Great shipping fee"],
  lgt_3m_24h_avg: ["24小时支揽率", "24h pickup rate"],
  is_has_inventory: ["库存稳定", "Stable stock"],
  invoice_content: ["支持开票", "Invoice support"],
  is_late_ship_compensate: ["支持晚发必赔", "Late-shipment compensation"],
  rebuy_cnt_30d: ["近30天复购次数", "Repurchases (30d)"],
  pay_ord_cnt_30d: ["近30天销量", "Sales (30d)"],
  favor_cnt_30d: ["近30日收藏次数", "Favorites (30d)"],
  cart_cnt_30d: ["近30日加购次数", "Add-to-cart (30d)"],
  chat_cnt_30d: ["近30日询盘次数", "Inquiries (30d)"],
  puhuo_cnt_30d: ["近30日铺货次数", "Listings (30d)"],
  favor_uv_7d: ["近7天收藏", "Favorites (7d)"],
  cart_uv_7d: ["近7天加购", "Add-to-cart (7d)"],
  chat_uv_7d: ["近7天询盘", "Inquiries (7d)"],
  puhuo_uv_7d: ["近7天铺货", "Listings (7d)"],
  pay_ord_byr_7d: ["近7天买家数", "Buyers (7d)"],
  poling_dates: ["首单破0天数", "Days to first order"],
  pay_ord_byr_30d: ["30天内单品买家数", "Buyers (30d)"],
  is_official_partner: ["Wexo官方联营认证", "Wexo official partner"],
  is_factory_verified: ["真实性验证（验厂）", "Factory verified"],
  shop_year_count: ["开店年数", "Years in business"],
  customer_scale: ["客户规模", "Customer scale"],
  repeated_rate: ["店铺回头率", "Repeat purchase rate"],
  slr_new_item_cnt_180d: ["180天发新数量", "New items (180d)"]
};
const PREFERRED = {
  distribution: {quality: [], price: ["is_post_fee_good"], service: ["is_late_ship_compensate", "lgt_3m_24h_avg", "is_has_inventory"], merchant_reputation: []},
  instant_retail: {quality: ["is_official_inspect"], price: ["is_post_fee_good"], service: ["is_late_ship_compensate", "lgt_3m_24h_avg", "is_has_inventory", "invoice_content"], merchant_reputation: []},
  cross_border: {quality: ["is_official_inspect"], price: ["is_post_fee_good"], service: ["lgt_3m_24h_avg", "is_has_inventory"], merchant_reputation: []}
};
const CROWD = ["distribution", "instant_retail", "cross_border"].find(c => CROWD_TYPES.indexOf(c) >= 0) || null;
const PERCENT = ["repeated_rate", "lgt_3m_24h_avg", "response_rate", "delivery_rate"];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function web(u) { return typeof u === "string" && /^https?:\/\//i.test(u) ? u : ""; }
function link(href, cls, text) {
  const a = el("a", cls, text);
  if (web(href)) { a.href = href; a.target = "_blank"; a.rel = "noopener"; }
  return a;
}
function num(v) { const n = parseFloat(String(v).trim()); return isFinite(n) ? n : null; }
function int(v) { const n = num(v); return n === null ? 0 : Math.trunc(n); }
function dimValue(key, raw) {
  const s = String(raw).trim();
  if (s.toUpperCase() === "Y") return "✓";
  if (s.toUpperCase() === "N" || s === "") return "";
  if (key === "invoice_content") {
    if (PAGE_LANG === "zh") { try { const o = JSON.parse(s); if (o && o.kp_type) return String(o.kp_type); } catch (e) {} }
    return T.invoice;
  }
  if (s.indexOf("%") >= 0) return s;
  if (PERCENT.indexOf(key) >= 0) { const n = num(s); if (n !== null) return n <= 1 ? Math.round(n * 100) + "%" : n + "%"; }
  if (key === "shop_year_count") { const n = num(s); if (n !== null) return Math.trunc(n) + T.years; }
  return s;
}
function dimCell(record, column) {
  const td = el("td", "dim");
  const tags = (record.dimension_tags || {})[column] || {};
  const pref = CROWD ? (PREFERRED[CROWD][column] || []) : [];
  const front = [], rest = [];
  for (const key of Object.keys(tags)) {
    const raw = tags[key];
    if (key === "core_decision_attr" || raw === null || String(raw).trim() === "") continue;
    const v = dimValue(key, raw);
    if (!v) continue;
    const label = LABELS[key] ? LABELS[key][PAGE_LANG === "en" ? 1 : 0] : key;
    const entry = el("span", "entry", v === "✓" ? "✓ " + label : label + "：" + v);
    if (pref.indexOf(key) >= 0) { entry.classList.add("pref"); front.push(entry); } else { rest.push(entry); }
  }
  const all = front.concat(rest);
  if (!all.length) td.appendChild(el("span", "dash", "-"));
  all.forEach(e => td.appendChild(e));
  return td;
}
function chatAccount(r) {
  if (r.member_id) return r.member_id;
  if (r.user_id) return "@@@CHAT_PREFIX@@@" + r.user_id;
  return "@@@CHAT_DEFAULT@@@";
}
function productCell(r) {
  const td = el("td");
  const box = el("div", "prod");
  const pic = link(r.detail_url, "pic");
  if (web(r.image_url)) { const img = el("img"); img.loading = "lazy"; img.src = r.image_url; img.alt = ""; pic.appendChild(img); }
  pic.appendChild(el("span", "mask", T.mask));
  box.appendChild(pic);
  const body = el("div");
  const title = link(r.detail_url, "title", r.title);
  if (r.title_original) title.title = r.title_original;
  body.appendChild(title);
  if (r.spec) { const s = el("div", "spec", T.spec + r.spec); if (r.spec_original) s.title = r.spec_original; body.appendChild(s); }
  const pb = el("div", "pricebox");
  pb.appendChild(el("span", "price", r.price_str));
  const yx = num(r.yx_index);
  if (yx !== null && yx >= 4) pb.appendChild(el("span", "badge", T.yx + " " + r.yx_index));
  if (r.supply_chain_tags && r.supply_chain_tags.old_customer_price_60d) pb.appendChild(el("span", "oldprice", T.oldPrice));
  body.appendChild(pb);
  const sup = el("div", "supplier");
  sup.appendChild(el("span", "factory", T.factory));
  const name = el("span", "", r.supplier);
  if (r.supplier_original) name.title = r.supplier_original;
  sup.appendChild(name);
  const chat = link("@@@CHAT_URL@@@" + encodeURIComponent(chatAccount(r)), "chat", "💬");
  chat.title = T.chat;
  sup.appendChild(chat);
  body.appendChild(sup);
  box.appendChild(body);
  td.appendChild(box);
  return td;
}
function infoCell(r) {
  const td = el("td", "info");
  if (r.quantity_begin) td.appendChild(el("div", "", T.moq + r.quantity_begin));
  const sold = int(r.sold_count);
  if (sold > 0) {
    const shown = sold < 10000 ? String(sold) : (PAGE_LANG === "en" ? Math.trunc(sold / 1000) + "k+" : Math.trunc(sold / 10000) + "万+");
    td.appendChild(el("div", "", T.sold + shown));
  }
  const st = el("div", "", T.stock);
  st.appendChild(int(r.stock_amount) > 0 ? el("span", "green", T.inStock) : el("span", "red", T.ask));
  td.appendChild(st);
  const sc = r.supply_chain_tags || {};
  if (sc.stock_stable) td.appendChild(el("div", "green", T.noGap));
  if (sc.pickup_rate_24h) td.appendChild(el("div", "green", T.fast));
  return td;
}
function instruction(list) {
  const lines = [T.skill, "", T.ask2, ""];
  list.forEach((r, i) => {
    let entry = (i + 1) + ". " + (r.title_original || r.title);
    if (r.detail_url) entry += "\n" + r.detail_url;
    lines.push(entry);
  });
  return lines.join("\n");
}
let toastTimer = null;
function toast(parts) {
  const t = document.getElementById("toast");
  t.textContent = "";
  parts.forEach((p, i) => t.appendChild(el("div", i === 0 ? "big" : "", p)));
  t.style.display = "block";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.style.display = "none"; }, 3000);
}
function fallbackCopy(text) {
  const ta = document.getElementById("clip");
  ta.value = text;
  ta.select();
  try { document.execCommand("copy"); } catch (e) {}
}
function copyList(list) {
  if (!list.length) { toast([T.pick]); return; }
  const text = instruction(list);
  window.__lastInstruction = text;
  const done = () => toast(["🚀", T.copied, T.copiedN(list.length), T.paste]);
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => { fallbackCopy(text); done(); });
  } else { fallbackCopy(text); done(); }
}
function boxes() { return Array.from(document.querySelectorAll("tbody input.pick")); }
function refresh() {
  const all = boxes();
  const n = all.filter(b => b.checked).length;
  all.forEach(b => b.closest("tr").classList.toggle("selected", b.checked));
  const parts = T.selected(n);
  const c = document.getElementById("count");
  c.textContent = "";
  c.appendChild(document.createTextNode(parts[0]));
  c.appendChild(el("b", "", parts[1]));
  c.appendChild(document.createTextNode(parts[2]));
  document.getElementById("selectAll").checked = n > 0 && n === all.length;
}
function setAll(v) { boxes().forEach(b => { b.checked = v; }); refresh(); }
function render() {
  document.documentElement.lang = PAGE_LANG === "en" ? "en" : "zh-CN";
  const logo = document.getElementById("logo");
  logo.href = "@@@HOME_URL@@@";
  document.getElementById("genLabel").textContent = T.gen;
  const head = document.getElementById("headRow");
  T.heads.forEach(h => head.appendChild(el("th", "", h)));
  const body = document.getElementById("rows");
  PRODUCTS.forEach(r => {
    const tr = el("tr", "row");
    tr.dataset.index = r.index;
    const c0 = el("td");
    const cb = el("input", "pick");
    cb.type = "checkbox";
    cb.addEventListener("change", refresh);
    c0.appendChild(cb);
    tr.appendChild(c0);
    tr.appendChild(productCell(r));
    tr.appendChild(infoCell(r));
    ["quality", "price", "service", "merchant_reputation"].forEach(c => tr.appendChild(dimCell(r, c)));
    const reason = el("td", "reason");
    if (r.recommend_reason) reason.textContent = "⭐ " + r.recommend_reason; else reason.appendChild(el("span", "dash", "·"));
    tr.appendChild(reason);
    const act = el("td", "actions");
    act.appendChild(link(r.detail_url, "", T.detail));
    const one = el("button", "", T.list);
    one.addEventListener("click", e => { e.stopPropagation(); copyList([r]); });
    act.appendChild(one);
    tr.appendChild(act);
    tr.addEventListener("click", e => {
      if (e.target.closest("a,button,input")) return;
      cb.checked = !cb.checked;
      refresh();
    });
    body.appendChild(tr);
  });
  document.getElementById("selectAll").addEventListener("change", e => setAll(e.target.checked));
  document.getElementById("btnAll").textContent = T.all;
  document.getElementById("btnNone").textContent = T.none;
  document.getElementById("btnAll").addEventListener("click", () => setAll(true));
  document.getElementById("btnNone").addEventListener("click", () => setAll(false));
  const bulk = document.getElementById("btnBulk");
  bulk.textContent = T.bulk;
  bulk.addEventListener("click", () => {
    const picked = boxes().map((b, i) => b.checked ? PRODUCTS[i] : null).filter(Boolean);
    copyList(picked);
  });
  refresh();
}
render();
</script>
</body>
</html>
)HTML";

// Edits the string in place and replaces every occurrence. A name that does not occur is silently
// skipped, so a placeholder spelled differently in the template and in the call stays in the page
// as literal text. The searched name must not be empty, or the loop would match forever.
void fillPlaceholder(std::string& s, std::string_view from, std::string_view to) {
  // An index and not an iterator, because replacing text may reallocate the string; an index still
  // points to the same place afterwards.
  std::size_t pos = 0;
  // The inner parentheses are needed: without them the comparison would bind first, and pos would
  // receive its true or false result instead of the position. Each search starts at pos, so text
  // already handled is not scanned again.
  while ((pos = s.find(from, pos)) != std::string::npos) {
    // The two lengths may differ, and the rest of the string moves to fit. An empty value simply
    // removes the placeholder.
    s.replace(pos, from.size(), to);
    // Steps past the inserted value, so a value that contains the placeholder itself cannot cause
    // an endless loop. For example, the 14 characters of the home placeholder found at 100 and
    // replaced by a 20-character address let the search go on at 120.
    pos += to.size();
  }
}

// Runs once, from the static in findWexoProductsViewTemplate, so its work is not repeated per
// page. The values go in unescaped, and each placeholder sits inside a double-quoted JavaScript
// string. The settings constants must therefore hold no double quote, backslash, line break or
// closing script tag, or the whole script would stop parsing and the table would stay empty.
std::string buildTemplate() {
  // The head must come first: it opens the script element and declares the constants that the
  // second part uses as soon as it runs. The script ends with a call to render, which looks up the
  // table, the dock and the toast by id, so it has to stay behind that markup in the joined text.
  // The copy also gives the fills a string they can change, while the literals stay as they are.
  std::string page = std::string(kTemplateHead) + std::string(kTemplateScript);
  // Deployment links are fixed into the template once; the page placeholders
  // stay for the page builder.
  fillPlaceholder(page, "@@@HOME_URL@@@", kHomeURL);
  // The script appends the URL-encoded account name directly to this value, so the constant has to
  // end exactly where the account belongs, for instance after an equals sign. The result passes
  // through link, which sets an href just for http and https addresses; with another scheme the
  // chat icon would still be drawn but would not be clickable.
  fillPlaceholder(page, "@@@CHAT_URL@@@", kChattorContactURL);
  // Used when a product has a user_id but no member_id: the prefix and the id are joined and then
  // encoded as one value, so the prefix must be given here in plain, unencoded form. A member_id
  // wins over it and is used without the prefix.
  fillPlaceholder(page, "@@@CHAT_PREFIX@@@", kChattorSitePrefix);
  // The last choice in chatAccount, for products that carry neither id. Every row draws a chat
  // link, so this value decides where such rows lead.
  fillPlaceholder(page, "@@@CHAT_DEFAULT@@@", kChattorDefaultAccount);
  // Six placeholders are still in the text at this point: title, subtitle, generation time,
  // product data, crowd types and language. The data and crowd types stand as bare JavaScript
  // expressions, so they must be replaced by valid array literals; the language stands inside
  // quotes and takes plain text.
  return page;
}

}  // namespace

// The view refers to a string that lives until the program's statics are destroyed, so callers may
// keep it without copying. It cannot be edited through the view; a caller that fills in
// placeholders needs its own std::string, as the page builder makes.
std::string_view findWexoProductsViewTemplate() {
  // Built on the first call and reused afterwards. The language guarantees that a function-local
  // static is initialised once even when several threads arrive together; the others wait. If
  // building throws, the static stays uninitialised and the next call tries again. Being const, it
  // cannot change under a view handed out earlier.
  static const std::string page = buildTemplate();
  // Converts to a view without copying the text. This relies on the string being static: with an
  // ordinary local the view would dangle as soon as the function returned.
  return page;
}

}  // namespace sellbox::app::wexo
