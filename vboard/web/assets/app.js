// The live view of the virtual board: one WebSocket to the board, a scope
// drawn on a canvas, the watch window, the bench's knobs and the console.
"use strict";

const $ = (sel) => document.querySelector(sel);
// The scope's channels: each has its own units per division and offset
// (the value on the centre line); vout may be AC coupled. Traced variables
// are added as channels of their own (var0..var3).
const CHANNELS = [
  { key: "vout", label: "vout", unit: "V", color: "#38bdf8", on: true, acCapable: true },
  { key: "vin", label: "vin", unit: "V", color: "#a78bfa", on: true },
  { key: "iin", label: "iin", unit: "A", color: "#f59e0b", on: true },
  { key: "il", label: "il", unit: "A", color: "#fb7185", on: false },
  { key: "duty", label: "duty", unit: "%", color: "#34d399", on: true, factor: 100 },
];
const VAR_COLORS = ["#e879f9", "#facc15", "#2dd4bf", "#f97316"];
const VAR_SLOTS = 4;
const MAX_POINTS = 400000;
const DIVS = 10;   // time divisions
const YDIVS = 8;   // level divisions
const SERIES = ["t", "vin", "iin", "vout", "il", "duty", "state", "fault", "var0", "var1", "var2", "var3"];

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
  consoleLines: [{ text: "", t: null }],  // as a terminal shows them, each with the time it began
  consoleRaw: "",      // every byte since the last reset, for tests
  log: [],
  watch: {},
  held: null,          // {end} when the display is held (zoomed, panned, single shot)
  span: 0.5,           // seconds on screen
  trigger: null,       // time of the trigger shown
  pendingTrigger: null,
  trigScanT: -Infinity,
  cursors: { t: null, y: null },  // [a, b] each when shown; y in the selected channel's units
  marker: null,        // a console line's time, marked on the scope
  selected: "vout",    // the channel the level axis, level cursors and step measurement use
  vars: new Array(VAR_SLOTS).fill(null),  // path traced in column varN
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
    for (const k of SERIES) row[k] = s[k]?.[i] ?? NaN;
    for (let c = 0; c < VAR_SLOTS; c++) {
      const path = view.vars[c];
      const values = path && s.vars ? s.vars[path] : null;
      row["var" + c] = values ? (values[i] ?? NaN) : NaN;
    }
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
  if (msg.console) addConsole(msg.console, msg.console_times ?? []);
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
  view.consoleLines = [{ text: "", t: null }];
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
// times: [offset in text, simulated seconds] for each line that begins in it.
function addConsole(text, times) {
  view.consoleRaw += text;
  const lines = view.consoleLines;
  let next = 0;
  const cur = () => lines[lines.length - 1];
  for (let i = 0; i < text.length; i++) {
    if (next < times.length && times[next][0] === i) {
      if (cur().text === "" && cur().t === null) cur().t = times[next][1];
      next++;
    }
    const c = text[i];
    if (c === "\r") {
      // CR LF ends a line; a lone CR returns to the line's start.
      if (text[i + 1] === "\n") continue;
      if (i + 1 === text.length) { view.heldCr = true; continue; }
      cur().text = "";
    } else if (c === "\n") {
      view.heldCr = false;
      lines.push({ text: "", t: null });
    } else {
      if (view.heldCr) { cur().text = ""; view.heldCr = false; }
      cur().text += c;
    }
  }
  if (lines.length > 3000) lines.splice(0, lines.length - 3000);
  renderConsole();
}

// One row per line: its simulated time, then the text. Clicking a line
// marks its time on the scope.
function renderConsole() {
  const el = $("#console");
  const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
  const rows = el.children;
  const lines = view.consoleLines;
  while (rows.length > lines.length) el.lastChild.remove();
  for (let i = 0; i < lines.length; i++) {
    let row = rows[i];
    if (!row) {
      row = document.createElement("div");
      row.className = "line";
      row.append(document.createElement("time"), document.createElement("span"));
      el.append(row);
    }
    const line = lines[i];
    const stamp = line.t === null ? "" : line.t.toFixed(3);
    if (row.firstChild.textContent !== stamp) row.firstChild.textContent = stamp;
    if (row.lastChild.textContent !== line.text) row.lastChild.textContent = line.text;
    row.dataset.t = line.t === null ? "" : String(line.t);
    row.classList.toggle("marked", line.t !== null && line.t === view.marker);
  }
  if (atBottom) el.scrollTop = el.scrollHeight;
}

$("#console").addEventListener("click", (ev) => {
  const row = ev.target.closest(".line");
  if (!row || row.dataset.t === "") return;
  markTime(Number(row.dataset.t));
  renderConsole();
});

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
  // Any numeric field can go on the scope as a trace of its own.
  const plot = document.createElement("span");
  plot.className = "plot" + (view.vars.includes(node.path) ? " on" : "");
  plot.textContent = "∿";
  plot.title = "trace on the scope";
  plot.onclick = (ev) => {
    ev.stopPropagation();
    const on = !view.vars.includes(node.path);
    if (on && !view.vars.includes(null)) { toast(`the scope traces at most ${VAR_SLOTS} variables; take one off first`); return; }
    traceVariable(node.path, on).then((ok) => { if (ok) buildWatch(); });
  };
  name.append(plot);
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
$("#console-clear").addEventListener("click", () => { view.consoleLines = [{ text: "", t: null }]; renderConsole(); });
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
  toast("saved: replay it with traces:  brenlow-vboard --scenario session.toml --csv trace.csv --vcd trace.vcd", true);
});

// ---------------------------------------------------------------- scope
const canvas = $("#scope");
const ctx = canvas.getContext("2d");
const channelOf = (key) => CHANNELS.find((c) => c.key === key);
const value = (ch, i) => view.data.get(ch.key, i) * (ch.factor ?? 1);

// 1-2-5 steps, as a scope's knobs go.
function step125(x, dir = 0) {
  const p = Math.pow(10, Math.floor(Math.log10(x)));
  const steps = [1, 2, 5, 10].map((m) => m * p);
  let i = steps.findIndex((v) => v >= x * 0.999);
  if (i < 0) i = 3;
  i += dir;
  if (i < 0) return step125(p / 2, 0);
  if (i > 3) return step125(p * 20, 0);
  return steps[i];
}

function fmtTime(t) {
  const a = Math.abs(t);
  if (a >= 1 || a === 0) return +t.toFixed(4) + " s";
  if (a >= 1e-3) return +(t * 1e3).toFixed(3) + " ms";
  return +(t * 1e6).toFixed(2) + " µs";
}
// A value with its unit, milli below 1 (3.3 V, 50 mV, 0.2 A → 200 mA).
function fmtValue(v, unit) {
  if (!isFinite(v)) return "–";
  if (unit === "%" || unit === "") return +v.toPrecision(4) + (unit ? " %" : "");
  const a = Math.abs(v);
  if (a !== 0 && a < 1) return +(v * 1e3).toPrecision(4) + " m" + unit;
  return +v.toPrecision(5) + " " + unit;
}

// The window on screen: live (following the newest sample, or the trigger)
// unless held by a zoom, a pan or a single shot.
function windowNow() {
  const d = view.data;
  const span = view.span;
  const latest = d.length ? d.last("t") : 0;
  let end;
  if (view.held) end = view.held.end;
  else if (view.trigger !== null) end = Math.min(latest, view.trigger + span * (1 - triggerPosition()));
  else end = Math.max(latest, span);
  return { start: end - span, end, span };
}

function lowerBound(ring, x) {
  let lo = 0, hi = ring.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (ring.get("t", mid) < x) lo = mid + 1; else hi = mid; }
  return lo;
}

// Mean over [i0, i1) of a channel (AC coupling takes it off the trace).
function meanOf(ch, i0, i1) {
  let sum = 0, n = 0;
  for (let i = i0; i < i1; i++) { const v = value(ch, i); if (isFinite(v)) { sum += v; n++; } }
  return n ? sum / n : 0;
}

// Fits a channel into the screen: its range over the window in 6 of the 8
// divisions, on a 1-2-5 step.
function autoscale(ch) {
  const d = view.data;
  const { start, end } = windowNow();
  const i0 = lowerBound(d, start), i1 = lowerBound(d, end + 1e-12);
  let lo = Infinity, hi = -Infinity;
  const ac = ch.ac ? meanOf(ch, i0, i1) : 0;
  for (let i = i0; i < i1; i++) { const v = value(ch, i) - ac; if (v < lo) lo = v; if (v > hi) hi = v; }
  if (!isFinite(lo)) return;
  // A flat trace gets a thousandth of its level per division, not a zoom into nothing.
  ch.div = step125(Math.max((hi - lo) / 6, Math.abs(hi + lo) / 2 * 1e-3, 1e-6));
  ch.offset = ch.ac ? 0 : Math.round((hi + lo) / 2 / ch.div) * ch.div;
}

// ---- channel strip: on/off, units per division, offset, AC, auto
function buildChannels() {
  const legend = $("#legend");
  legend.innerHTML = "";
  for (const ch of CHANNELS) {
    const l = document.createElement("span");
    l.className = "chan" + (ch.key === view.selected ? " selected" : "");
    l.dataset.key = ch.key;
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = ch.on;
    box.title = "show " + ch.label;
    box.onchange = () => { ch.on = box.checked; };
    const name = document.createElement("b");
    name.textContent = ch.label;
    name.style.color = ch.color;
    name.title = "select: the level axis, level cursors and step measurement follow it";
    name.onclick = () => { view.selected = ch.key; buildChannels(); };
    ch.scaleLabel = document.createElement("small");
    l.append(box, name, ch.scaleLabel);
    legend.append(l);
  }
  const ch = channelOf(view.selected) ?? CHANNELS[0];
  $("#ch-name").textContent = ch.label;
  $("#ch-offset").value = ch.offset !== undefined ? +ch.offset.toPrecision(6) : "";
  $("#ch-unit").textContent = ch.unit;
  $("#ch-ac").disabled = !ch.acCapable;
  $("#ch-ac").checked = !!ch.ac;
}
function selectedChannel() { return channelOf(view.selected) ?? CHANNELS[0]; }
// A channel follows its data (auto) until its scale or offset is set by hand.
$("#ch-down").addEventListener("click", () => { const ch = selectedChannel(); ch.auto = false; ch.div = step125(ch.div ?? 1, -1); });
$("#ch-up").addEventListener("click", () => { const ch = selectedChannel(); ch.auto = false; ch.div = step125(ch.div ?? 1, 1); });
$("#ch-offset").addEventListener("change", (ev) => {
  const v = Number(ev.target.value);
  if (isFinite(v)) { selectedChannel().offset = v; selectedChannel().auto = false; }
});
$("#ch-ac").addEventListener("change", (ev) => { const ch = selectedChannel(); ch.ac = ev.target.checked; autoscale(ch); buildChannels(); });
$("#ch-auto").addEventListener("click", () => { for (const ch of CHANNELS) ch.auto = true; buildChannels(); });

// ---- traced variables become channels
function traceVariable(path, on) {
  return act({ type: "trace", path, on }).then((r) => {
    if (!r) return false;
    const c = view.vars.indexOf(path);
    if (on && c < 0) {
      const free = view.vars.indexOf(null);
      view.vars[free] = path;
      // Nothing of it is known from before: the column is cleared.
      const col = view.data.cols["var" + free];
      col.fill(NaN);
      CHANNELS.push({ key: "var" + free, label: path, unit: "", color: VAR_COLORS[free], on: true, path });
    } else if (!on && c >= 0) {
      view.vars[c] = null;
      CHANNELS.splice(CHANNELS.findIndex((ch) => ch.key === "var" + c), 1);
      if (view.selected === "var" + c) view.selected = "vout";
    }
    buildChannels();
    buildTriggerSources();
    return true;
  });
}

// ---- time base
$("#timebase").addEventListener("change", (ev) => { view.span = Number(ev.target.value) * DIVS; });
function showTimebase() {
  const sel = $("#timebase");
  if (document.activeElement === sel) return;
  const per = view.span / DIVS;
  let o = [...sel.options].find((x) => Math.abs(Number(x.value) - per) < per * 1e-6);
  if (!o) {
    [...sel.options].filter((x) => x.dataset.custom).forEach((x) => x.remove());
    o = new Option(fmtTime(per), String(per));
    o.dataset.custom = "1";
    sel.add(o);
  }
  sel.value = o.value;
}

// ---- trigger: any channel, level, slope, position, holdoff, single shot
function buildTriggerSources() {
  const sel = $("#trig-source");
  const keep = sel.value;
  sel.innerHTML = "";
  sel.add(new Option("state change", "state"));
  for (const ch of CHANNELS) sel.add(new Option(ch.label, ch.key));
  sel.value = [...sel.options].some((o) => o.value === keep) ? keep : "vout";
}
function triggerPosition() { return Math.min(0.95, Math.max(0.05, Number($("#trig-pos").value) / 100 || 0.5)); }
function rearm() {
  view.trigger = null;
  view.pendingTrigger = null;
  view.lastAccepted = -Infinity;
  view.trigScanT = view.data.length ? view.data.last("t") : -Infinity;  // the next event after arming
  if ($("#trig-mode").value === "single") view.held = null;
  showTrigState();
}
for (const id of ["#trig-mode", "#trig-source", "#trig-slope", "#trig-level", "#trig-holdoff", "#trig-pos"])
  $(id).addEventListener("change", rearm);
$("#trig-arm").addEventListener("click", rearm);
function showTrigState() {
  const mode = $("#trig-mode").value;
  $("#trig-state").textContent = mode === "free" ? "" : view.singleDone ? "stopped" : view.trigger !== null ? "trig'd" : "armed";
}

// Scans the samples not yet looked at for crossings; one is taken when the
// holdoff since the last has passed, and shown once the screen after it is in.
function findTrigger() {
  const mode = $("#trig-mode").value;
  const d = view.data;
  if (mode === "free" || !d.length) { view.trigger = null; view.singleDone = false; showTrigState(); return; }
  if (mode === "single" && view.singleDone) return;
  const source = $("#trig-source").value;
  const slope = $("#trig-slope").value;
  const level = Number($("#trig-level").value);
  const holdoff = Math.max(0, Number($("#trig-holdoff").value) || 0);
  const from = Math.max(1, lowerBound(d, view.trigScanT));
  const ch = channelOf(source);
  for (let i = from; i < d.length; i++) {
    const t = d.get("t", i);
    let hit;
    if (source === "state") hit = d.get("state", i) !== d.get("state", i - 1);
    else {
      const a = value(ch, i - 1), b = value(ch, i);
      hit = (slope !== "fall" && a < level && b >= level) || (slope !== "rise" && a > level && b <= level);
    }
    if (hit && t >= (view.lastAccepted ?? -Infinity) + holdoff) {
      view.lastAccepted = t;
      if (view.pendingTrigger === null || mode !== "single") view.pendingTrigger = t;
      if (mode === "single") break;
    }
  }
  view.trigScanT = d.last("t");
  const post = view.span * (1 - triggerPosition());
  if (view.pendingTrigger !== null && d.last("t") >= view.pendingTrigger + post) {
    view.trigger = view.pendingTrigger;
    if (mode === "single") {
      view.singleDone = true;
      view.held = { end: view.trigger + post };
    }
    view.pendingTrigger = null;
  }
  showTrigState();
}

// ---- cursors and marks
function markTime(t) {
  view.marker = t;
  const { start, end, span } = windowNow();
  if (t < start || t > end) view.held = { end: t + span / 2 };  // bring it on screen
  $("#hold").classList.toggle("active", !!view.held);
}
$("#cur-t").addEventListener("click", () => {
  const { start, span } = windowNow();
  view.cursors.t = view.cursors.t ? null : [start + span / 3, start + (2 * span) / 3];
  showCursors();
});
$("#cur-y").addEventListener("click", () => {
  const ch = selectedChannel();
  const div = ch.div ?? 1, off = ch.offset ?? 0;
  view.cursors.y = view.cursors.y ? null : [off + div, off - div];
  showCursors();
});
for (const [id, kind, k] of [["#t1", "t", 0], ["#t2", "t", 1], ["#y1", "y", 0], ["#y2", "y", 1]]) {
  $(id).addEventListener("change", (ev) => {
    const v = Number(ev.target.value);
    if (!isFinite(v) || !view.cursors[kind]) return;
    view.cursors[kind][k] = v;
    showCursors();
  });
}
function showCursors() {
  const c = view.cursors;
  $("#cur-t").classList.toggle("active", !!c.t);
  $("#cur-y").classList.toggle("active", !!c.y);
  const put = (id, v) => { const el = $(id); if (document.activeElement !== el) el.value = v === null ? "" : +v.toPrecision(7); };
  put("#t1", c.t ? c.t[0] : null);
  put("#t2", c.t ? c.t[1] : null);
  put("#y1", c.y ? c.y[0] : null);
  put("#y2", c.y ? c.y[1] : null);
  const unit = selectedChannel().unit;
  $("#dt").textContent = c.t ? fmtTime(c.t[1] - c.t[0]) + (c.t[1] !== c.t[0] ? "  (1/Δt " + +(1 / Math.abs(c.t[1] - c.t[0])).toPrecision(4) + " Hz)" : "") : "–";
  $("#dy").textContent = c.y ? fmtValue(c.y[0] - c.y[1], unit) : "–";
}

// ---- measurements: over the window, or between the time cursors
function measureRange() {
  const { start, end } = windowNow();
  if ($("#meas-cursors").checked && view.cursors.t) {
    const [a, b] = view.cursors.t;
    return [Math.min(a, b), Math.max(a, b)];
  }
  return [start, end];
}

function stats(ch, i0, i1) {
  let n = 0, sum = 0, sq = 0, lo = Infinity, hi = -Infinity;
  for (let i = i0; i < i1; i++) {
    const v = value(ch, i);
    if (!isFinite(v)) continue;
    n++; sum += v; sq += v * v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!n) return null;
  return { mean: sum / n, min: lo, max: hi, pp: hi - lo, rms: Math.sqrt(sq / n), n };
}

// After a step (at the first time cursor, else the last action in range):
// the settled value is the mean of the range's last tenth; overshoot and
// undershoot are how far the trace goes above and below it, the settling
// time is when it last leaves the band (± band % of the settled value).
function stepResponse(ch, from, to) {
  const d = view.data;
  let at = null;
  if (view.cursors.t) at = Math.min(...view.cursors.t);
  else for (const e of view.log) if (e.t >= from && e.t <= to) at = e.t;
  if (at === null || at >= to) return null;
  const i0 = lowerBound(d, at), i1 = lowerBound(d, to + 1e-12);
  const tail = lowerBound(d, to - (to - at) * 0.1);
  if (i1 - i0 < 10) return null;
  const last10 = stats(ch, tail, i1), all = stats(ch, i0, i1);
  if (!last10 || !all) return null;
  const settled = last10.mean;
  const band = Math.abs(settled) * (Number($("#band").value) / 100 || 0.02);
  let last = null;
  for (let i = i0; i < i1; i++) if (Math.abs(value(ch, i) - settled) > band) last = i;
  const settling = last === null ? 0 : last + 1 < i1 ? d.get("t", last + 1) - at : null;
  return { at, settled, overshoot: all.max - settled, undershoot: settled - all.min, settling, band };
}

function renderMeasurements() {
  const d = view.data;
  const [from, to] = measureRange();
  const i0 = lowerBound(d, from), i1 = lowerBound(d, to + 1e-12);
  const body = $("#measure tbody");
  const rows = [];
  for (const ch of CHANNELS) {
    if (!ch.on) continue;
    const m = stats(ch, i0, i1);
    rows.push([ch.key, ch.label, ch.color, m ? [m.mean, m.min, m.max, m.pp, m.rms].map((v) => fmtValue(v, ch.unit)) : ["–", "–", "–", "–", "–"]]);
  }
  const html = rows.map(([key, label, color, cells]) =>
    `<tr data-key="${key}"><th style="color:${color}">${escapeHtml(label)}</th>${cells.map((c) => `<td>${c}</td>`).join("")}</tr>`).join("");
  if (body.dataset.html !== html) { body.innerHTML = html; body.dataset.html = html; }
  const ch = selectedChannel();
  const step = stepResponse(ch, from, to);
  view.step = step;
  $("#step-channel").textContent = ch.label;
  $("#m-step-at").textContent = step ? fmtTime(step.at) : "–";
  $("#m-settled").textContent = step ? fmtValue(step.settled, ch.unit) : "–";
  const pct = (v) => step && step.settled ? " (" + (100 * v / Math.abs(step.settled)).toFixed(2) + " %)" : "";
  $("#m-overshoot").textContent = step ? fmtValue(step.overshoot, ch.unit) + pct(step.overshoot) : "–";
  $("#m-undershoot").textContent = step ? fmtValue(step.undershoot, ch.unit) + pct(step.undershoot) : "–";
  $("#m-settling").textContent = !step ? "–" : step.settling === null ? "not settled" : fmtTime(step.settling);
  $("#meas-range").textContent = `${fmtTime(from)} … ${fmtTime(to)}`;
}
function escapeHtml(t) { return t.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]); }

// ---- drawing
const layout = { left: 64, right: 16, top: 8, bottom: 24 };
function plotBox() {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  return { w, h, x0: layout.left, y0: layout.top, pw: w - layout.left - layout.right, ph: h - layout.top - layout.bottom };
}

function draw() {
  const dpr = window.devicePixelRatio || 1;
  const { w, h, x0, y0, pw, ph } = plotBox();
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  try {
    drawScope(ctx, w, h);
    renderMeasurements();
    showCursors();
    showTimebase();
  } finally {
    requestAnimationFrame(draw);  // one bad frame must not stop the scope
  }
}

function drawScope(g, w, h) {
  const { x0, y0, pw, ph } = plotBox();
  const d = view.data;
  const { start, end, span } = windowNow();
  const x = (t) => x0 + ((t - start) / span) * pw;
  const i0 = Math.max(0, lowerBound(d, start) - 1);
  const i1 = Math.min(d.length, lowerBound(d, end) + 1);
  for (const ch of CHANNELS) if ((ch.auto ?? true) && ch.on && i1 > i0) autoscale(ch);
  const offsetBox = $("#ch-offset"), sel0 = selectedChannel();
  if (document.activeElement !== offsetBox && sel0.offset !== undefined) offsetBox.value = +sel0.offset.toPrecision(6);

  g.clearRect(0, 0, w, h);
  g.fillStyle = "#070f1f";
  g.fillRect(x0, y0, pw, ph);
  g.strokeStyle = "#14213b";
  g.lineWidth = 1;
  g.beginPath();
  for (let i = 0; i <= DIVS; i++) { const gx = Math.round(x0 + (pw * i) / DIVS) + 0.5; g.moveTo(gx, y0); g.lineTo(gx, y0 + ph); }
  for (let i = 0; i <= YDIVS; i++) { const gy = Math.round(y0 + (ph * i) / YDIVS) + 0.5; g.moveTo(x0, gy); g.lineTo(x0 + pw, gy); }
  g.stroke();
  g.strokeStyle = "#22345a";
  g.beginPath();
  g.moveTo(x0, Math.round(y0 + ph / 2) + 0.5); g.lineTo(x0 + pw, Math.round(y0 + ph / 2) + 0.5);
  g.stroke();

  const yOf = (ch) => {
    const div = ch.div ?? 1, off = ch.offset ?? 0;
    return (v) => y0 + ph / 2 - ((v - off) / div) * (ph / YDIVS);
  };
  // Level labels of the selected channel, on every division.
  const sel = selectedChannel();
  g.font = "11px DejaVu Sans Mono, monospace";
  g.fillStyle = sel.color;
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (let i = 0; i <= YDIVS; i++) {
    const v = (sel.offset ?? 0) + (YDIVS / 2 - i) * (sel.div ?? 1);
    g.fillText(fmtValue(Math.abs(v) < (sel.div ?? 1) * 1e-6 ? 0 : v, sel.unit), x0 - 4, y0 + (ph * i) / YDIVS);
  }

  g.save();
  g.beginPath();
  g.rect(x0, y0, pw, ph);
  g.clip();
  for (const ch of CHANNELS) {
    if (!ch.on) continue;
    ch.scaleLabel.textContent = ` ${fmtValue(ch.div ?? NaN, ch.unit)}/div` + (ch.ac ? " AC" : ` @ ${fmtValue(ch.offset ?? NaN, ch.unit)}`);
    const y = yOf(ch);
    const ac = ch.ac ? meanOf(ch, i0, i1) : 0;
    g.strokeStyle = ch.color;
    g.lineWidth = 1.4;
    g.beginPath();
    let col = -1, mn = 0, mx = 0, pen = false;
    const flush = () => {
      if (col < 0) return;
      if (!pen) { g.moveTo(col, y(mn)); pen = true; } else g.lineTo(col, y(mn));
      if (mx !== mn) g.lineTo(col, y(mx));
    };
    for (let i = i0; i < i1; i++) {
      const v = value(ch, i) - ac;
      if (!isFinite(v)) { flush(); col = -1; pen = false; continue; }
      const px = Math.round(x(d.get("t", i)));
      if (px !== col) { flush(); col = px; mn = mx = v; } else { if (v < mn) mn = v; if (v > mx) mx = v; }
    }
    flush();
    g.stroke();
  }
  g.restore();

  // State and fault changes; the operator's actions at the foot.
  g.textBaseline = "top";
  g.textAlign = "left";
  for (const e of view.events) {
    if (e.t < start || e.t > end) continue;
    const ex = Math.round(x(e.t)) + 0.5;
    g.strokeStyle = e.bad ? "#f87171" : "#64748b";
    g.setLineDash([4, 4]);
    g.beginPath(); g.moveTo(ex, y0); g.lineTo(ex, y0 + ph); g.stroke();
    g.setLineDash([]);
    g.fillStyle = e.bad ? "#fecaca" : "#cbd5e1";
    g.fillText(e.text, ex + 4, y0 + 4);
  }
  g.textBaseline = "bottom";
  const labelEnds = [-Infinity, -Infinity];  // two rows, so close actions do not hide each other
  for (const e of view.log) {
    if (e.t < start || e.t > end) continue;
    const ax = Math.round(x(e.t)) + 0.5;
    g.fillStyle = "#fbbf24";
    g.beginPath(); g.moveTo(ax - 4, y0 + ph); g.lineTo(ax + 4, y0 + ph); g.lineTo(ax, y0 + ph - 6); g.fill();
    const label = e.text.replace(/^g_dcdc_config\./, "");
    const row = ax + 6 > labelEnds[0] ? 0 : ax + 6 > labelEnds[1] ? 1 : -1;
    if (row < 0) continue;
    g.fillStyle = "#fcd34d";
    g.fillText(label, ax + 6, y0 + ph - 2 - row * 13);
    labelEnds[row] = ax + 10 + g.measureText(label).width;
  }
  // Trigger point and level.
  const tmode = $("#trig-mode").value;
  if (tmode !== "free" && view.trigger !== null && view.trigger >= start && view.trigger <= end) {
    const tx = x(view.trigger);
    g.fillStyle = "#fbbf24";
    g.beginPath(); g.moveTo(tx - 5, y0 + ph + 1); g.lineTo(tx + 5, y0 + ph + 1); g.lineTo(tx, y0 + ph - 6); g.fill();
  }
  const tsrc = channelOf($("#trig-source").value);
  if (tmode !== "free" && tsrc) {
    const ly = Math.round(yOf(tsrc)(Number($("#trig-level").value))) + 0.5;
    g.strokeStyle = "#fbbf2488";
    g.setLineDash([2, 3]);
    g.beginPath(); g.moveTo(x0, ly); g.lineTo(x0 + pw, ly); g.stroke();
    g.setLineDash([]);
  }
  // Cursors and the console's mark.
  g.strokeStyle = "#f0abfc";
  g.setLineDash([6, 3]);
  g.beginPath();
  for (const t of view.cursors.t ?? []) { const cx = Math.round(x(t)) + 0.5; g.moveTo(cx, y0); g.lineTo(cx, y0 + ph); }
  for (const v of view.cursors.y ?? []) { const cy = Math.round(yOf(sel)(v)) + 0.5; g.moveTo(x0, cy); g.lineTo(x0 + pw, cy); }
  g.stroke();
  g.setLineDash([]);
  if (view.marker !== null && view.marker >= start && view.marker <= end) {
    const mx = Math.round(x(view.marker)) + 0.5;
    g.strokeStyle = "#4ade80";
    g.lineWidth = 2;
    g.beginPath(); g.moveTo(mx, y0); g.lineTo(mx, y0 + ph); g.stroke();
    g.lineWidth = 1;
  }
  if (view.box) {
    g.fillStyle = "#38bdf833";
    const bx = Math.min(view.box.a, view.box.b), bw = Math.abs(view.box.b - view.box.a);
    g.fillRect(bx, y0, bw, ph);
  }
  // Time axis.
  g.fillStyle = "#8796b0";
  g.textAlign = "center";
  g.textBaseline = "top";
  for (let i = 0; i <= DIVS; i += 2) g.fillText(fmtTime(start + (span * i) / DIVS), x0 + (pw * i) / DIVS, y0 + ph + 6);

  const mode = view.held ? "held" : view.trigger !== null ? "triggered" : "live";
  $("#scope-foot").textContent = `${mode} · ${fmtTime(span / DIVS)}/div · sampled every ${fmtTime(view.status?.sample_period ?? 0.001)}` +
    (view.decimation > 1 ? ` (1 in ${view.decimation} sent)` : "") +
    " · wheel: zoom at the mouse · drag: pan · shift-drag: zoom to a box · drag a cursor to move it";
}

// ---- zoom at the mouse, box zoom, pan, cursor drags
function timeAtX(px) {
  const { x0, pw } = plotBox();
  const { start, span } = windowNow();
  return start + ((px - x0) / pw) * span;
}
function hold(end) { view.held = { end }; $("#hold").classList.add("active"); }
canvas.addEventListener("wheel", (ev) => {
  ev.preventDefault();
  const r = canvas.getBoundingClientRect();
  const tm = timeAtX(ev.clientX - r.left);
  const { end } = windowNow();
  const factor = ev.deltaY > 0 ? 1.25 : 0.8;
  const span = Math.min(Math.max(view.span * factor, 1e-5), 2000);
  hold(tm + (end - tm) * (span / view.span));
  view.span = span;
}, { passive: false });
let drag = null;
canvas.addEventListener("pointerdown", (ev) => {
  const r = canvas.getBoundingClientRect();
  const px = ev.clientX - r.left, py = ev.clientY - r.top;
  const { x0, y0, pw, ph } = plotBox();
  const { start, end, span } = windowNow();
  const x = (t) => x0 + ((t - start) / span) * pw;
  // A cursor within 5 px is grabbed first.
  for (const k of [0, 1]) {
    if (view.cursors.t && Math.abs(x(view.cursors.t[k]) - px) < 5) { drag = { cursor: "t", k }; return; }
    if (view.cursors.y) {
      const ch = selectedChannel();
      const cy = y0 + ph / 2 - ((view.cursors.y[k] - (ch.offset ?? 0)) / (ch.div ?? 1)) * (ph / YDIVS);
      if (Math.abs(cy - py) < 5) { drag = { cursor: "y", k }; return; }
    }
  }
  if (ev.shiftKey) { view.box = { a: px, b: px }; drag = { box: true }; return; }
  drag = { x: ev.clientX, end, span };
  canvas.setPointerCapture?.(ev.pointerId);
});
window.addEventListener("pointerup", () => {
  if (drag?.box && view.box) {
    const a = timeAtX(Math.min(view.box.a, view.box.b)), b = timeAtX(Math.max(view.box.a, view.box.b));
    if (b - a > 1e-6) { hold(b); view.span = b - a; }
    view.box = null;
  }
  drag = null;
});
canvas.addEventListener("pointermove", (ev) => {
  const r = canvas.getBoundingClientRect();
  const px = ev.clientX - r.left, py = ev.clientY - r.top;
  const { x0, y0, pw, ph } = plotBox();
  // The value under the mouse, of the selected channel.
  const ch = selectedChannel();
  const level = (ch.offset ?? 0) + ((y0 + ph / 2 - py) / (ph / YDIVS)) * (ch.div ?? 1);
  $("#under-mouse").textContent = px >= x0 && px <= x0 + pw && py >= y0 && py <= y0 + ph
    ? `${fmtTime(timeAtX(px))} · ${fmtValue(level, ch.unit)}` : "";
  if (!drag) return;
  if (drag.cursor === "t") view.cursors.t[drag.k] = timeAtX(px);
  else if (drag.cursor === "y") view.cursors.y[drag.k] = level;
  else if (drag.box) view.box.b = px;
  else if (Math.abs(ev.clientX - drag.x) > 2) hold(drag.end - ((ev.clientX - drag.x) / pw) * drag.span);
});
$("#hold").addEventListener("click", () => {
  const d = view.data;
  if (view.held) { view.held = null; view.singleDone = false; }
  else view.held = { end: d.length ? d.last("t") : 0 };
  $("#hold").classList.toggle("active", !!view.held);
});

// ---- export: the window as CSV (the board's own format, full rate), PNG, SVG
function download(blob, name) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
function windowQuery() {
  const [from, to] = measureRange();
  const q = new URLSearchParams(location.search);
  q.set("from", String(from));
  q.set("to", String(to));
  return "?" + q.toString();
}
$("#export-csv").addEventListener("click", async () => {
  try {
    const res = await fetch("window.csv" + windowQuery());
    if (!res.ok) { toast("export failed: " + (await res.text())); return; }
    download(new Blob([await res.text()], { type: "text/csv" }), "window.csv");
  } catch (e) { toast("export failed: " + e.message); }
});
$("#export-png").addEventListener("click", () => {
  canvas.toBlob((blob) => blob ? download(blob, "scope.png") : toast("export failed: no picture"), "image/png");
});
// The SVG draws the same scope through a context that records paths.
$("#export-svg").addEventListener("click", () => {
  const { w, h } = plotBox();
  download(new Blob([svgOfScope(w, h)], { type: "image/svg+xml" }), "scope.svg");
});
function svgOfScope(w, h) {
  const parts = [];
  let path = "", style = {};
  const num = (v) => +v.toFixed(2);
  const g = {
    font: "", textAlign: "left", textBaseline: "alphabetic", lineWidth: 1, strokeStyle: "#000", fillStyle: "#000",
    setLineDash() {}, save() {}, restore() {}, clip() { path = ""; }, clearRect() {},
    beginPath() { path = ""; }, moveTo(x, y) { path += `M${num(x)} ${num(y)}`; }, lineTo(x, y) { path += `L${num(x)} ${num(y)}`; },
    rect(x, y, rw, rh) { path += `M${num(x)} ${num(y)}h${num(rw)}v${num(rh)}h${num(-rw)}Z`; },
    stroke() { if (path) parts.push(`<path d="${path}" fill="none" stroke="${this.strokeStyle}" stroke-width="${this.lineWidth}"/>`); },
    fill() { if (path) parts.push(`<path d="${path}" fill="${this.fillStyle}"/>`); },
    fillRect(x, y, rw, rh) { parts.push(`<rect x="${num(x)}" y="${num(y)}" width="${num(rw)}" height="${num(rh)}" fill="${this.fillStyle}"/>`); },
    fillText(t, x, y) {
      const anchor = { left: "start", right: "end", center: "middle" }[this.textAlign] ?? "start";
      const base = { top: "hanging", middle: "middle", bottom: "text-after-edge" }[this.textBaseline] ?? "auto";
      parts.push(`<text x="${num(x)}" y="${num(y)}" fill="${this.fillStyle}" font-family="monospace" font-size="11" text-anchor="${anchor}" dominant-baseline="${base}">${escapeHtml(String(t))}</text>`);
    },
    measureText(t) { return { width: String(t).length * 6.6 }; },
  };
  drawScope(g, w, h);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}"><rect width="100%" height="100%" fill="#050b17"/>${parts.join("")}</svg>`;
}

buildChannels();
buildTriggerSources();
renderLog();
connect();
requestAnimationFrame(draw);
