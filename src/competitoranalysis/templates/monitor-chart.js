// Line charts of the monitor dashboards, drawn as plain SVG with no library.
(function () {
  "use strict";
  var SVG_NS = "http://www.w3.org/2000/svg";

  function defaultGet(obj, path) {
    var parts = String(path).split(".");
    var cur = obj;
    for (var i = 0; i < parts.length; i++) {
      if (cur === null || typeof cur !== "object" || !Object.prototype.hasOwnProperty.call(cur, parts[i])) {
        return undefined;
      }
      cur = cur[parts[i]];
    }
    return cur;
  }

  function defaultNumber(value) {
    if (typeof value === "number") return isFinite(value) ? value : null;
    if (typeof value === "string" && value.trim() !== "") {
      var n = Number(value.trim());
      return isFinite(n) ? n : null;
    }
    return null;
  }

  function twoDecimals(value) {
    return String(Math.round(value * 100) / 100);
  }

  // Helpers both pages share: escaping, safe links, value texts and the
  // change arithmetic, so the two pages read the data the same way.
  var MISSING = "本次未取得";
  function esc(value) {
    return String(value === null || value === undefined ? "" : value)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function safeURL(value) {
    var t = typeof value === "string" ? value.trim() : "";
    return /^https?:\/\//i.test(t) ? t : "#";
  }
  function text(value) {
    if (value === null || value === undefined) return "";
    if (typeof value === "string") return value.trim();
    if (typeof value === "number" || typeof value === "boolean") return String(value);
    return "";
  }
  function shown(value) {
    var t = text(value);
    return t === "" ? MISSING : t;
  }
  function usable(status) {
    return status === undefined || status === null || String(status).indexOf("success") === 0;
  }
  function fieldStatus(snap, key) {
    var fs = snap && snap.field_status;
    return fs && typeof fs === "object" ? fs[key] : undefined;
  }
  function normDate(value) {
    var t = text(value);
    var m = /^(\d{4})-?(\d{2})-?(\d{2})$/.exec(t);
    return m ? m[1] + "-" + m[2] + "-" + m[3] : "";
  }
  function toMinute(value) {
    var t = text(value);
    return t === "" ? MISSING : t.slice(0, 16).replace("T", " ");
  }
  function fixed1(n) { return n === null ? MISSING : n.toFixed(1); }
  function threshold(value, fallback) {
    var n = defaultNumber(value);
    return n === null ? fallback : n;
  }
  function pctChange(cur, prev) {
    if (cur === null || prev === null) return null;
    if (prev === 0) return cur === 0 ? 0 : (cur > 0 ? Infinity : -Infinity);
    return ((cur - prev) / Math.abs(prev)) * 100;
  }
  function arrow(pct) { return pct >= 0 ? "▲" : "▼"; }
  function pctText(pct) { return isFinite(pct) ? Math.abs(pct).toFixed(1) + "%" : "—"; }
  function changeHTML(pct, date) {
    if (pct === null) return "";
    return "较 " + esc(date) + "<span class=\"" + (pct >= 0 ? "up" : "down") + "\">" + arrow(pct) + pctText(pct) + "</span>";
  }

  // The earlier snapshot that holds a number at `path`, searched backwards
  // from just before `end` (just before the last snapshot by default).
  function monitorPreviousMetric(snapshots, path, end, get, number) {
    get = get || defaultGet;
    number = number || defaultNumber;
    var list = snapshots || [];
    var from = (typeof end === "number" ? end : list.length - 1) - 1;
    for (var i = Math.min(from, list.length - 1); i >= 0; i--) {
      var n = number(get(list[i], path));
      if (n !== null && n !== undefined) return list[i];
    }
    return null;
  }

  function snapshotDateText(snapshot, get) {
    var keys = ["data_dates.business", "data_dates.product", "captured_at", "snapshot_id"];
    for (var i = 0; i < keys.length; i++) {
      var v = get(snapshot, keys[i]);
      if (typeof v === "string" && v.trim() !== "") return v.trim();
    }
    return "";
  }

  function monthDay(dateText) {
    var m = /^(\d{4})-?(\d{2})-?(\d{2})/.exec(dateText);
    return m ? m[2] + "-" + m[3] : dateText;
  }

  function svgNode(name, attrs) {
    var node = document.createElementNS(SVG_NS, name);
    for (var key in attrs) {
      if (Object.prototype.hasOwnProperty.call(attrs, key)) node.setAttribute(key, String(attrs[key]));
    }
    return node;
  }

  function yRange(values, opts) {
    var min = Math.min.apply(null, values);
    var max = Math.max.apply(null, values);
    var nonNegativeData = min >= 0;
    if (opts.zeroBaseline) {
      min = Math.min(min, 0);
      max = Math.max(max, 0);
      if (max > 0) max *= 1.05;
      if (min < 0) min *= 1.05;
    }
    if (min === max) {
      var pad = min === 0 ? 1 : Math.abs(min) * 0.05;
      min -= pad;
      max += pad;
      if ((opts.nonNegative || nonNegativeData) && min < 0) min = 0;
    }
    return { min: min, max: max };
  }

  // Draws the series of `options.snapshots` into the SVG element `svgId`
  // and a legend of toggle buttons into `legendId`.
  function renderMonitorLineChart(options) {
    var o = {
      snapshots: [], get: defaultGet, number: defaultNumber, series: [],
      width: 480, height: 170, plotLeft: 40, plotRight: 14, plotTop: 16, plotBottom: 136,
      yTickCount: 5, axisFontSize: 9, yTickSize: 3, yLabelOffset: 6, xTickSize: 4, xLabelOffset: 16,
      ariaLabel: "趋势折线图", yTickFormat: twoDecimals, zeroBaseline: false, nonNegative: false
    };
    for (var key in options) {
      if (Object.prototype.hasOwnProperty.call(options, key) && options[key] !== undefined) o[key] = options[key];
    }
    var svg = document.getElementById(o.svgId);
    var legend = o.legendId ? document.getElementById(o.legendId) : null;
    if (!svg) return;
    var snapshots = o.snapshots || [];
    var series = (o.series || []).map(function (s) {
      return {
        key: s.key, name: s.name, color: s.color || "#2563eb", format: s.format,
        values: snapshots.map(function (snap) {
          var n = o.number(o.get(snap, s.path));
          return n === undefined ? null : n;
        })
      };
    });
    series.forEach(function (s) {
      s.hasValues = s.values.some(function (v) { return v !== null; });
    });
    if (!series.some(function (s) { return s.hasValues; })) {
      var note = document.createElement("p");
      note.className = "chart-empty";
      note.textContent = "本次未取得可绘制数据";
      svg.parentNode.replaceChild(note, svg);
      if (legend) legend.textContent = "";
      return;
    }
    var selected = null;
    var host = svg.parentNode;
    var tooltip = document.createElement("div");
    tooltip.className = "chart-tooltip";
    tooltip.style.position = "absolute";
    tooltip.style.display = "none";
    tooltip.style.pointerEvents = "none";
    if (host.style && !host.style.position) host.style.position = "relative";
    host.appendChild(tooltip);
    var gradientBase = String(o.svgId).replace(/[^A-Za-z0-9_-]/g, "_");

    function xAt(i) {
      var span = o.width - o.plotRight - o.plotLeft;
      if (snapshots.length <= 1) return o.plotLeft + span / 2;
      return o.plotLeft + (span * i) / (snapshots.length - 1);
    }

    function formatValue(s, v) {
      return typeof s.format === "function" ? s.format(v) : o.yTickFormat(v);
    }

    function showTooltip(tip, x, y) {
      tooltip.textContent = tip;
      tooltip.style.left = Math.round(x + 8) + "px";
      tooltip.style.top = Math.round(y - 28) + "px";
      tooltip.style.display = "block";
    }

    function draw() {
      while (svg.firstChild) svg.removeChild(svg.firstChild);
      svg.setAttribute("viewBox", "0 0 " + o.width + " " + o.height);
      svg.setAttribute("width", String(o.width));
      svg.setAttribute("height", String(o.height));
      svg.setAttribute("role", "img");
      svg.setAttribute("aria-label", o.ariaLabel);
      var visible = series.filter(function (s) { return s.hasValues && (selected === null || s.key === selected); });
      var values = [];
      visible.forEach(function (s) {
        s.values.forEach(function (v) { if (v !== null) values.push(v); });
      });
      var range = yRange(values, o);
      function yAt(v) {
        return o.plotBottom - ((v - range.min) / (range.max - range.min)) * (o.plotBottom - o.plotTop);
      }
      var defs = svgNode("defs", {});
      svg.appendChild(defs);
      var grid = svgNode("g", { "class": "chart-grid" });
      svg.appendChild(grid);
      for (var t = 0; t <= o.yTickCount; t++) {
        var value = range.min + ((range.max - range.min) * t) / o.yTickCount;
        var y = yAt(value);
        grid.appendChild(svgNode("line", {
          x1: o.plotLeft, x2: o.width - o.plotRight, y1: y, y2: y, stroke: "#e5e7eb", "stroke-width": 1
        }));
        grid.appendChild(svgNode("line", {
          x1: o.plotLeft - o.yTickSize, x2: o.plotLeft, y1: y, y2: y, stroke: "#9ca3af", "stroke-width": 1
        }));
        var label = svgNode("text", {
          x: o.plotLeft - o.yLabelOffset, y: y + o.axisFontSize / 3, "text-anchor": "end",
          "font-size": o.axisFontSize, fill: "#6b7280"
        });
        label.textContent = o.yTickFormat(value);
        grid.appendChild(label);
      }
      snapshots.forEach(function (snap, i) {
        var x = xAt(i);
        grid.appendChild(svgNode("line", {
          x1: x, x2: x, y1: o.plotBottom, y2: o.plotBottom + o.xTickSize, stroke: "#9ca3af", "stroke-width": 1
        }));
        var label = svgNode("text", {
          x: x, y: o.plotBottom + o.xLabelOffset, "text-anchor": "middle", "font-size": o.axisFontSize, fill: "#6b7280"
        });
        label.textContent = monthDay(snapshotDateText(snap, o.get));
        grid.appendChild(label);
      });
      visible.forEach(function (s, si) {
        var strong = selected !== null;
        var gradientId = gradientBase + "-area-" + si;
        var gradient = svgNode("linearGradient", { id: gradientId, x1: 0, y1: 0, x2: 0, y2: 1 });
        gradient.appendChild(svgNode("stop", { offset: "0%", "stop-color": s.color, "stop-opacity": strong ? 0.4 : 0.18 }));
        gradient.appendChild(svgNode("stop", { offset: "100%", "stop-color": s.color, "stop-opacity": 0 }));
        defs.appendChild(gradient);
        var runs = [];
        var run = [];
        s.values.forEach(function (v, i) {
          if (v === null) {
            if (run.length) runs.push(run);
            run = [];
          } else {
            run.push({ x: xAt(i), y: yAt(v), v: v, i: i });
          }
        });
        if (run.length) runs.push(run);
        var group = svgNode("g", { "class": "chart-series", "data-series": s.key });
        svg.appendChild(group);
        runs.forEach(function (points) {
          var line = points.map(function (p, k) { return (k ? "L" : "M") + p.x.toFixed(2) + " " + p.y.toFixed(2); }).join(" ");
          if (points.length >= 2) {
            var area = line + " L" + points[points.length - 1].x.toFixed(2) + " " + o.plotBottom +
              " L" + points[0].x.toFixed(2) + " " + o.plotBottom + " Z";
            group.appendChild(svgNode("path", { "class": "chart-area", d: area, fill: "url(#" + gradientId + ")", stroke: "none" }));
          }
          group.appendChild(svgNode("path", {
            "class": "chart-line", d: line, fill: "none", stroke: s.color, "stroke-width": strong ? 3 : 1.8,
            "stroke-linejoin": "round", "stroke-linecap": "round"
          }));
        });
        runs.forEach(function (points) {
          points.forEach(function (p) {
            var marker = svgNode("circle", {
              "class": "chart-point", cx: p.x, cy: p.y, r: strong ? 4 : 3, fill: "#fff", stroke: s.color,
              "stroke-width": 2, tabindex: 0
            });
            var tip = snapshotDateText(snapshots[p.i], o.get).slice(0, 16).replace("T", " ") + " · " + s.name + "：" +
              formatValue(s, p.v);
            marker.setAttribute("aria-label", tip);
            var show = function () { showTooltip(tip, p.x, p.y); };
            var hide = function () { tooltip.style.display = "none"; };
            marker.addEventListener("mouseenter", show);
            marker.addEventListener("focus", show);
            marker.addEventListener("mouseleave", hide);
            marker.addEventListener("blur", hide);
            group.appendChild(marker);
          });
        });
      });
      if (legend) drawLegend();
    }

    function drawLegend() {
      legend.textContent = "";
      series.forEach(function (s) {
        var button = document.createElement("button");
        button.type = "button";
        button.className = "chart-legend-item";
        var swatch = document.createElement("span");
        swatch.className = "chart-swatch";
        swatch.style.background = s.color;
        button.appendChild(swatch);
        button.appendChild(document.createTextNode(s.name));
        if (!s.hasValues) {
          button.disabled = true;
        } else {
          if (selected !== null && selected !== s.key) button.style.opacity = "0.45";
          button.setAttribute("aria-pressed", selected === s.key ? "true" : "false");
          button.addEventListener("click", function () {
            selected = selected === s.key ? null : s.key;
            tooltip.style.display = "none";
            draw();
          });
        }
        legend.appendChild(button);
      });
    }

    draw();
  }

  // Not globals of their own: the pages reach the shared helpers through the chart.
  renderMonitorLineChart.kit = {
    MISSING: MISSING, get: defaultGet, number: defaultNumber,
    esc: esc,
    safeURL: safeURL,
    text: text,
    shown: shown,
    usable: usable,
    fieldStatus: fieldStatus,
    normDate: normDate,
    toMinute: toMinute,
    fixed1: fixed1,
    threshold: threshold,
    pctChange: pctChange,
    arrow: arrow,
    pctText: pctText,
    changeHTML: changeHTML
  };
  window.monitorPreviousMetric = monitorPreviousMetric;
  window.renderMonitorLineChart = renderMonitorLineChart;
})();
