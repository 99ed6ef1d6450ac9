// The operations page: creates, configures, hires and fires the agent
// operations of this process through the API below the page's own prefix,
// and shows each operation's state and live health, refreshed while the
// page is open. Errors are shown as the API gives them.
(function () {
  "use strict";

  var REFRESH_MS = 2000;
  // The API lives below the page's prefix: ".../v1.1beta/webui" -> ".../v1.1beta/".
  var base = window.location.pathname.replace(/[^/]*$/, "");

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

  function $(id) { return document.getElementById(id); }

  function show(el, text) {
    el.textContent = text;
    el.hidden = !text;
  }
  function showError(text) { show($("error"), text); if (text) show($("notice"), ""); }
  function showNotice(text) { show($("notice"), text); if (text) show($("error"), ""); }

  // A request to the API. A redirect means the sign-in has lapsed: the page
  // reloads and the browser goes to the provider.
  function api(method, path, body) {
    var init = { method: method, credentials: "same-origin", redirect: "manual" };
    if (body !== undefined) {
      init.body = body;
      init.headers = { "Content-Type": "application/json" };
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
          var what = data && data.err !== undefined ? data.err + " (" + data.reason + ")" : text;
          throw new Error(res.status + ": " + what);
        }
        return { res: res, data: data, text: text };
      });
    });
  }

  // The editor.
  var editing = null;

  function renderFields(role) {
    var box = $("fields");
    box.textContent = "";
    ROLE_FIELDS[role].forEach(function (flag) {
      var f = FIELDS[flag];
      var wrap = document.createElement("div");
      wrap.className = "field";
      var label = document.createElement("label");
      label.htmlFor = "f-" + flag;
      label.textContent = f.label;
      var input = document.createElement("input");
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

  function openEditor(id, role) {
    editing = id;
    $("editor-id").textContent = id;
    $("role").value = role || "client";
    renderFields($("role").value);
    $("extra-json").value = "{}";
    show($("config-answer"), "");
    $("editor").hidden = false;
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

  function saveConfig(ev) {
    ev.preventDefault();
    var id = editing, body;
    try { body = JSON.stringify(configuration()); } catch (e) { return showError(e.message); }
    api("POST", encodeURIComponent(id) + "/config", body).then(function (r) {
      // Secrets are not kept in the page once sent.
      document.querySelectorAll("#fields input[type=password]").forEach(function (i) { i.value = ""; });
      show($("config-answer"), JSON.stringify(r.data, null, 2));
      showNotice("Operation " + id + " is configured as " + r.data.clientType + ".");
      refresh();
    }).catch(function (e) { showError(e.message); });
  }

  // The list and the health of each operation.
  var health = {};

  function act(id, what) {
    api("GET", encodeURIComponent(id) + "/" + what).then(function (r) {
      showNotice("Operation " + id + ": " + r.data.status + ".");
      if (what === "fire") delete health[id];
      // A running operation is not configured any more: its health takes the place.
      if (editing === id) closeEditor();
      refresh();
    }).catch(function (e) { showError(e.message); });
  }

  function button(text, cls, onClick) {
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.className = cls;
    b.addEventListener("click", onClick);
    return b;
  }

  function renderOps(ops) {
    var body = document.querySelector("#ops-table tbody");
    body.textContent = "";
    $("no-ops").hidden = ops.length > 0;
    ops.forEach(function (op) {
      var tr = document.createElement("tr");
      tr.dataset.id = op.id;
      tr.dataset.state = op.state;
      var idCell = document.createElement("td");
      var code = document.createElement("code");
      code.textContent = op.id;
      idCell.appendChild(code);
      var role = document.createElement("td");
      role.className = "role";
      role.textContent = op.role || "-";
      var state = document.createElement("td");
      state.className = "state state-" + op.state;
      state.textContent = op.state;
      var actions = document.createElement("td");
      actions.className = "actions";
      if (op.state !== "running") {
        actions.appendChild(button("Configure", "secondary configure", function () { openEditor(op.id, op.role); }));
      }
      if (op.state === "configured") {
        actions.appendChild(button("Hire", "hire", function () { act(op.id, "hire"); }));
      }
      if (op.state !== "new") {
        actions.appendChild(button("Fire", "danger fire", function () { act(op.id, "fire"); }));
      }
      tr.appendChild(idCell);
      tr.appendChild(role);
      tr.appendChild(state);
      tr.appendChild(actions);
      body.appendChild(tr);
    });
  }

  function count(v) {
    if (Array.isArray(v)) return v.length;
    if (v && typeof v === "object") return Object.keys(v).length;
    return 0;
  }

  function renderHealth(ops) {
    var list = $("health-list");
    list.textContent = "";
    ops.forEach(function (op) {
      var h = health[op.id];
      if (op.state !== "running" || !h) return;
      var card = document.createElement("section");
      card.className = "card health";
      card.dataset.id = op.id;
      var title = document.createElement("h2");
      title.textContent = "Health of " + op.role + " " + op.id;
      title.appendChild(Object.assign(document.createElement("a"), { className: "metrics", href: encodeURIComponent(op.id) + "/metrics", textContent: " metrics" }));
      card.appendChild(title);
      var summary = document.createElement("div");
      summary.className = "summary";
      var items = [["Usage (bytes)", h.Report ? h.Report.lastUsage : 0]];
      if ("Sessions" in h) items.push(["Sessions", count(h.Sessions)]);
      if ("SuperConns" in h) items.push(["Super connections", count(h.SuperConns)]);
      if ("SConnList" in h) items.push(["Super connections", count(h.SConnList)]);
      if ("ClientPool" in h) items.push(["Client pool", count(h.ClientPool)]);
      if ("ServerPool" in h) items.push(["Server pool", count(h.ServerPool)]);
      items.forEach(function (it) {
        var span = document.createElement("span");
        span.textContent = it[0] + ": ";
        var b = document.createElement("b");
        b.textContent = String(it[1]);
        b.className = "figure";
        b.dataset.name = it[0];
        span.appendChild(b);
        summary.appendChild(span);
      });
      card.appendChild(summary);
      var pre = document.createElement("pre");
      pre.className = "json";
      pre.textContent = JSON.stringify(h, null, 2);
      card.appendChild(pre);
      list.appendChild(card);
    });
  }

  var refreshing = false;
  function refresh() {
    if (refreshing) return;
    refreshing = true;
    api("GET", "ops").then(function (r) {
      var ops = r.data || [];
      renderOps(ops);
      var running = ops.filter(function (op) { return op.state === "running"; });
      return Promise.all(running.map(function (op) {
        return api("GET", encodeURIComponent(op.id) + "/health")
          .then(function (h) { health[op.id] = h.data; })
          .catch(function () { delete health[op.id]; });
      })).then(function () { renderHealth(ops); });
    }).catch(function (e) { showError(e.message); })
      .then(function () { refreshing = false; });
  }

  function newOperation() {
    api("GET", "initops").then(function (r) {
      var id = r.res.headers.get("X-Operation-Id");
      showNotice("Operation " + id + " is made; give it a configuration.");
      openEditor(id, "client");
      refresh();
    }).catch(function (e) { showError(e.message); });
  }

  // The provider's code has been exchanged for the cookie: keep it out of
  // the address bar and the history.
  if (window.location.search.indexOf("auth_code") >= 0) {
    window.history.replaceState(null, "", window.location.pathname);
  }
  $("new-op").addEventListener("click", newOperation);
  $("role").addEventListener("change", function () { renderFields($("role").value); });
  $("config-form").addEventListener("submit", saveConfig);
  $("close-editor").addEventListener("click", closeEditor);
  refresh();
  window.setInterval(refresh, REFRESH_MS);
})();
