#!/usr/bin/python3
"""Renders a generated ~32 MiB reply through the render pipeline and compares
wall time and peak memory with `jq -c . FILE` on the same bytes (aim: within
3x the time, peak under 4x the reply size). A benchmark, not a test.

usage: render.py [render_bench binary] [format ...]   (formats: json markdown table;
"decode" stops after decoding and shows the floor of holding the reply)
"""

import json
import os
import random
import sys
import tempfile
import time

TARGET_BYTES = int(os.environ.get("REPLY_BYTES", str(32 << 20)))
RUNS = int(os.environ.get("RUNS", "3"))


def reply(target):
    """A product-listing reply: objects with big ids, prices as decimals,
    Chinese and ASCII text, nested objects and short lists."""
    rnd = random.Random(7)
    items = []
    size = 0
    i = 0
    while size < target:
        item = {
            "productId": 1600000000000000000 + i,
            "title": f"LED 台灯 desk lamp model {i} 可调光 护眼",
            "price": f"{rnd.randint(1, 99999) / 100:.2f}",
            "priceValue": rnd.randint(1, 99999) / 100,
            "stockCnt": rnd.randint(0, 5000),
            "status": rnd.choice(["online", "offline", "draft"]),
            "shop": {"name": f"示例店铺 {i % 97}", "score": rnd.randint(30, 50) / 10, "verified": i % 3 == 0},
            "tags": ["new", "hot", "可定制"][: i % 4],
            "skus": [{"skuId": f"s{i}-{k}", "color": rnd.choice(["red", "黑色", "white"]), "qty": k} for k in range(2)],
            "description": "高亮度 LED 光源，三档调光，USB 供电。" * 3,
        }
        text = json.dumps(item, ensure_ascii=False)
        size += len(text.encode()) + 1
        items.append(item)
        i += 1
    return {"success": True, "data": {"total": len(items), "items": items}, "meta": {"trace": "bench"}}


def run(argv, out_path):
    """Wall seconds, CPU seconds and peak RSS bytes of one child."""
    with open(out_path, "wb") as out, open(os.devnull, "wb") as err:
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, dict(os.environ),
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def best(argv, out_path):
    """Best wall and CPU time (CPU time is steadier on a busy machine) and the peak."""
    samples = [run(argv, out_path) for _ in range(RUNS)]
    return min(s[0] for s in samples), min(s[1] for s in samples), max(s[2] for s in samples)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/render_bench"
    formats = sys.argv[2:] or ["decode", "json", "markdown"]
    jq = "/usr/bin/jq"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "reply.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(reply(TARGET_BYTES), f, ensure_ascii=False)
        size = os.path.getsize(path)
        out = os.path.join(tmp, "out")
        jq_wall, jq_cpu, jq_rss = best([jq, "-c", ".", path], out)
        print(f"reply {size / 2**20:.1f} MiB")
        print(f"jq -c .           wall {jq_wall * 1e3:8.1f} ms  cpu {jq_cpu * 1e3:8.1f} ms  peak {jq_rss / 2**20:7.1f} MiB")
        for fmt in formats:
            wall, cpu, rss = best([binary, path, fmt], out)
            print(f"render {fmt:<10} wall {wall * 1e3:8.1f} ms  cpu {cpu * 1e3:8.1f} ms  peak {rss / 2**20:7.1f} MiB  "
                  f"time {wall / jq_wall:5.2f}x jq wall, {cpu / jq_cpu:5.2f}x jq cpu (aim <= 3x)  "
                  f"peak {rss / size:5.2f}x reply (aim < 4x)")


if __name__ == "__main__":
    main()
