// The live view in a real browser: Debian's chromium, headless, driven by
// playwright-core. Loads the page on a running board, reads the boot report
// in its console, regulates the damped stage from the watch window, steps
// the load on the bench, saves the session and replays it with --scenario
// to the same console lines.
//
//   BRENLOW_VBOARD   the tool (set by ctest)
//   BRENLOW_CHROMIUM the browser (default: chromium on PATH)
//   BRENLOW_SCREENSHOT where to put a picture of the page (ctest: the build
//                    folder; scripts/pictures.sh makes docs/live-view.png)
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";

const WAIT_MS = 60_000;  // bound of every wait; never reached when things work

function findChromium() {
  if (process.env.BRENLOW_CHROMIUM) return existsSync(process.env.BRENLOW_CHROMIUM) ? process.env.BRENLOW_CHROMIUM : null;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  return null;
}

async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch {
    return null;
  }
}

// Starts the tool's live view and resolves with its URL once it listens.
function startLiveView(tool, args) {
  const child = spawn(tool, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  let stdout = "";
  child.stdout.on("data", (d) => { stdout += d; });
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the live view did not start: " + stderr)), WAIT_MS);
    child.stderr.on("data", (d) => {
      stderr += d;
      const m = /live view on (http:\/\/\S+)/.exec(stderr);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`the tool exited (${code}): ${stderr}`)); });
  });
  return { child, url, output: () => ({ stdout, stderr }) };
}

// Complete lines only, as a terminal shows them.
function lines(text) {
  const all = text.replace(/\r\n/g, "\n").split("\n");
  all.pop();
  return all;
}

// The node version is checked before playwright-core is loaded: a release
// that needs a newer node may end the process while it loads.
const NODE_NEEDED = 18;  // tests/browser/package.json's engines
const tool = process.env.BRENLOW_VBOARD;
const chromiumPath = findChromium();
const nodeMajor = Number(process.versions.node.split(".")[0]);
const playwright = nodeMajor >= NODE_NEEDED ? await loadPlaywright() : null;
const skip = !tool ? "BRENLOW_VBOARD is not set (run through ctest)"
  : nodeMajor < NODE_NEEDED ? `node ${process.versions.node} is older than playwright-core needs (${NODE_NEEDED} or later)`
  : !chromiumPath ? "no chromium installed (apt-get install chromium, or set BRENLOW_CHROMIUM); scripts/setup.sh --tests installs it"
  : !playwright ? "playwright-core is not installed in tests/browser (scripts/setup.sh --tests runs npm ci there)"
  : false;

test("live view: console, watch window, scope, bench and a saved session that replays", { skip, timeout: 240_000 }, async () => {
  // The README's command (with a free port and a quicker pace).
  const live = startLiveView(tool, ["--web", "0", "--stage", "damped", "--plant", "dcr=200m", "--speed", "4"]);
  const work = mkdtempSync(join(tmpdir(), "brenlow-live-"));
  let browser;
  let passed = false;
  try {
    const url = await live.url;
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/$/, "bound to loopback only");
    browser = await playwright.chromium.launch({
      executablePath: chromiumPath,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(url);
    const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 50 });

    // The boot report, in the page's terminal.
    await until(() => document.querySelector("#console").textContent.includes("Runtime service active."));
    assert.match(await page.textContent("#console"), /HRTIM DLL: ready/);

    // The watch window: close the input switch at the start, and pick
    // closed loop by its name. The firmware starts with no soft start, so a
    // start that meets the stage in an unlucky phase trips (a few in a
    // hundred on this stage): then, as on a bench, reset and try again.
    const field = (path) => page.locator(`#watch tr[data-path="${path}"] td.value input`);
    const regulated = () => {
      const d = window.liveView.data;
      const n = d.length;
      if (n < 50 || d.last("state") !== 3) return false;
      let sum = 0;
      for (let i = n - 50; i < n; i++) sum += d.get("vout", i);
      return Math.abs(sum / 50 - 3.3) < 0.15;  // "about 3.3 V": the loop settles within a few percent
    };
    let attempts = 0;
    for (;;) {
      attempts++;
      await field("g_dcdc_config.connect_usbpd_input").fill("1");
      await field("g_dcdc_config.connect_usbpd_input").press("Enter");
      await until(() => window.liveView.watch["g_dcdc_config.connect_usbpd_input"] === 1);
      await page.locator('#watch tr[data-path="g_dcdc_config.mode"] select').selectOption({ label: "closed loop" });
      // The scope's data: vout rises to the set point and the state is running.
      const outcome = await until(() => {
        const d = window.liveView.data;
        const n = d.length;
        if (window.liveView.status.state === 4) return "tripped";
        if (n < 50 || d.last("state") !== 3) return false;
        let sum = 0;
        for (let i = n - 50; i < n; i++) sum += d.get("vout", i);
        return Math.abs(sum / 50 - 3.3) < 0.15 ? "regulated" : false;
      });
      if ((await outcome.jsonValue()) === "regulated") break;
      assert.ok(attempts < 4, "the closed-loop start tripped three times: " + await page.textContent("#console"));
      const generation = await page.evaluate(() => window.liveView.status.generation);
      await page.click("#reset");
      await until((g) => window.liveView.status.generation > g &&
                         document.querySelector("#console").textContent.includes("Runtime service active."), generation);
    }

    // A load step on the bench, logged with its simulated time.
    await page.fill("#load-r", "22");
    await page.locator('form[data-event="load_r"] button').click();
    await until(() => [...document.querySelectorAll("#log li")].some((li) => li.textContent.includes("load 22 ohm")));
    const stepAt = await page.evaluate(() => window.liveView.log.find((e) => e.text === "load 22 ohm").t);
    // Two status lines after the step, still regulating.
    await until((t) => window.liveView.data.last("t") > t + 1.0, stepAt);
    await until(regulated);
    // The picture: 5 s on screen, from the PWM test through the closed-loop
    // start to the load step.
    await page.selectOption("#timebase", "0.5");
    await page.waitForTimeout(300);  // let the scope draw the last update before the picture
    await page.evaluate(() => scrollTo(0, 0));
    await page.screenshot({ path: process.env.BRENLOW_SCREENSHOT || join(work, "live-view.png"), fullPage: true });

    // Pause, so the page's console and the saved session end together; save.
    await page.click("#pause");
    await until(() => window.liveView.status.paused);
    await page.waitForTimeout(200);  // one more update after the pause took hold
    const download = page.waitForEvent("download", { timeout: WAIT_MS });
    await page.click("#save");
    const saved = join(work, "session.toml");
    await (await download).saveAs(saved);
    const scenario = readFileSync(saved, "utf8");
    assert.match(scenario, /stage = "damped"/);
    assert.match(scenario, /^"?dcr"? = "200m"$/m);
    assert.match(scenario, /"g_dcdc_config.mode" = 2/);
    assert.match(scenario, /"plant.load_r" = 22/);
    const liveConsole = await page.evaluate(() => window.liveView.consoleRaw);
    assert.deepEqual(errors, [], "no script errors on the page");

    // The replay: same console lines, up to where the session was saved.
    const replay = spawnSync(tool, ["--scenario", saved], { encoding: "utf8", timeout: WAIT_MS });
    assert.equal(replay.status, 0, replay.stderr);
    const replayed = lines(replay.stdout);
    const shown = lines(liveConsole);
    assert.ok(replayed.length >= 12, "boot report and status lines: " + replay.stdout);
    assert.ok(replayed.some((l) => l.includes("state=running")), replay.stdout);
    // The replay closes its last line at the end; the page's may still be open.
    const common = Math.min(replayed.length, shown.length);
    assert.ok(common >= replayed.length - 1, `the page showed ${shown.length} lines, the replay ${replayed.length}`);
    assert.deepEqual(replayed.slice(0, common), shown.slice(0, common));
    passed = true;
  } finally {
    if (browser) await browser.close();
    live.child.kill("SIGINT");
    // Kept when the test failed, for a look at what it left.
    if (passed) rmSync(work, { recursive: true, force: true });
    else console.log(`# scratch kept: ${work} (the test failed)`);
  }
});

// A live view and a browser on it, closed again whatever the test does.
async function withLiveView(args, body) {
  const live = startLiveView(tool, args);
  const work = mkdtempSync(join(tmpdir(), "brenlow-live-"));
  let browser;
  try {
    const url = await live.url;
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: ["--disable-gpu", "--no-first-run"] });
    const open = async () => {
      const page = await browser.newPage({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(e.message));
      await page.goto(url);
      // A failed command must be handled on the page, never left as a rejection.
      await page.evaluate(() => {
        window.rejections = [];
        addEventListener("unhandledrejection", (e) => window.rejections.push(String(e.reason)));
      });
      page.until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 50 });
      await page.until(() => window.liveView.status && window.liveView.hello);
      return page;
    };
    await body({ url, open, work, browser, live });
  } finally {
    if (browser) await browser.close();
    live.child.kill("SIGINT");
    rmSync(work, { recursive: true, force: true });
  }
}

const rowInputs = (path) => `#watch tr[data-path="${path}"] td.value input`;

async function addWatch(page, path) {
  await page.fill("#add-path", path);
  await page.click("#add-watch button");
}

test("live view: never a wrong value", { skip, timeout: 120_000 }, async () => {
  await withLiveView(["--web", "0", "--stage", "damped", "--speed", "4"], async ({ open }) => {
    const page = await open();
    const until = page.until;

    // The record's limits added again: both rows show the board's value,
    // and an edit through either shows in both.
    const limit = rowInputs("g_dcdc_config.limits.max_vout_mv");
    await until((sel) => document.querySelector(sel)?.value !== "", limit);
    const before = await page.inputValue(limit);
    await addWatch(page, "g_dcdc_config.limits");
    await until((sel) => document.querySelectorAll(sel).length === 2, limit);
    await until((sel) => [...document.querySelectorAll(sel)].every((i) => i.value !== ""), limit);
    assert.deepEqual(await page.locator(limit).evaluateAll((all) => all.map((i) => i.value)), [before, before]);
    await page.locator(limit).nth(1).fill("4100");
    await page.locator(limit).nth(1).press("Enter");
    await until((sel) => [...document.querySelectorAll(sel)].every((i) => i.value === "4100"), limit);
    // Removing the added tree leaves the record's own row read.
    await page.click('#watch tr[data-path="g_dcdc_config.limits"] .remove');
    await until((sel) => document.querySelectorAll(sel).length === 1, limit);
    await page.locator(limit).fill("4200");
    await page.locator(limit).press("Enter");
    await until((sel) => document.querySelector(sel).value === "4200", limit);

    // A table larger than the window: refused whole, and the window still
    // takes a variable after it.
    await addWatch(page, "Stack_Mem");
    await until(() => document.querySelector("#toast").textContent.includes("nothing was added"));
    assert.equal(await page.locator('#watch tr[data-path="Stack_Mem"]').count(), 0);
    await addWatch(page, "s_ms_ticks");
    await until((sel) => document.querySelector(sel)?.value > 0, rowInputs("s_ms_ticks"));

    // Another tab adds and removes the same variable: this tab's row goes on.
    const other = await open();
    await addWatch(other, "s_ms_ticks");
    await other.until((sel) => document.querySelector(sel)?.value > 0, rowInputs("s_ms_ticks"));
    await other.click('#watch tr[data-path="s_ms_ticks"] .remove');
    await other.until(() => !("s_ms_ticks" in window.liveView.watch));
    const ticks = await page.evaluate(() => window.liveView.watch.s_ms_ticks);
    await until((t) => window.liveView.watch.s_ms_ticks > t + 100, ticks);
    await other.close();

    // The bench after a reset shows the preset's, as the board has it.
    const presetLoad = await page.inputValue("#load-r");
    await page.click("#source-on");
    await until(() => document.querySelector("#source-on").textContent === "disconnected");
    await page.fill("#load-r", "22");
    await page.locator('form[data-event="load_r"] button').click();
    await until(() => window.liveView.status.bench.load_r === 22);
    await page.fill("#load-r", "-1");  // refused: a toast, no rejection
    await page.locator('form[data-event="load_r"] button').click();
    await until(() => /load_r/.test(document.querySelector("#toast").textContent));
    let generation = await page.evaluate(() => window.liveView.status.generation);
    await page.click("#reset");
    await until((g) => window.liveView.status.generation > g, generation);
    await until((load) => document.querySelector("#source-on").textContent === "connected" &&
                          document.querySelector("#load-r").value === load, presetLoad);

    // A CPU fault: the report on the page; Reset rebuilds the board.
    await addWatch(page, "__stdout.put");
    await page.locator(rowInputs("__stdout.put")).fill("0x30000000");
    await page.locator(rowInputs("__stdout.put")).press("Enter");
    await until(() => !document.querySelector("#cpu-fault").hidden);
    assert.match(await page.textContent("#cpu-fault-report"), /CPU fault at 0x[0-9A-F]{8}[\s\S]*r0 /);
    generation = await page.evaluate(() => window.liveView.status.generation);
    await page.click("#cpu-fault-reset");
    await until((g) => window.liveView.status.generation > g && document.querySelector("#cpu-fault").hidden &&
                       document.querySelector("#console").textContent.includes("Runtime service active."), generation);

    assert.deepEqual(await page.evaluate(() => window.rejections), [], "every failed command handled");
    assert.deepEqual(page.errors, [], "no script errors");
  });
});

// The numbers in a measurement cell ("0.7951 mV (0.02 %)", "8.006 ms"), in
// base units.
function cellValue(text) {
  const m = /(-?[\d.]+)\s*(m|µ)?(V|A|s)\b/.exec(text);
  assert.ok(m, "no value in " + JSON.stringify(text));
  return Number(m[1]) * (m[2] === "m" ? 1e-3 : m[2] === "µ" ? 1e-6 : 1);
}

function csvRows(text) {
  return text.trim().split("\n").slice(1).map((line) => line.split(","));
}

test("live view: a scope to measure with, traces of variables, export and a console tied to time", { skip, timeout: 120_000 }, async () => {
  // The README's load step from the bench, the loop started at main.
  const start = ["--stage", "damped", "--plant", "dcr=200m", "--set", "g_dcdc_config.connect_usbpd_input=1",
                 "--set", "g_dcdc_config.mode=2"];
  // At twice real time the page gets every sample even on a busy machine
  // (it is thinned only for a reader a second behind).
  await withLiveView(["--web", "0", "--speed", "2", ...start], async ({ url, open, work, browser }) => {
    const page = await open();
    const until = page.until;

    // A watched variable on a trace: the millisecond counter follows time.
    await addWatch(page, "s_ms_ticks");
    await page.click('#watch tr[data-path="s_ms_ticks"] .plot');
    await until(() => window.liveView.vars.includes("s_ms_ticks"));

    // Regulating (the start-up is over), a single shot on vout rising
    // through 3.345 V is armed; the step to 22 ohm lifts vout from 3.328 V
    // to 3.36 V.
    await until(() => window.liveView.data.length && window.liveView.data.last("t") > 0.5);
    await page.selectOption("#timebase", "0.5");
    await page.selectOption("#trig-source", "vout");
    await page.selectOption("#trig-slope", "rise");
    await page.fill("#trig-level", "3.345");
    await page.selectOption("#trig-mode", "single");
    await page.fill("#load-r", "22");
    await page.locator('form[data-event="load_r"] button').click();
    await until(() => window.liveView.log.some((e) => e.text === "load 22 ohm"));
    const stepAt = await page.evaluate(() => window.liveView.log.find((e) => e.text === "load 22 ohm").t);
    await until(() => window.liveView.singleDone);
    const shot = await page.evaluate(() => ({ trigger: window.liveView.trigger, window: windowNow(),
                                              state: document.querySelector("#trig-state").textContent }));
    assert.ok(shot.trigger > stepAt && shot.trigger < stepAt + 0.0025, `triggered at ${shot.trigger}, the step at ${stepAt}`);
    assert.ok(Math.abs(shot.window.start + shot.window.span / 2 - shot.trigger) < 1e-9, "at 50 % of the screen");
    assert.equal(shot.state, "stopped");

    await until((t) => window.liveView.data.last("t") > t + 1.55, stepAt);
    await page.click("#pause");
    await until(() => window.liveView.status.paused);
    const traced = await page.evaluate(() => {
      const d = window.liveView.data, c = "var" + window.liveView.vars.indexOf("s_ms_ticks");
      const out = [];
      for (let i = 0; i < d.length; i++) if (Number.isFinite(d.get(c, i))) out.push([d.get("t", i), d.get(c, i)]);
      return out;
    });
    assert.ok(traced.length > 1000, `only ${traced.length} points of the traced variable`);
    for (const [t, ticks] of traced) assert.ok(Math.abs(ticks - t * 1000) <= 1.5, `s_ms_ticks ${ticks} at ${t} s`);

    // The step measured between the time cursors, with a band of 0.05 %.
    const [from, to] = [stepAt - 0.0005, stepAt + 1.5005];
    await page.click("#cur-t");
    await page.fill("#t1", String(from));
    await page.press("#t1", "Enter");
    await page.fill("#t2", String(to));
    await page.press("#t2", "Enter");
    await page.check("#meas-cursors");
    await page.fill("#band", "0.05");
    await page.press("#band", "Enter");
    await until((x) => document.querySelector("#m-step-at").textContent.startsWith(String(+x.toFixed(4))), from);
    // A frame drawn after the band was set: the table may still show one
    // drawn with the cursors but the old band.
    await until(() => { const s = window.liveView.step; return s && Math.abs(s.band / Math.abs(s.settled) - 0.0005) < 1e-9; });
    const shown = await page.evaluate(() => ({
      overshoot: document.querySelector("#m-overshoot").textContent,
      undershoot: document.querySelector("#m-undershoot").textContent,
      settling: document.querySelector("#m-settling").textContent,
    }));

    // The saved session replayed with --csv: the board's own CSV of it.
    const saving = page.waitForEvent("download", { timeout: WAIT_MS });
    await page.click("#save");
    const scenario = join(work, "session.toml");
    await (await saving).saveAs(scenario);
    const boardCsv = join(work, "board.csv");
    const run = spawnSync(tool, ["--scenario", scenario, "--csv", boardCsv], { encoding: "utf8", timeout: WAIT_MS });
    assert.equal(run.status, 0, run.stderr);
    const board = csvRows(readFileSync(boardCsv, "utf8")).filter((r) => Number(r[0]) >= from && Number(r[0]) <= to);
    const download = page.waitForEvent("download", { timeout: WAIT_MS });
    await page.click("#export-csv");
    const exported = join(work, "window.csv");
    await (await download).saveAs(exported);
    const text = readFileSync(exported, "utf8");
    assert.equal(text.split("\n")[0], readFileSync(boardCsv, "utf8").split("\n")[0], "the board's header");
    assert.equal(csvRows(text).length, board.length);
    assert.deepEqual(csvRows(text), board, "the window's rows are the board's own");

    // The same measurements from the board's rows: the settled value is the
    // mean of the last tenth, settling is when vout last leaves the band.
    const t = board.map((r) => Number(r[0])), v = board.map((r) => Number(r[3]));
    const onPage = await page.evaluate(([a, b]) => {
      const d = window.liveView.data;
      let n = 0;
      for (let i = 0; i < d.length; i++) if (d.get("t", i) >= a && d.get("t", i) <= b) n++;
      return n;
    }, [from, to]);
    assert.equal(onPage, board.length, "the page measured every sample of the range");
    const tail = t.findIndex((x) => x >= to - (to - from) * 0.1);
    const settled = v.slice(tail).reduce((a, b) => a + b, 0) / (v.length - tail);
    const last = v.reduce((at, x, i) => (Math.abs(x - settled) > settled * 0.0005 ? i : at), -1);
    // To the digits the table shows (four or five significant ones).
    const close = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= Math.max(tol, Math.abs(b) * 5e-4), `${what}: page ${a}, board ${b}`);
    close(cellValue(shown.overshoot), Math.max(...v) - settled, 2e-6, "overshoot");
    close(cellValue(shown.undershoot), settled - Math.min(...v), 2e-6, "undershoot");
    close(cellValue(shown.settling), t[last + 1] - from, 2e-5, "settling time");
    assert.ok(cellValue(shown.undershoot) > 0.03, "the step from 11 to 22 ohm lifts vout from below: " + shown.undershoot);

    // Console lines carry their simulated time; a click marks it on the scope.
    const line = page.locator("#console .line", { hasText: "mode=closed-loop" }).first();
    const at = Number(await line.getAttribute("data-t"));
    assert.ok(at > 0 && at < to, "a status line's time: " + at);
    await line.click();
    await until((x) => window.liveView.marker === x && document.querySelector("#console .line.marked"), at);
    const { start, end } = await page.evaluate(() => windowNow());
    assert.ok(start <= at && at <= end, "the marked time is on screen");

    // PNG and SVG of the scope.
    for (const [id, name, magic] of [["#export-png", "scope.png", "\x89PNG"], ["#export-svg", "scope.svg", "<svg"]]) {
      const d = page.waitForEvent("download", { timeout: WAIT_MS });
      await page.click(id);
      const file = join(work, name);
      await (await d).saveAs(file);
      assert.equal(readFileSync(file, "latin1").slice(0, magic.length), magic, name);
    }
    await page.screenshot({ path: process.env.BRENLOW_SCREENSHOT_SCOPE || join(work, "scope.png"), fullPage: true });

    // Another site's page cannot show the live view in a frame.
    const framing = await browser.newPage();
    await framing.setContent(`<iframe src="${url}" onload="this.dataset.loaded = 1"></iframe>`);
    await framing.waitForFunction(() => document.querySelector("iframe").dataset.loaded, null, { timeout: WAIT_MS, polling: 50 });
    const framed = framing.frames().find((f) => f !== framing.mainFrame());
    assert.equal(await framed.evaluate(() => !!document.querySelector("#scope")), false, "the page showed inside a frame");

    assert.deepEqual(await page.evaluate(() => window.rejections), []);
    assert.deepEqual(page.errors, []);
  });
});
