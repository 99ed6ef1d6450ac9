// A small throughput chart on a canvas: one line per relay direction over
// the last minutes, drawn from successive readings of the operation's byte
// counters. No library: the page runs only its own scripts.
(function () {
  "use strict";

  var WINDOW_MS = 5 * 60 * 1000;
  var COLOURS = ["#2457c5", "#d9822b", "#2e8b57", "#8e44ad"];
  var UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

  function human(n) {
    var i = 0;
    while (n >= 1024 && i < UNITS.length - 1) { n /= 1024; i++; }
    return (i === 0 || n >= 100 ? Math.round(n) : n.toFixed(1)) + " " + UNITS[i];
  }

  // "local_to_tunnel" -> "local → tunnel".
  function directionLabel(d) { return d.replace(/_to_/, " → ").replace(/_/g, " "); }

  function Throughput(canvas) {
    this.canvas = canvas;
    this.readings = [];  // {t, bytes: {direction: total}}
  }

  // Adds a reading of the byte counters; keeps the last WINDOW_MS.
  Throughput.prototype.add = function (t, bytes) {
    this.readings.push({ t: t, bytes: bytes || {} });
    while (this.readings.length > 2 && t - this.readings[0].t > WINDOW_MS) this.readings.shift();
  };

  // Bytes per second of each direction between successive readings.
  Throughput.prototype.rates = function () {
    var out = {};
    for (var i = 1; i < this.readings.length; i++) {
      var a = this.readings[i - 1], b = this.readings[i];
      var dt = (b.t - a.t) / 1000;
      if (dt <= 0) continue;
      Object.keys(b.bytes).forEach(function (d) {
        var rate = Math.max(0, (b.bytes[d] - (a.bytes[d] || 0)) / dt);
        (out[d] = out[d] || []).push({ t: b.t, v: rate });
      });
    }
    return out;
  };

  Throughput.prototype.latest = function () {
    var rates = this.rates(), out = {};
    Object.keys(rates).forEach(function (d) { out[d] = rates[d][rates[d].length - 1].v; });
    return out;
  };

  Throughput.prototype.draw = function () {
    var c = this.canvas, ratio = window.devicePixelRatio || 1;
    var w = c.clientWidth, h = c.clientHeight;
    if (!w || !h) return;
    if (c.width !== Math.round(w * ratio)) { c.width = Math.round(w * ratio); c.height = Math.round(h * ratio); }
    var g = c.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    var rates = this.rates(), dirs = Object.keys(rates).sort();
    var peak = 0;
    dirs.forEach(function (d) { rates[d].forEach(function (p) { if (p.v > peak) peak = p.v; }); });
    var max = Math.max(peak, 1);
    var left = 4, top = 16, bottom = h - 4, right = w - 4;
    var first = this.readings.length ? this.readings[0].t : 0;
    var now = this.readings.length ? this.readings[this.readings.length - 1].t : 0;
    // The window grows with the readings, from one minute up to WINDOW_MS.
    var span = Math.min(WINDOW_MS, Math.max(60 * 1000, now - first)), from = now - span;
    // Grid: the top line is the peak of the window.
    g.strokeStyle = "#e3e7ee";
    g.lineWidth = 1;
    [top, (top + bottom) / 2, bottom].forEach(function (y) {
      g.beginPath(); g.moveTo(left, Math.round(y) + 0.5); g.lineTo(right, Math.round(y) + 0.5); g.stroke();
    });
    g.fillStyle = "#5b6575";
    g.font = "11px system-ui, sans-serif";
    g.textBaseline = "top";
    g.fillText("peak " + human(peak) + "/s · last " + Math.round(span / 60000) + " min", left, 1);
    dirs.forEach(function (d, i) {
      g.strokeStyle = COLOURS[i % COLOURS.length];
      // Later lines thinner, so equal rates (an echo) still show both.
      g.lineWidth = Math.max(1.2, 3 - 1.2 * i);
      g.beginPath();
      rates[d].forEach(function (p, k) {
        var x = left + (right - left) * Math.max(0, (p.t - from)) / span;
        var y = bottom - (bottom - top) * p.v / max;
        if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      g.stroke();
    });
    return dirs;
  };

  window.TQChart = { Throughput: Throughput, human: human, directionLabel: directionLabel, COLOURS: COLOURS };
})();
