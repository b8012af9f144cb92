// The line dashboard. Every text from the store goes into the page through
// textContent or an attribute: none of it is ever parsed as markup.
"use strict";

(function () {
  const params = new URLSearchParams(window.location.search);
  const tv = params.get("tv") === "1";
  const SVG = "http://www.w3.org/2000/svg";
  const HOURS = 8;
  const FAILURES = tv ? 10 : 50;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function percent(ratio) {
    return ratio === null || ratio === undefined ? "–" : (Number(ratio) * 100).toFixed(1) + " %";
  }

  function clockTime(iso) {
    const date = new Date(iso);
    return isNaN(date) ? "" : date.toLocaleTimeString([], { hour12: false });
  }

  function dateTime(iso) {
    const date = new Date(iso);
    if (isNaN(date)) return "";
    const today = new Date();
    return date.toDateString() === today.toDateString()
      ? clockTime(iso)
      : date.toLocaleDateString() + " " + clockTime(iso);
  }

  async function getJson(path) {
    const response = await fetch(path, { cache: "no-store" });
    if (!response.ok) throw new Error(path + ": " + response.status);
    return response.json();
  }

  // The words and colours of the station window's tiles.
  function tileView(port) {
    if (port.phase === "programming") {
      const view = { kind: "programming", result: "programming", stage: port.stage };
      if (port.pages_total > 0) view.progress = Math.min(1, port.pages_done / port.pages_total);
      return view;
    }
    if (port.last) {
      if (port.last.result === "pass") return { kind: "pass", result: "PASS", stage: port.stage };
      return { kind: "fail", result: "FAIL", reason: port.last.reason, stage: port.stage };
    }
    if (port.phase === "waiting") return { kind: "waiting", result: "waiting", stage: port.stage };
    return { kind: "absent", result: "no device", stage: port.stage };
  }

  function renderTile(station, port) {
    const view = tileView(port);
    const tile = el("div", "tile " + view.kind);
    tile.dataset.station = station.name;
    tile.dataset.port = port.name;
    tile.appendChild(el("span", "port", port.name));
    const result = el("span", "result", view.result);
    if (view.reason) result.textContent = view.result + "  " + view.reason;
    tile.appendChild(result);
    if (view.stage) tile.appendChild(el("span", "stage", view.stage));
    if (view.progress !== undefined) {
      const bar = el("div", "progress");
      const fill = el("span");
      fill.style.width = (view.progress * 100).toFixed(1) + "%";
      bar.appendChild(fill);
      tile.appendChild(bar);
    }
    const identity = port.identity || (port.last && port.last.identity) || "";
    if (identity) tile.appendChild(el("span", "identity", identity));
    const serial = port.last && port.last.serial;
    if (serial) tile.appendChild(el("span", "serial", "serial " + serial));
    if (port.last && port.last.time && view.kind !== "programming")
      tile.title = "last unit " + dateTime(port.last.time);
    return tile;
  }

  function renderStation(station) {
    const card = el("article", "card" + (station.online ? "" : " offline"));
    card.dataset.station = station.name;
    const head = el("div", "card-head");
    head.appendChild(el("h3", null, station.name));
    head.appendChild(el("span", "state",
      station.online ? "online" : "offline, last seen " + dateTime(station.updated_at)));
    card.appendChild(head);
    const counters = station.counters || {};
    const facts = [];
    if (station.host && station.host !== station.name) facts.push(station.host);
    if (station.version) facts.push("loader " + station.version);
    if (station.job) facts.push("job " + station.job);
    if (station.lot) facts.push("lot " + station.lot);
    facts.push((counters.passed || 0) + " passed, " + (counters.failed || 0) + " failed");
    if (station.waiting > 0) facts.push(station.waiting + " records waiting");
    card.appendChild(el("div", "facts", facts.join(" · ")));
    const tiles = el("div", "tiles");
    for (const port of station.ports || []) tiles.appendChild(renderTile(station, port));
    card.appendChild(tiles);
    return card;
  }

  function renderLine(line) {
    const box = document.getElementById("stations");
    clear(box);
    for (const station of line.stations) box.appendChild(renderStation(station));
    document.getElementById("no-stations").hidden = line.stations.length > 0;
  }

  function renderToday(yieldToday) {
    const total = yieldToday.total;
    document.getElementById("today-units").textContent = String(total.units);
    document.getElementById("today-pass").textContent = percent(total.pass_rate);
    document.getElementById("today-fpy").textContent = percent(total.first_pass_yield);
  }

  function renderChart(byHour) {
    const chart = document.getElementById("chart");
    clear(chart);
    const counts = new Map(byHour.groups.map((group) => [new Date(group.key).getTime(), group]));
    const now = new Date();
    now.setMinutes(0, 0, 0);
    const hours = [];
    for (let i = HOURS - 1; i >= 0; i--) hours.push(now.getTime() - i * 3600 * 1000);
    const width = 640, height = 180, bottom = 20, top = 14;
    const most = Math.max(1, ...hours.map((hour) => (counts.get(hour) || { units: 0 }).units));
    const slot = width / HOURS;
    const scale = (height - bottom - top) / most;
    let units = 0;
    hours.forEach((hour, i) => {
      const group = counts.get(hour) || { units: 0, passed: 0, failed: 0 };
      units += group.units;
      const x = i * slot + slot * 0.15;
      const w = slot * 0.7;
      const passH = group.passed * scale;
      const failH = (group.units - group.passed) * scale;
      const base = height - bottom;
      const pass = svg("rect", { x, y: base - passH, width: w, height: passH, class: "bar-pass" });
      const fail = svg("rect", { x, y: base - passH - failH, width: w, height: failH, class: "bar-fail" });
      chart.appendChild(pass);
      chart.appendChild(fail);
      const label = svg("text", { x: x + w / 2, y: height - 5, "text-anchor": "middle" });
      label.textContent = new Date(hour).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hour12: false });
      chart.appendChild(label);
      if (group.units > 0) {
        const count = svg("text", { x: x + w / 2, y: base - passH - failH - 3, "text-anchor": "middle" });
        count.textContent = String(group.units);
        chart.appendChild(count);
      }
    });
    document.getElementById("rate").textContent = (units / HOURS).toFixed(1);
  }

  function renderLots(lots) {
    const box = document.getElementById("lot-rows");
    clear(box);
    document.getElementById("no-lots").hidden = lots.length > 0;
    for (const lot of lots) {
      const row = el("div", "lot");
      row.dataset.lot = lot.lot;
      const quota = lot.quota === null || lot.quota === undefined ? null : Number(lot.quota);
      const text = "lot " + lot.lot + (lot.job ? " (" + lot.job + ")" : "") + ": " + lot.passed +
        (quota ? " of " + quota + " passed" : " passed");
      row.appendChild(el("div", null, text));
      if (quota) {
        const bar = el("div", "progress");
        const fill = el("span");
        fill.style.width = Math.min(100, (lot.passed / quota) * 100).toFixed(1) + "%";
        bar.appendChild(fill);
        row.appendChild(bar);
      }
      box.appendChild(row);
    }
  }

  function cell(row, text, className) {
    row.appendChild(el("td", className, text));
  }

  // A unit's row, opening with when, where and which unit.
  function unitRow(unit) {
    const row = el("tr");
    row.dataset.unit = unit.unit_id;
    cell(row, dateTime(unit.time));
    cell(row, unit.station);
    cell(row, unit.port);
    cell(row, unit.serial || "");
    return row;
  }

  function renderFailures(units) {
    const body = document.getElementById("failure-rows");
    clear(body);
    document.getElementById("no-failures").hidden = units.length > 0;
    for (const unit of units) {
      const row = unitRow(unit);
      cell(row, unit.reason || "", "fail");
      body.appendChild(row);
    }
  }

  async function showHistory(key) {
    const section = document.getElementById("history");
    section.hidden = false;
    const title = document.getElementById("history-title");
    title.textContent = "History of " + key;
    const body = document.getElementById("history-rows");
    clear(body);
    let answer;
    try {
      answer = await getJson("/api/unit/" + encodeURIComponent(key));
    } catch (error) {
      title.textContent = "History of " + key + ": " + error.message;
      return;
    }
    document.getElementById("history-empty").hidden = answer.units.length > 0;
    for (const unit of answer.units) {
      const row = unitRow(unit);
      cell(row, unit.identity || "");
      cell(row, unit.result === "pass" ? "PASS" : "FAIL", unit.result === "pass" ? "pass" : "fail");
      cell(row, unit.reason || "");
      cell(row, unit.bundle_release || unit.firmware || "");
      body.appendChild(row);
    }
  }

  function setLive(up, text) {
    const live = document.getElementById("live");
    live.className = "live " + (up ? "up" : "down");
    live.textContent = text;
  }

  function midnight() {
    const date = new Date();
    date.setHours(0, 0, 0, 0);
    return date.toISOString();
  }

  async function refreshLine() {
    try {
      renderLine(await getJson("/api/line"));
    } catch (error) {
      setLive(false, "store unreachable");
    }
  }

  async function refreshUnits() {
    const since = new Date(Date.now() - (HOURS - 1) * 3600 * 1000);
    since.setMinutes(0, 0, 0);
    try {
      const [today, byHour, lots, failures] = await Promise.all([
        getJson("/api/yield?by=station&since=" + encodeURIComponent(midnight())),
        getJson("/api/yield?by=hour&since=" + encodeURIComponent(since.toISOString())),
        getJson("/api/lots"),
        getJson("/api/units?result=fail&limit=" + FAILURES),
      ]);
      renderToday(today);
      renderChart(byHour);
      renderLots(lots);
      renderFailures(failures);
    } catch (error) {
      setLive(false, "store unreachable");
    }
  }

  // Changes that come in a burst are read once.
  let lineDue = null, unitsDue = null;
  function soon(what) {
    if (what === "line" && !lineDue) lineDue = setTimeout(() => { lineDue = null; refreshLine(); }, 50);
    if (what === "units" && !unitsDue) unitsDue = setTimeout(() => { unitsDue = null; refreshUnits(); }, 50);
  }

  function listen() {
    const events = new EventSource("/api/events");
    events.addEventListener("open", () => setLive(true, "live"));
    events.addEventListener("error", () => setLive(false, "reconnecting"));
    events.addEventListener("store", () => setLive(false, "store unreachable"));
    events.addEventListener("change", (message) => {
      setLive(true, "live");
      let changes = [];
      try { changes = JSON.parse(message.data); } catch (error) { changes = [{ kind: "all" }]; }
      for (const change of changes) {
        if (change.kind === "station" || change.kind === "all") soon("line");
        if (change.kind === "unit" || change.kind === "all") { soon("units"); soon("line"); }
      }
    });
  }

  function tick() {
    document.getElementById("clock").textContent = new Date().toLocaleTimeString([], { hour12: false });
  }

  function start() {
    if (tv) document.body.classList.add("tv");
    document.getElementById("search-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const key = document.getElementById("search-input").value.trim();
      if (key) showHistory(key);
    });
    tick();
    setInterval(tick, 1000);
    refreshLine();
    refreshUnits();
    listen();
    // A station that stops says nothing: its age shows it offline.
    setInterval(refreshLine, 2000);
    setInterval(refreshUnits, 60000);
  }

  start();
})();
