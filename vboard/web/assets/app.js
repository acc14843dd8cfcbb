// The live view of the virtual board: one WebSocket to the board, a scope
// drawn on a canvas, the watch window, the bench's knobs and the console.
"use strict";

const $ = (sel) => document.querySelector(sel);
const CHANNELS = [
  { key: "vout", label: "vout", unit: "V", color: "#38bdf8", pane: 0, on: true },
  { key: "vin", label: "vin", unit: "V", color: "#a78bfa", pane: 0, on: true },
  { key: "iin", label: "iin", unit: "A", color: "#f59e0b", pane: 1, on: true },
  { key: "duty", label: "duty", unit: "%", color: "#34d399", pane: 1, on: true, scale: 100 },
];
const MAX_POINTS = 400000;
const DIVS = 10;
const SERIES = ["t", "vin", "iin", "vout", "duty", "state", "fault"];

// The scope's memory: a fixed ring per series, the oldest point overwritten
// once full (no array is shifted or spliced as the run goes on).
class Ring {
  constructor(capacity, keys) {
    this.capacity = capacity;
    this.cols = {};
    for (const k of keys) this.cols[k] = new Float64Array(capacity);
    this.clear();
  }
  clear() { this.start = 0; this.length = 0; }
  push(row) {
    let at;
    if (this.length < this.capacity) at = (this.start + this.length++) % this.capacity;
    else { at = this.start; this.start = (this.start + 1) % this.capacity; }
    for (const k in this.cols) this.cols[k][at] = row[k];
  }
  get(k, i) { return this.cols[k][(this.start + i) % this.capacity]; }
  last(k) { return this.get(k, this.length - 1); }
  // A plain copy of one series, oldest first (tests, export).
  array(k, from = 0, to = this.length) {
    const out = [];
    for (let i = from; i < to; i++) out.push(this.get(k, i));
    return out;
  }
}

const view = {
  hello: null,
  status: null,
  data: new Ring(MAX_POINTS, SERIES),
  events: [],          // {t, text, bad} state and fault changes
  consoleLines: [""],  // as a terminal shows them
  consoleRaw: "",      // every byte since the last reset, for tests
  log: [],
  watch: {},
  held: null,          // {end} when the display is held
  trigger: null,       // time of the trigger shown
};
window.liveView = view;  // for tests and the curious

// ---------------------------------------------------------------- socket
let socket = null;
let nextId = 1;
const pending = new Map();

function connect() {
  const url = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws${location.search}`;
  socket = new WebSocket(url);
  socket.onopen = () => setLink(true);
  socket.onclose = () => {
    setLink(false);
    for (const [, p] of pending) p.reject(new Error("connection lost"));
    pending.clear();
    setTimeout(connect, 1000);
  };
  socket.onmessage = (ev) => {
    let msg;
    try { msg = JSON.parse(ev.data); } catch { return; }
    if (msg.type === "hello") onHello(msg);
    else if (msg.type === "update") onUpdate(msg);
    else if (msg.type === "ack" || msg.type === "error") {
      const p = pending.get(msg.id);
      if (p) {
        pending.delete(msg.id);
        if (msg.type === "ack") p.resolve(msg); else p.reject(new Error(msg.message));
      } else if (msg.type === "error") toast(msg.message);
    }
  };
}

function send(command) {
  return new Promise((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) { reject(new Error("not connected")); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, ...command }));
  });
}

// A command whose failure is shown, never thrown: resolves to the reply, or
// to null when the board refused it (the toast says why).
function act(command) {
  return send(command).catch((e) => { toast(e.message); return null; });
}

function setLink(up) {
  const el = $("#link");
  el.textContent = up ? "connected" : "reconnecting…";
  el.className = "link " + (up ? "up" : "down");
}

let toastTimer = 0;
function toast(text, info) {
  const el = $("#toast");
  el.textContent = text;
  el.className = "toast show" + (info ? " info" : "");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.className = "toast"; }, 4000);
}

// ---------------------------------------------------------------- hello
function onHello(msg) {
  view.hello = msg;
  const stage = $("#stage");
  stage.innerHTML = "";
  for (const s of msg.stages) stage.add(new Option(s, s));
  const faults = $("#fault-name");
  faults.innerHTML = "";
  for (const f of msg.faults) faults.add(new Option(f, f));
  buildWatch();
}

function stateName(code) { return view.hello && code >= 0 ? (view.hello.states[code] ?? String(code)) : "–"; }
function faultName(code) { return view.hello && code >= 0 ? (view.hello.fault_names[code] ?? String(code)) : "–"; }

// ---------------------------------------------------------------- updates
function onUpdate(msg) {
  if (msg.reset) resetData();
  const s = msg.samples;
  const d = view.data;
  const row = {};
  for (let i = 0; i < s.t.length; i++) {
    const n = d.length;
    const prevState = n ? d.last("state") : undefined;
    const prevFault = n ? d.last("fault") : undefined;
    for (const k of SERIES) row[k] = s[k][i];
    d.push(row);
    if (prevState !== undefined && s.state[i] !== prevState)
      view.events.push({ t: s.t[i], text: stateName(s.state[i]), bad: s.state[i] === 4 });
    if (prevFault !== undefined && s.fault[i] !== prevFault && s.fault[i] > 0)
      view.events.push({ t: s.t[i], text: "fault: " + faultName(s.fault[i]), bad: true });
  }
  if (d.length) {
    let old = 0;
    while (old < view.events.length && view.events[old].t < d.get("t", 0)) old++;
    if (old) view.events = view.events.slice(old);
  }
  view.decimation = s.decimation;
  if (msg.console) addConsole(msg.console);
  for (const e of msg.log) view.log.push(e);
  if (msg.log.length) renderLog();
  view.watch = msg.watch;
  view.status = msg.status;
  renderStatus();
  updateWatchValues();
  findTrigger();
}

function resetData() {
  view.data.clear();
  view.events = [];
  view.consoleLines = [""];
  view.consoleRaw = "";
  view.log = [];
  view.trigger = null;
  renderLog();
  renderConsole();
}

function renderStatus() {
  const st = view.status;
  $("#sim-time").textContent = st.time.toFixed(3) + " s";
  $("#achieved").textContent = st.paused ? "paused" : st.achieved_speed ? st.achieved_speed.toFixed(2) + "×" : "–";
  const state = $("#state");
  state.textContent = stateName(st.state);
  state.className = "badge " + stateName(st.state);
  const fault = $("#fault");
  fault.textContent = faultName(st.fault);
  fault.className = "badge " + (st.fault > 0 ? "bad" : "good");
  $("#pause").textContent = st.paused ? "Run" : "Pause";
  $("#pause").classList.toggle("active", st.paused);
  const speed = $("#speed");
  if (document.activeElement !== speed) {
    const value = String(st.speed);
    if (![...speed.options].some((o) => o.value === value)) speed.add(new Option(st.speed + "×", value));
    speed.value = value;
  }
  const stage = $("#stage");
  if (document.activeElement !== stage) stage.value = st.stage;
  const sample = $("#sample");
  if (document.activeElement !== sample) {
    const value = String(st.sample_period);
    if (![...sample.options].some((o) => Number(o.value) === st.sample_period)) sample.add(new Option(fmtTime(st.sample_period), value));
    sample.value = [...sample.options].find((o) => Number(o.value) === st.sample_period).value;
  }
  const armed = $("#armed");
  armed.textContent = st.faults.length ? st.faults.map((f) => f.name).join(", ") : "none";
  armed.classList.toggle("some", st.faults.length > 0);
  renderBench(st.bench);
  $("#cpu-fault").hidden = !st.faulted;
  if (st.faulted && $("#cpu-fault-report").textContent !== st.fault_report) $("#cpu-fault-report").textContent = st.fault_report;
}

// The bench's knobs as the board has them: after a reset they show the
// preset's, not what was last typed. A knob being edited is left alone.
function renderBench(bench) {
  if (!bench) return;
  const show = (id, value) => {
    const el = $(id);
    if (document.activeElement !== el && el.dataset.editing !== "1") el.value = value;
  };
  show("#source-v", String(bench.source_v));
  show("#load-r", bench.load_r === "inf" ? "inf" : String(bench.load_r));
  setToggle($("#source-on"), bench.source, "connected", "disconnected", "source");
  setToggle($("#short"), bench.short, "SHORTED", "short off", "short");
}

function setToggle(b, on, onText, offText, event) {
  b.dataset.on = on ? "1" : "0";
  b.textContent = on ? onText : offText;
  b.classList.toggle("on", event === "source" ? on : !on);
  b.classList.toggle("warn", event === "short" && on);
}

// ---------------------------------------------------------------- console
function addConsole(text) {
  view.consoleRaw += text;
  const lines = view.consoleLines;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\r") {
      // CR LF ends a line; a lone CR returns to the line's start.
      if (text[i + 1] === "\n") continue;
      if (i + 1 === text.length) { view.heldCr = true; continue; }
      lines[lines.length - 1] = "";
    } else if (c === "\n") {
      view.heldCr = false;
      lines.push("");
    } else {
      if (view.heldCr) { lines[lines.length - 1] = ""; view.heldCr = false; }
      lines[lines.length - 1] += c;
    }
  }
  if (lines.length > 3000) lines.splice(0, lines.length - 3000);
  renderConsole();
}

function renderConsole() {
  const el = $("#console");
  const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  el.textContent = view.consoleLines.join("\n");
  if (atBottom) el.scrollTop = el.scrollHeight;
}

// ---------------------------------------------------------------- log
function renderLog() {
  const ol = $("#log");
  ol.innerHTML = "";
  if (!view.log.length) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "no actions yet: edits and knobs land here with their simulated time";
    ol.append(li);
    return;
  }
  for (const e of view.log) {
    const li = document.createElement("li");
    const time = document.createElement("time");
    time.textContent = e.t.toFixed(3) + " s";
    const span = document.createElement("span");
    span.textContent = e.text;
    li.append(time, span);
    ol.append(li);
  }
  ol.scrollTop = ol.scrollHeight;
}

// ---------------------------------------------------------------- watch
// Every value row, in order: a field may show in more than one (the record's
// own limits and an added g_dcdc_config.limits), and each shows the board's value.
const editors = [];
const extraTrees = [];

function buildWatch() {
  const body = $("#watch tbody");
  body.innerHTML = "";
  editors.length = 0;
  if (view.hello.record) addTree(body, view.hello.record, 0, false);
  for (const t of extraTrees) addTree(body, t, 0, true);
}

function addTree(body, node, depth, removable) {
  const tr = document.createElement("tr");
  tr.dataset.path = node.path;
  const name = document.createElement("td");
  name.className = "name";
  name.style.paddingLeft = 4 + depth * 14 + "px";
  name.textContent = node.name;
  if (removable && depth === 0) {
    const x = document.createElement("span");
    x.className = "remove";
    x.textContent = "×";
    x.title = "remove from the watch window";
    x.onclick = (ev) => {
      ev.stopPropagation();
      act({ type: "unwatch", path: node.path }).then((r) => {
        if (!r) return;
        extraTrees.splice(extraTrees.indexOf(node), 1);
        buildWatch();
      });
    };
    name.append(x);
  }
  const type = document.createElement("td");
  type.className = "type";
  type.textContent = node.type;
  const value = document.createElement("td");
  value.className = "value";
  tr.append(name, type, value);
  body.append(tr);
  if (node.children) {
    tr.className = "group";
    const rows = [];
    name.onclick = () => {
      tr.classList.toggle("closed");
      for (const r of rows) r.hidden = tr.classList.contains("closed");
    };
    const before = body.children.length;
    for (const c of node.children) addTree(body, c, depth + 1, removable);
    for (let i = before; i < body.children.length; i++) rows.push(body.children[i]);
    return;
  }
  const ed = editor(node);
  value.append(ed.input);
  if (ed.select) {
    // The mode's names go where its type would be; the type stays in the tooltip.
    type.textContent = "";
    type.title = node.type;
    type.append(ed.select);
    tr.classList.add("mode-row");
  }
}

// An input that writes the field on Enter; the mode also offers its names.
function editor(node) {
  const input = document.createElement("input");
  input.spellcheck = false;
  input.title = `${node.path} · ${node.type} · 0x${node.address.toString(16)}`;
  const entry = { input, select: null, node };
  editors.push(entry);
  const commit = () => {
    const text = input.value.trim();
    input.classList.remove("error");
    act({ type: "set", path: node.path, value: text }).then((r) => {
      if (!r) { input.classList.add("error"); return; }
      input.dataset.editing = ""; input.classList.remove("changed"); input.blur();
    });
  };
  input.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") commit();
    else if (ev.key === "Escape") { input.dataset.editing = ""; input.classList.remove("changed", "error"); input.blur(); updateWatchValues(); }
  });
  input.addEventListener("input", () => { input.dataset.editing = "1"; input.classList.add("changed"); });
  if (!node.path.endsWith(".mode") || !view.hello.modes) return entry;
  const select = document.createElement("select");
  for (const m of view.hello.modes) select.add(new Option(m.name, String(m.value)));
  select.add(new Option("other…", "other"));
  select.title = "requested mode; any other value means monitor";
  select.addEventListener("change", () => {
    if (select.value === "other") { input.focus(); input.select(); return; }
    act({ type: "set", path: node.path, value: Number(select.value) });
  });
  entry.select = select;
  return entry;
}

function updateWatchValues() {
  for (const { input, select, node } of editors) {
    const v = view.watch[node.path];
    if (v === undefined) continue;
    if (input.dataset.editing !== "1" && document.activeElement !== input) input.value = String(v);
    if (select && document.activeElement !== select) {
      const known = typeof v === "number" && v >= 0 && v <= 2;
      select.value = known ? String(v) : "other";
    }
  }
}

$("#add-watch").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const path = $("#add-path").value.trim();
  if (!path) return;
  act({ type: "watch", path }).then((r) => {
    if (!r) return;  // refused whole: nothing to show
    extraTrees.push(r.tree);
    $("#add-path").value = "";
    buildWatch();
  });
});

// ---------------------------------------------------------------- bench
for (const form of document.querySelectorAll("form.knob")) {
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const input = form.querySelector("input");
    const event = form.dataset.event;
    const text = input.value.trim();
    act({ type: "plant", event, value: event === "load_r" && /^inf/i.test(text) ? "inf" : Number(text) })
      .then(() => { input.dataset.editing = ""; input.blur(); });
  });
  form.querySelector("input").addEventListener("input", (ev) => { ev.target.dataset.editing = "1"; });
}
function toggle(id, event, onText, offText) {
  const b = $(id);
  b.addEventListener("click", () => {
    const on = b.dataset.on !== "1";
    act({ type: "plant", event, value: on }).then((r) => { if (r) setToggle(b, on, onText, offText, event); });
  });
}
toggle("#source-on", "source", "connected", "disconnected");
toggle("#short", "short", "SHORTED", "short off");
$("#stage").addEventListener("change", (ev) => act({ type: "stage", name: ev.target.value }));
$("#inject").addEventListener("click", () => act({ type: "fault", name: $("#fault-name").value, value: 1 }));
$("#clear-faults").addEventListener("click", () => {
  for (const f of view.status?.faults ?? []) act({ type: "fault", name: f.name, value: 0 });
});
$("#reset").addEventListener("click", () => act({ type: "reset" }));
$("#cpu-fault-reset").addEventListener("click", () => act({ type: "reset" }));
$("#sample").addEventListener("change", (ev) => { act({ type: "sample", value: Number(ev.target.value) }); ev.target.blur(); });
$("#pause").addEventListener("click", () => act({ type: "pause", on: !view.status?.paused }));
$("#speed").addEventListener("change", (ev) => { act({ type: "speed", value: Number(ev.target.value) }); ev.target.blur(); });
$("#console-clear").addEventListener("click", () => { view.consoleLines = [""]; renderConsole(); });
$("#save").addEventListener("click", async () => {
  let res;
  try {
    res = await fetch("session.toml" + location.search);
  } catch (e) { toast("saving failed: " + e.message); return; }
  if (!res.ok) { toast("saving failed: " + (await res.text())); return; }
  const blob = new Blob([await res.text()], { type: "application/toml" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "session.toml";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  toast("saved: replay with  brenlow-vboard --scenario session.toml", true);
});

// ---------------------------------------------------------------- scope
const canvas = $("#scope");
const ctx = canvas.getContext("2d");

const legend = $("#legend");
for (const ch of CHANNELS) {
  const l = document.createElement("label");
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = ch.on;
  box.onchange = () => { ch.on = box.checked; };
  const i = document.createElement("i");
  i.style.background = ch.color;
  l.append(box, i, document.createTextNode(ch.label));
  ch.readout = document.createElement("span");
  ch.readout.style.color = ch.color;
  l.append(ch.readout);
  legend.append(l);
}

function timeDiv() { return Number($("#timebase").value); }

// The newest trigger event at least one screen's post-trigger part old.
function findTrigger() {
  const mode = $("#trigger").value;
  const d = view.data;
  if (mode === "free" || !d.length) { view.trigger = null; return; }
  const span = timeDiv() * DIVS;
  const latest = d.last("t");
  let found = null;
  if (mode === "state") {
    if (view.events.length) found = view.events[view.events.length - 1].t;
  } else {
    const level = Number($("#level").value);
    const from = Math.max(1, lowerBound(d, latest - span * 4));
    for (let i = d.length - 1; i >= from; i--) {
      const a = d.get("vout", i - 1), b = d.get("vout", i);
      if ((mode === "rise" && a < level && b >= level) || (mode === "fall" && a > level && b <= level)) { found = d.get("t", i); break; }
    }
  }
  if (found !== null) view.trigger = found;
}

// The first point at or after time x.
function lowerBound(ring, x) {
  let lo = 0, hi = ring.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (ring.get("t", mid) < x) lo = mid + 1; else hi = mid; }
  return lo;
}

function niceRange(min, max) {
  if (!isFinite(min) || !isFinite(max)) return [0, 1];
  if (max - min < 1e-6) { max += 0.5; min -= 0.5; }
  const pad = (max - min) * 0.08;
  min -= pad; max += pad;
  const step = niceStep((max - min) / 5);
  return [Math.floor(min / step) * step, Math.ceil(max / step) * step, step];
}
function niceStep(raw) {
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const f = raw / p;
  return (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * p;
}

function fmtTime(t) {
  const a = Math.abs(t);
  if (a >= 1 || a === 0) return t.toFixed(3) + " s";
  if (a >= 1e-3) return (t * 1e3).toFixed(1) + " ms";
  return (t * 1e6).toFixed(0) + " µs";
}

function draw() {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const d = view.data;
  const span = timeDiv() * DIVS;
  const latest = d.length ? d.last("t") : 0;
  let end = latest;
  if (view.held) end = view.held.end;
  else if (view.trigger !== null) end = Math.min(latest, view.trigger + span * 0.8);
  if (!view.held && end < span) end = span;
  const start = end - span;

  const left = 56, right = 56, top = 8, bottom = 24, gap = 18;
  const paneH = [(h - top - bottom - gap) * 0.6, (h - top - bottom - gap) * 0.4];
  const paneY = [top, top + paneH[0] + gap];
  const plotW = w - left - right;
  const x = (t) => left + ((t - start) / span) * plotW;

  const i0 = Math.max(0, lowerBound(d, start) - 1);
  const i1 = Math.min(d.length, lowerBound(d, end) + 1);

  // Ranges: volts for pane 0; amperes (left) and percent (right) for pane 1.
  const range = (keys, scale = 1) => {
    let lo = Infinity, hi = -Infinity;
    for (const k of keys) {
      for (let i = i0; i < i1; i++) { const v = d.get(k, i) * scale; if (v < lo) lo = v; if (v > hi) hi = v; }
    }
    return niceRange(Math.min(lo, 0), hi);
  };
  const vKeys = CHANNELS.filter((c) => c.pane === 0 && c.on).map((c) => c.key);
  const ranges = {
    V: range(vKeys.length ? vKeys : ["vout"]),
    A: range(["iin"]),
    "%": [0, 100, 20],
  };

  ctx.font = "11px DejaVu Sans Mono, monospace";
  // Grid.
  for (let p = 0; p < 2; p++) {
    ctx.fillStyle = "#070f1f";
    ctx.fillRect(left, paneY[p], plotW, paneH[p]);
    ctx.strokeStyle = "#14213b";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 0; i <= DIVS; i++) {
      const gx = Math.round(left + (plotW * i) / DIVS) + 0.5;
      ctx.moveTo(gx, paneY[p]); ctx.lineTo(gx, paneY[p] + paneH[p]);
    }
    const divs = p === 0 ? 6 : 4;
    for (let i = 0; i <= divs; i++) {
      const gy = Math.round(paneY[p] + (paneH[p] * i) / divs) + 0.5;
      ctx.moveTo(left, gy); ctx.lineTo(left + plotW, gy);
    }
    ctx.stroke();
  }
  const axis = (p, unit, side, color) => {
    const [lo, hi, step] = ranges[unit];
    const y = (v) => paneY[p] + paneH[p] - ((v - lo) / (hi - lo)) * paneH[p];
    ctx.fillStyle = color;
    ctx.textAlign = side === "left" ? "right" : "left";
    ctx.textBaseline = "middle";
    for (let v = lo; v <= hi + step * 0.01; v += step) {
      const yy = y(v);
      if (yy < paneY[p] - 1 || yy > paneY[p] + paneH[p] + 1) continue;
      const label = Math.abs(step) < 0.1 ? v.toFixed(2) : Math.abs(step) < 1 ? v.toFixed(1) : v.toFixed(0);
      ctx.fillText(label, side === "left" ? left - 6 : left + plotW + 6, yy);
    }
    ctx.save();
    ctx.translate(side === "left" ? 12 : w - 10, paneY[p] + paneH[p] / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = "center";
    ctx.fillText(unit, 0, 0);
    ctx.restore();
    return y;
  };
  const yV = axis(0, "V", "left", "#8fb8d8");
  const yA = axis(1, "A", "left", "#f5b74a");
  const yP = axis(1, "%", "right", "#5fd3a5");

  // Traces: one min/max column per pixel when points are denser than pixels.
  ctx.save();
  ctx.beginPath();
  for (let p = 0; p < 2; p++) ctx.rect(left, paneY[p], plotW, paneH[p]);
  ctx.clip();
  for (const ch of CHANNELS) {
    if (!ch.on) continue;
    const scale = ch.scale ?? 1;
    const y = ch.pane === 0 ? yV : ch.key === "duty" ? yP : yA;
    ctx.strokeStyle = ch.color;
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    let col = -1, mn = 0, mx = 0, first = true;
    const flush = () => {
      if (col < 0) return;
      if (first) { ctx.moveTo(col, y(mn)); first = false; } else ctx.lineTo(col, y(mn));
      if (mx !== mn) ctx.lineTo(col, y(mx));
    };
    for (let i = i0; i < i1; i++) {
      const px = Math.round(x(d.get("t", i)));
      const v = d.get(ch.key, i) * scale;
      if (px !== col) { flush(); col = px; mn = mx = v; } else { if (v < mn) mn = v; if (v > mx) mx = v; }
    }
    flush();
    ctx.stroke();
    if (i1 > i0) ch.readout.textContent = " " + (d.get(ch.key, i1 - 1) * scale).toFixed(ch.key === "duty" ? 1 : 3) + " " + ch.unit;
  }
  ctx.restore();

  // State and fault changes.
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  for (const e of view.events) {
    if (e.t < start || e.t > end) continue;
    const ex = Math.round(x(e.t)) + 0.5;
    ctx.strokeStyle = e.bad ? "#f87171" : "#64748b";
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(ex, top); ctx.lineTo(ex, h - bottom);
    ctx.stroke();
    ctx.setLineDash([]);
    const label = e.text;
    const tw = ctx.measureText(label).width + 8;
    ctx.fillStyle = e.bad ? "#7f1d1d" : "#1e293b";
    ctx.fillRect(ex + 2, top + 2, tw, 15);
    ctx.fillStyle = e.bad ? "#fecaca" : "#cbd5e1";
    ctx.fillText(label, ex + 6, top + 4);
  }
  // The operator's actions, at the foot of the voltage pane.
  ctx.textBaseline = "bottom";
  const lastLabelEnd = [-Infinity, -Infinity];
  for (const e of view.log) {
    if (e.t < start || e.t > end) continue;
    const ax = Math.round(x(e.t)) + 0.5;
    const base = paneY[0] + paneH[0];
    ctx.strokeStyle = "#fbbf2466";
    ctx.beginPath(); ctx.moveTo(ax, base); ctx.lineTo(ax, base - 14); ctx.stroke();
    ctx.fillStyle = "#fbbf24";
    ctx.beginPath(); ctx.moveTo(ax - 4, base); ctx.lineTo(ax + 4, base); ctx.lineTo(ax, base - 6); ctx.fill();
    const label = e.text.replace(/^g_dcdc_config\./, "");
    // Two rows of labels, so close actions do not hide each other.
    const row = ax + 6 > lastLabelEnd[0] ? 0 : ax + 6 > lastLabelEnd[1] ? 1 : -1;
    if (row >= 0) {
      ctx.fillStyle = "#fcd34d";
      ctx.fillText(label, ax + 6, base - 2 - row * 13);
      lastLabelEnd[row] = ax + 10 + ctx.measureText(label).width;
    }
  }
  if (view.trigger !== null && !view.held && view.trigger >= start && view.trigger <= end) {
    const tx = x(view.trigger);
    ctx.fillStyle = "#fbbf24";
    ctx.beginPath();
    ctx.moveTo(tx - 5, h - bottom + 1); ctx.lineTo(tx + 5, h - bottom + 1); ctx.lineTo(tx, h - bottom - 6);
    ctx.fill();
  }
  if ($("#trigger").value === "rise" || $("#trigger").value === "fall") {
    const ly = Math.round(yV(Number($("#level").value))) + 0.5;
    ctx.strokeStyle = "#fbbf2488";
    ctx.setLineDash([2, 3]);
    ctx.beginPath(); ctx.moveTo(left, ly); ctx.lineTo(left + plotW, ly); ctx.stroke();
    ctx.setLineDash([]);
  }

  // Time axis.
  ctx.fillStyle = "#8796b0";
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (let i = 0; i <= DIVS; i += 2) ctx.fillText(fmtTime(start + (span * i) / DIVS), left + (plotW * i) / DIVS, h - bottom + 6);

  const foot = $("#scope-foot");
  const mode = view.held ? "held" : view.trigger !== null ? "triggered" : "scrolling";
  foot.textContent = `${mode} · ${fmtTime(timeDiv())}/div · sampled every ${fmtTime(view.status?.sample_period ?? 0.001)}` +
    (view.decimation > 1 ? ` (1 in ${view.decimation} sent)` : "") +
    ` · wheel: zoom · drag while held: pan`;
  requestAnimationFrame(draw);
}

// Wheel zooms the time base; while held, dragging pans.
canvas.addEventListener("wheel", (ev) => {
  ev.preventDefault();
  const sel = $("#timebase");
  const i = sel.selectedIndex + (ev.deltaY > 0 ? 1 : -1);
  if (i >= 0 && i < sel.options.length) sel.selectedIndex = i;
}, { passive: false });
let drag = null;
canvas.addEventListener("pointerdown", (ev) => { if (view.held) drag = { x: ev.clientX, end: view.held.end }; });
window.addEventListener("pointerup", () => { drag = null; });
canvas.addEventListener("pointermove", (ev) => {
  if (!drag) return;
  const span = timeDiv() * DIVS;
  const plotW = canvas.clientWidth - 112;
  view.held.end = drag.end - ((ev.clientX - drag.x) / plotW) * span;
});
$("#hold").addEventListener("click", () => {
  const d = view.data;
  view.held = view.held ? null : { end: d.length ? d.last("t") : 0 };
  $("#hold").classList.toggle("active", !!view.held);
});
$("#trigger").addEventListener("change", () => { view.trigger = null; findTrigger(); });

renderLog();
connect();
requestAnimationFrame(draw);
