#!/usr/bin/python3
"""Times the two local analysis-brief formatters over one large
fetch-all-data result against `jq -c .` reading the same bytes. A
benchmark, not a test.

The result document is generated here (SIZE_MB, default 30): long visitor,
product, channel and staff lists, as a busy store's collection gives, plus a
full results file its `full_result_path` names (a trade list of the same
order of size), which format-brief reads for the compact order records.

format-brief (brief and Tier-2 files, in a scratch working directory) is
measured against `jq -c .` of the result and the full results file together,
the two files it decodes; prepare-context (profile targeted_data, default
budget) against `jq -c .` of the result alone. Aim: within 2x of each
reference. Medians of RUNS runs (default 5) after one dropped warm-up run.

Usage: analysis_brief_format.py <sellbox binary>"""

import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_result(target_bytes, full_path):
    """A fetch-all-data result of about `target_bytes` bytes."""
    rng = random.Random(7)
    countries = ["US", "DE", "BR", "IN", "JP", "FR", "GB", "AU", "MX", "TR"]
    # Each unit adds roughly 430 bytes to the result over all its lists.
    units = max(1, target_bytes // 430)

    def visitor(i):
        # One id in three repeats, so the merge has work to do.
        return {"visitorId": "v%06d" % (i if i % 3 else i // 3), "country": rng.choice(countries),
                "isMcFb": rng.choice([True, False, "1", 0]), "isZqkFb": rng.choice([True, False]),
                "lastVisit": "2026-12-%02d 10:%02d:00" % (1 + i % 28, i % 60), "pv": rng.randint(1, 90),
                "keywords": "关键词%d, keyword %d" % (i, i * 7)}

    def product(i):
        return {"productId": 100000000000 + i, "subject": "商品标题 product subject number %d 加长" % i,
                "exposure": rng.randint(0, 100000), "click": rng.randint(0, 4000),
                "ctr": round(rng.random(), 4), "layer": rng.choice(["爆品", "优品", "普通品"])}

    advisor = {"statDate": "2026-12-14", "statisticsType": "day", "cateId": 1001,
               "category": {"zhDisplay": "家居用品", "enDisplay": "Home"},
               "uvCnt": 1234, "pvCnt": 5678, "payAmt": 9876.5, "topProdCnt": 12, "goodProdCnt": 40,
               "potentialProdCnt": 80, "normalProdCnt": 600, "inferiorProdCnt": 9,
               "rival": {"uvCntRivalAvg": 1000, "uvCntRivalGood": 2000}, "cycleCrc": {"uvCnt": 3.5}}
    result = {
        "status": "success",
        "advisor": advisor,
        "advisor_query": {"startDate": "2026-12-08", "endDate": "2026-12-14"},
        "orders": {"count_source": "trade_status_total_count", "snapshot_complete": True,
                   "wait_buyer_payment_count": 2, "wait_seller_ship_count": 5, "wait_confirm_receipt_count": 1,
                   "period_created_count": 31},
        "logistics": {"total": 14, "in_transit": 9, "abnormal": 1, "status_breakdown": {"transit": 9, "done": 4}},
        "im": {"total": 88, "unread": 3},
        "channel": [{"channelType": "ch%d" % i, "detailUv": rng.randint(0, 9000), "qkUv": rng.randint(0, 90),
                     "fbUv": rng.randint(0, 90)} for i in range(max(1, units // 20))],
        "channel_trend": {"series": [{"date": "2026-11-%02d" % (1 + i % 30), "value": i} for i in range(30)]},
        "region_uv": [{"country": countries[i % 10] + str(i), "uv": rng.randint(0, 500)}
                      for i in range(max(1, units // 20))],
        "account_summary": [{"loginId": "staff%d" % i, "replyRate": rng.random(), "name": "员工%d" % i}
                            for i in range(max(1, units // 50))],
        "visitor_inquiry": {"record_count": units, "items": [visitor(i) for i in range(units)]},
        "visitor_qk": {"record_count": units // 2, "items": [visitor(i + units // 3) for i in range(units // 2)]},
        "product_top": {"stat_date": "2026-12-14", "record_count": units,
                        "items": [product(i) for i in range(units)]},
        "product_low": {"record_count": units // 4, "items": [product(i) for i in range(units // 4)]},
        "star_rating": {"source": "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open", "statDate": "2026-12-14",
                        "level": 3},
        "errors": [],
        "warnings": ["bench <warning> & more"],
        "full_result_path": full_path,
    }
    full = {"orders": {"data": {"tradeList": [
        {"id": 3000000000000000000 + i, "createDate": "2026-12-01 08:00:00", "status": {"status": "WAIT_SHIP"},
         "buyer": {"country": rng.choice(countries)},
         "payment": {"totalAmount": {"amount": "%d.00" % rng.randint(1, 999), "currency": {"currencyCode": "USD"}}},
         "subjectMatter": {"productNum": 2, "details": [{"name": "订单商品名称很长很长很长很长很长很长很长很长 %d" % i}]}}
        for i in range(units)]}},
        "logistics": {"data": {"dataList": [{"orderNumber": "L%d" % i, "orderStatus": "transit",
                                             "cargoList": [{"nameCn": "货物", "quantity": 1, "unit": "件"}]}
                                            for i in range(200)]}}}
    return result, full


def median_ns(argv, cwd, env, runs):
    times = []
    for i in range(runs + 1):
        t0 = time.perf_counter_ns()
        proc = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        elapsed = time.perf_counter_ns() - t0
        if proc.returncode != 0:
            sys.exit("%s failed (exit %d): %s" % (" ".join(argv[:4]), proc.returncode, proc.stderr[-600:]))
        if i > 0:  # the first run warms the page cache
            times.append(elapsed)
    return statistics.median(times)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sellbox = os.path.abspath(sys.argv[1])
    jq = shutil.which("jq")
    if jq is None:
        sys.exit("jq not found")
    size_mb = float(os.environ.get("SIZE_MB", "30"))
    runs = int(os.environ.get("RUNS", "5"))
    with tempfile.TemporaryDirectory(prefix="sellbox-bench-brief-") as tmp:
        home = os.path.join(tmp, "home")
        work = os.path.join(tmp, "work")
        os.makedirs(home)
        os.makedirs(work)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "SELLBOX_CONFIG_DIR": os.path.join(home, "config"),
               "SELLBOX_AGENT_MODE": "1", "SELLBOX_TELEMETRY_DISABLED": "1", "LANG": "C.UTF-8"}
        full_path = os.path.join(tmp, "full_results.json")
        result_path = os.path.join(tmp, "result.json")
        result, full = make_result(int(size_mb * 1024 * 1024), full_path)
        pathlib.Path(result_path).write_text(json.dumps(result, ensure_ascii=False), encoding="utf-8")
        pathlib.Path(full_path).write_text(json.dumps(full, ensure_ascii=False), encoding="utf-8")
        result_mb = os.path.getsize(result_path) / 1048576
        full_mb = os.path.getsize(full_path) / 1048576

        # The output must be a real brief with its Tier-2 files.
        proc = subprocess.run([sellbox, "workflow", "analysis-brief", "format-brief", "--input", result_path],
                              cwd=work, env=env, capture_output=True)
        if proc.returncode != 0:
            sys.exit("format-brief failed (exit %d): %s" % (proc.returncode, proc.stderr[-600:]))
        tier2 = pathlib.Path(work, ".sellbox_tmp", "tier2")
        written = sorted(p.name for p in tier2.glob("*.json")) if tier2.is_dir() else []
        if len(written) != 7:
            sys.exit("format-brief wrote %s, not the seven Tier-2 files: %s" % (written, proc.stdout[:600]))

        brief_ns = median_ns([sellbox, "workflow", "analysis-brief", "format-brief", "--input", result_path],
                             work, env, runs)
        jq_both_ns = median_ns([jq, "-c", ".", result_path, full_path], work, env, runs)
        context_ns = median_ns([sellbox, "workflow", "analysis-brief", "prepare-context", "--input", result_path],
                               work, env, runs)
        jq_ns = median_ns([jq, "-c", ".", result_path], work, env, runs)

    print("analysis-brief formatting over a %.1f MB result (+ %.1f MB full results), median of %d runs"
          % (result_mb, full_mb, runs))
    rows = [("format-brief", brief_ns, "jq -c . result+full", jq_both_ns),
            ("prepare-context", context_ns, "jq -c . result", jq_ns)]
    for name, ns, ref_name, ref_ns in rows:
        ratio = ns / ref_ns
        verdict = "ok" if ratio <= 2.0 else "SLOW"
        print("  %-16s %8.1f ms   %-20s %8.1f ms   %.2fx  (aim <= 2x) %s"
              % (name, ns / 1e6, ref_name, ref_ns / 1e6, ratio, verdict))


if __name__ == "__main__":
    main()
