// The admin page: reads the JSON listings of /admin/api/ and draws them;
// every text goes in as text, never as markup.
"use strict";

const DAYS = 14;
const COLOURS = ["#2f6fd6", "#d66a2f", "#1e7b34", "#8e44ad", "#b3261e", "#16a2a2", "#7a6a00", "#555"];
let chart = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function pill(text, cls) { const td = el("td"); td.appendChild(el("span", text, "pill " + cls)); return td; }

function shortTime(t) { return t ? t.replace("T", " ").replace("Z", " UTC") : "-"; }

function fill(id, rows, columns, empty) {
  const body = document.querySelector("#" + id + " tbody");
  body.replaceChildren();
  if (rows.length === 0) {
    const tr = el("tr");
    const td = el("td", empty, "empty");
    td.colSpan = document.querySelectorAll("#" + id + " th").length;
    tr.appendChild(td);
    body.appendChild(tr);
    return;
  }
  for (const r of rows) {
    const tr = el("tr");
    for (const c of columns) { const cell = c(r); tr.appendChild(cell instanceof Node ? cell : el("td", cell)); }
    body.appendChild(tr);
  }
}

async function get(path) {
  const r = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  if (r.status === 401) { location.reload(); throw new Error("signed out"); }
  if (!r.ok) throw new Error(path + ": " + ((await r.json().catch(() => ({}))).error || r.status));
  return r.json();
}

function revokeButton(token) {
  const b = el("button", "Revoke", "danger");
  b.type = "button";
  b.dataset.token = token.id;
  b.addEventListener("click", async () => {
    // The first click arms the button; the second revokes.
    if (!b.classList.contains("armed")) { b.classList.add("armed"); b.textContent = "Confirm revoke"; return; }
    b.disabled = true;
    const r = await fetch("/admin/api/tokens/revoke", {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ id: token.id }),
    });
    if (!r.ok) showError("revoking " + token.id + ": " + ((await r.json().catch(() => ({}))).error || r.status));
    refresh();
  });
  return b;
}

function tokenState(t) {
  const td = el("td");
  if (t.revoked) td.appendChild(el("span", "revoked " + shortTime(t.revoked), "pill revoked"));
  else if (t.expires && Date.parse(t.expires) <= Date.now()) td.appendChild(el("span", "expired", "pill expired"));
  else { td.appendChild(el("span", "active", "pill active")); td.append(" "); td.appendChild(revokeButton(t)); }
  return td;
}

function showError(text) {
  const e = document.getElementById("error");
  e.textContent = text;
  e.hidden = !text;
}

// One series per gateway over the last DAYS UTC days; a day without a
// report counts 0 bytes.
function drawUsage(rows) {
  const today = Math.floor(Date.now() / 86400000) * 86400;
  const days = [];
  for (let i = DAYS - 1; i >= 0; i--) days.push(today - i * 86400);
  const gateways = [...new Set(rows.map(r => r.gateway))].sort();
  const data = [days, ...gateways.map(g => days.map(d => {
    const row = rows.find(r => r.gateway === g && Date.parse(r.day + "T00:00:00Z") / 1000 === d);
    return row ? row.bytes : 0;
  }))];
  document.getElementById("chart-empty").hidden = gateways.length > 0;
  const box = document.getElementById("chart");
  if (chart) { chart.destroy(); chart = null; }
  if (gateways.length === 0) { box.hidden = true; return; }
  box.hidden = false;
  const bytes = v => v >= 1e9 ? (v / 1e9).toFixed(1) + " GB" : v >= 1e6 ? (v / 1e6).toFixed(1) + " MB"
    : v >= 1e3 ? (v / 1e3).toFixed(1) + " kB" : v + " B";
  chart = new uPlot({
    width: Math.max(300, box.clientWidth), height: 280, tzDate: ts => uPlot.tzDate(new Date(ts * 1000), "Etc/UTC"),
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(max * 1.1, 1)] } },
    axes: [{}, { values: (u, vals) => vals.map(bytes), size: 70 }],
    series: [{ label: "Day", value: (u, v) => v == null ? "-" : new Date(v * 1000).toISOString().slice(0, 10) },
      ...gateways.map((g, i) => ({ label: g, stroke: COLOURS[i % COLOURS.length], width: 2,
        fill: COLOURS[i % COLOURS.length] + "22", points: { show: true }, value: (u, v) => v == null ? "-" : bytes(v) }))],
  }, data, box);
}

async function refresh() {
  try {
    const since = new Date((Math.floor(Date.now() / 86400000) - DAYS + 1) * 86400000).toISOString().slice(0, 19) + "Z";
    const [agents, tokens, clients, gateways, usage] = await Promise.all([
      get("/admin/api/agents"), get("/admin/api/tokens"), get("/admin/api/clients"), get("/admin/api/gateways"),
      get("/admin/api/usage?by=day&since=" + encodeURIComponent(since))]);
    fill("agents", agents, [a => el("td", a.id), a => a.groups.join(", ") || "-", a => shortTime(a.created)], "No agents.");
    fill("clients", clients, [c => el("td", c.id), c => c.agents.join(", ") || "any", c => shortTime(c.created)], "No clients.");
    fill("gateways", gateways, [g => el("td", g.key), g => g.zone, g => g.address || "-", g => shortTime(g.first_report),
      g => shortTime(g.last_report), g => g.live ? pill("live", "live") : pill("silent", "down")], "No gateway has reported yet.");
    fill("tokens", tokens, [t => { const td = el("td"); td.appendChild(el("code", t.id)); return td; },
      t => t.agents.join(", ") || "any (unbound)", t => t.origin, t => shortTime(t.created), t => shortTime(t.expires),
      t => shortTime(t.last_used), tokenState], "No tokens.");
    drawUsage(usage);
    document.getElementById("updated").textContent = "updated " + new Date().toISOString().slice(11, 19) + " UTC";
    document.body.dataset.loaded = "yes";
    showError("");
  } catch (e) {
    if (e.message !== "signed out") showError(e.message);
  }
}

document.getElementById("refresh").addEventListener("click", refresh);
refresh();
setInterval(refresh, 30000);
