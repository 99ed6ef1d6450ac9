// The operations page: creates, names, configures, hires, fires and deletes
// the agent operations of this process through the API below the page's
// own prefix, and shows each one's condition, sessions, bytes and
// throughput. One request per refresh (the operations list carries every
// figure), rows updated in place, no polling while the page is hidden.
// Every change is a POST from this page.
(function () {
  "use strict";

  var REFRESH_MS = 2000;
  // The API lives below the page's prefix: ".../v1.1beta/webui" -> ".../v1.1beta/".
  var base = window.location.pathname.replace(/[^/]*$/, "");
  var Chart = window.TQChart;

  // Settings offered as fields per role; the JSON editor takes the rest.
  var FIELDS = {
    hst: { label: "Gateway address (-hst)", placeholder: "ws://127.0.0.1:8989/agent" },
    grp: { label: "Group id (-grp)" },
    aid: { label: "Agent id (-aid)" },
    tid: { label: "Target server id (-tid)" },
    lpt: { label: "Local port (-lpt)" },
    gpt: { label: "Gateway port (-gpt)" },
    zon: { label: "Zone id (-zon)" },
    sst: { label: "Service address (-sst)", placeholder: "http://127.0.0.1:8443" },
    rht: { label: "Resource host (-rht)" },
    rpt: { label: "Resource port (-rpt)" },
    hca: { label: "Health port (-hca)" },
    tkn: { label: "Token (-tkn)", secret: true }
  };
  var ROLE_FIELDS = {
    "client": ["hst", "grp", "aid", "tid", "lpt", "hca", "tkn"],
    "server": ["hst", "grp", "aid", "zon", "rht", "rpt", "sst", "hca", "tkn"],
    "gateway": ["zon", "sst", "hst", "lpt", "gpt", "tkn"],
    "gw:client": ["zon", "sst", "hst", "grp", "aid", "tid", "lpt", "gpt", "tkn"],
    "gw:server": ["zon", "sst", "hst", "grp", "aid", "gpt", "rht", "rpt", "tkn"]
  };
  var STATE_TEXT = { "new": "new", configured: "configured", starting: "starting", running: "running", failed: "failed",
    degraded: "degraded" };

  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function show(e, text) {
    e.textContent = text;
    e.hidden = !text;
  }
  function showError(text) { show($("error"), text); if (text) show($("notice"), ""); }
  function showNotice(text) { show($("notice"), text); if (text) show($("error"), ""); }

  // A request to the API. A redirect means the sign-in has lapsed: the page
  // reloads and the browser goes to the provider.
  function api(method, path, body, type) {
    var init = { method: method, credentials: "same-origin", redirect: "manual" };
    if (body !== undefined) {
      init.body = body;
      init.headers = { "Content-Type": type || "application/json" };
    }
    return fetch(base + path, init).then(function (res) {
      if (res.type === "opaqueredirect" || (res.status >= 300 && res.status < 400)) {
        window.location.reload();
        throw new Error("signing in again");
      }
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!res.ok) {
          var what = text;
          if (data && data.err !== undefined) {
            what = data.reason && data.reason !== data.err ? data.err + " (" + data.reason + ")" : data.err;
          }
          throw new Error(what);
        }
        return { res: res, data: data, text: text };
      });
    });
  }
  function post(path, body, type) { return api("POST", path, body, type); }
  function opPath(id, what) { return encodeURIComponent(id) + "/" + what; }

  // The list as last read, by id.
  var known = {};
  function title(op) { return op.name || "Operation " + op.id.slice(0, 8); }

  // The editor.
  var editing = null;

  function renderFields(role) {
    var box = $("fields");
    box.textContent = "";
    ROLE_FIELDS[role].forEach(function (flag) {
      var f = FIELDS[flag];
      var wrap = el("div", "field");
      var label = el("label", "", f.label);
      label.htmlFor = "f-" + flag;
      var input = el("input");
      input.id = "f-" + flag;
      input.name = flag;
      input.type = f.secret ? "password" : "text";
      input.autocomplete = f.secret ? "new-password" : "off";
      input.spellcheck = false;
      if (f.placeholder) input.placeholder = f.placeholder;
      wrap.appendChild(label);
      wrap.appendChild(input);
      box.appendChild(wrap);
    });
  }

  function openEditor(id) {
    var op = known[id] || { id: id, name: "", role: "" };
    editing = id;
    $("editor-id").textContent = id;
    $("editor-title").textContent = title(op);
    $("op-name").value = op.name || "";
    $("role").value = op.role || "client";
    renderFields($("role").value);
    $("extra-json").value = "{}";
    $("config-details").hidden = true;
    $("config-details").open = false;
    $("editor").hidden = false;
    $("op-name").focus();
  }

  function closeEditor() {
    editing = null;
    $("editor").hidden = true;
  }

  function configuration() {
    var extra;
    try { extra = JSON.parse($("extra-json").value || "{}"); } catch (e) {
      throw new Error("The JSON settings do not parse: " + e.message);
    }
    if (extra === null || typeof extra !== "object" || Array.isArray(extra)) {
      throw new Error("The JSON settings must be one object of flag names and values.");
    }
    var config = {};
    Object.keys(extra).forEach(function (k) { config[k] = extra[k]; });
    config.mod = $("role").value;
    ROLE_FIELDS[config.mod].forEach(function (flag) {
      var v = $("f-" + flag).value.trim();
      if (v !== "") config[flag] = v;
    });
    return config;
  }

  function saveName(id) {
    var name = $("op-name").value.trim();
    if (known[id] && (known[id].name || "") === name) return Promise.resolve();
    return post(opPath(id, "name"), "name=" + encodeURIComponent(name), "application/x-www-form-urlencoded")
      .then(function () { if (known[id]) known[id].name = name; });
  }

  function saveConfig(ev) {
    ev.preventDefault();
    var id = editing, body;
    try { body = JSON.stringify(configuration()); } catch (e) { return showError(e.message); }
    saveName(id).then(function () {
      return post(opPath(id, "config"), body);
    }).then(function (r) {
      // Secrets are not kept in the page once sent.
      document.querySelectorAll("#fields input[type=password]").forEach(function (i) { i.value = ""; });
      var named = { id: id, name: $("op-name").value.trim() };
      $("config-answer").textContent = JSON.stringify(r.data, null, 2);
      $("editor-title").textContent = title(named);
      $("config-details").hidden = false;
      showNotice(title(named) + " is configured as " + r.data.clientType + ".");
      refresh();
    }).catch(function (e) { showError(e.message); refresh(); });
  }

  // The actions of one operation.
  function act(id, what) {
    var op = known[id] || { id: id };
    if (what === "fire" && !window.confirm("Fire " + title(op) + "? Its role stops and the operation is removed.")) return;
    if (what === "delete" && !window.confirm("Delete " + title(op) + "?")) return;
    post(opPath(id, what)).then(function (r) {
      showNotice(title(op) + ": " + r.data.status + ".");
      if (editing === id) closeEditor();
      refresh();
    }).catch(function (e) { showError(e.message); });
  }

  function button(text, cls, onClick) {
    var b = el("button", cls, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  // One card per operation, made once and updated in place.
  var cards = {};

  function makeCard(id) {
    var c = { root: el("article", "op") };
    c.root.dataset.id = id;
    var head = el("div", "op-head");
    c.title = el("h3", "op-title");
    c.id = el("code", "op-id", id);
    c.role = el("span", "badge role");
    c.state = el("span", "pill state");
    var names = el("div", "op-names");
    names.appendChild(c.title);
    names.appendChild(c.id);
    head.appendChild(names);
    head.appendChild(c.role);
    head.appendChild(c.state);
    c.root.appendChild(head);

    c.reason = el("p", "reason");
    c.reason.hidden = true;
    c.root.appendChild(c.reason);

    c.body = el("div", "op-body");
    c.figures = el("dl", "figures");
    c.chartBox = el("div", "chart");
    c.canvas = el("canvas");
    c.legend = el("div", "legend");
    c.chartBox.appendChild(c.canvas);
    c.chartBox.appendChild(c.legend);
    c.body.appendChild(c.figures);
    c.body.appendChild(c.chartBox);
    c.root.appendChild(c.body);
    c.chart = new Chart.Throughput(c.canvas);

    c.rawToggle = el("details", "raw");
    c.rawToggle.appendChild(el("summary", "", "Health as the role answers it"));
    c.raw = el("pre", "json", "…");
    c.rawToggle.appendChild(c.raw);
    c.rawToggle.addEventListener("toggle", function () { if (c.rawToggle.open) loadHealth(id, c); });
    c.metrics = el("a", "metrics", "metrics");
    c.metrics.href = opPath(id, "metrics");
    c.metrics.target = "_blank";
    c.root.appendChild(c.rawToggle);

    c.actions = el("div", "actions");
    c.buttons = {
      configure: button("Configure", "secondary configure", function () { openEditor(id); }),
      hire: button("Hire", "hire", function () { act(id, "hire"); }),
      fire: button("Fire", "danger fire", function () { act(id, "fire"); }),
      "delete": button("Delete", "danger delete", function () { act(id, "delete"); })
    };
    Object.keys(c.buttons).forEach(function (k) { c.actions.appendChild(c.buttons[k]); });
    c.actions.appendChild(c.metrics);
    c.root.appendChild(c.actions);
    return c;
  }

  // Read when the toggle opens (the refresh stays one request).
  function loadHealth(id, c) {
    api("GET", opPath(id, "health")).then(function (r) {
      c.raw.textContent = "As of " + new Date().toLocaleTimeString() + ":\n" + JSON.stringify(r.data, null, 2);
    }).catch(function (e) { c.raw.textContent = e.message; });
  }

  function figure(list, name, value) {
    var dt = el("dt", "", name), dd = el("dd", "figure", value);
    dd.dataset.name = name;
    list.appendChild(dt);
    list.appendChild(dd);
  }

  // A running role whose dials fail, or a configured one whose start failed.
  function shownState(op) {
    if (op.condition === "failed" || op.condition === "degraded") return op.condition;
    return op.state;
  }

  function updateCard(c, op, now) {
    var state = shownState(op);
    c.root.dataset.state = state;
    c.title.textContent = title(op);
    c.role.textContent = op.role || "no role yet";
    c.role.classList.toggle("empty", !op.role);
    c.state.textContent = STATE_TEXT[state] || state;
    c.state.className = "pill state state-" + state;
    var running = op.state === "running";
    var troubled = state === "failed" || state === "degraded";
    c.reason.hidden = !troubled;
    c.reason.className = "reason reason-" + state;
    var lead = op.state !== "running" ? "Did not start: " : state === "failed" ? "Not working: " : "Trouble: ";
    c.reason.textContent = troubled ? lead + (op.reason || "") : "";

    c.body.hidden = !running;
    c.rawToggle.hidden = !running;
    c.metrics.hidden = !running;
    if (running) {
      c.chart.add(now, op.bytes);
      var rates = c.chart.latest();
      c.figures.textContent = "";
      figure(c.figures, "Sessions", String(op.sessions));
      Object.keys(op.bytes || {}).sort().forEach(function (d) {
        var rate = rates[d] !== undefined ? " · " + Chart.human(rates[d]) + "/s" : "";
        figure(c.figures, Chart.directionLabel(d), Chart.human(op.bytes[d]) + rate);
      });
      if (op.refused) figure(c.figures, "Refused connections", String(op.refused));
      // A failed or degraded card shows the reason above already.
      if (!troubled) figure(c.figures, "Last error", op.reason || "none");
      var dirs = c.chart.draw() || [];
      c.legend.textContent = "";
      dirs.forEach(function (d, i) {
        var item = el("span", "", Chart.directionLabel(d));
        item.style.setProperty("--swatch", Chart.COLOURS[i % Chart.COLOURS.length]);
        c.legend.appendChild(item);
      });
      if (!dirs.length) c.legend.appendChild(el("span", "quiet", "no bytes relayed yet"));
    }
    c.buttons.configure.hidden = running || op.state === "starting";
    c.buttons.hire.hidden = op.state !== "configured";
    c.buttons.fire.hidden = op.state === "new";
    c.buttons["delete"].hidden = op.state !== "new";
  }

  function renderOps(ops) {
    var list = $("ops-list"), now = Date.now(), seen = {};
    $("no-ops").hidden = ops.length > 0;
    known = {};
    ops.forEach(function (op, i) {
      known[op.id] = op;
      seen[op.id] = true;
      var c = cards[op.id] || (cards[op.id] = makeCard(op.id));
      // Only a card out of place moves: the others keep their state (an open toggle).
      if (list.children[i] !== c.root) list.insertBefore(c.root, list.children[i] || null);
      updateCard(c, op, now);
    });
    Object.keys(cards).forEach(function (id) {
      if (seen[id]) return;
      cards[id].root.remove();
      delete cards[id];
    });
    if (editing && !known[editing]) closeEditor();
  }

  var refreshing = false;
  function refresh() {
    if (refreshing) return;
    refreshing = true;
    api("GET", "ops").then(function (r) { renderOps(r.data || []); })
      .catch(function (e) { showError(e.message); })
      .then(function () { refreshing = false; });
  }

  function newOperation() {
    post("initops").then(function (r) {
      var id = r.res.headers.get("X-Operation-Id");
      known[id] = { id: id, name: "", state: "new", role: "" };
      showNotice("A new operation is made; give it a name and a configuration.");
      openEditor(id);
      refresh();
    }).catch(function (e) { showError(e.message); });
  }

  function signOut() {
    post("signout").then(function () { window.location.replace(window.location.pathname); })
      .catch(function (e) { showError(e.message); });
  }

  // The provider's code has been exchanged for the cookie: keep it out of
  // the address bar and the history.
  if (window.location.search.indexOf("auth_code") >= 0) {
    window.history.replaceState(null, "", window.location.pathname);
  }
  $("new-op").addEventListener("click", newOperation);
  $("sign-out").addEventListener("click", signOut);
  $("role").addEventListener("change", function () { renderFields($("role").value); });
  $("config-form").addEventListener("submit", saveConfig);
  $("close-editor").addEventListener("click", closeEditor);
  document.addEventListener("visibilitychange", function () { if (!document.hidden) refresh(); });
  refresh();
  window.setInterval(function () { if (!document.hidden) refresh(); }, REFRESH_MS);
})();
