// The launcher page in headless Chromium against a fake shell interface.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { scriptHash, startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(process.env.KESTROW_UI_DIR || join(here, "..", "..", "ui"));
// Screenshots go to the build folder (ctest sets it), else a new temporary one.
const outputDir = process.env.KESTROW_UI_OUTPUT || mkdtempSync(join(tmpdir(), "kestrow-ui-"));
const fakeShell = join(here, "fake_shell.js");

let browser;
let server;

before(async () => {
  mkdirSync(outputDir, { recursive: true });
  server = await startServer(uiDir);
  // launch() gives every run a fresh temporary profile. Scroll bars stay in
  // the screenshots. Chromium makes a scrolling region a Tab stop by itself,
  // which the window's engine does not: tests check the stops the page sets.
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: ["--hide-scrollbars"],
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The window's content area in CSS pixels at a text scale. GDK_DPI_SCALE makes
// WebKitGTK zoom the whole page, not only the text: at 1.5 the 720 x 440
// window lays out as 480 x 293 CSS pixels drawn 1.5 times larger, which is
// what a smaller viewport at that device scale factor reproduces.
const windowAt = (scale) => ({
  viewport: { width: Math.round(720 / scale), height: Math.floor(440 / scale) },
  deviceScaleFactor: scale,
});

// A fresh page; `answers` pre-loads the fake's table of automatic answers.
async function openPage({ withShell = true, answers = {}, scale = 1 } = {}) {
  const context = await browser.newContext(windowAt(scale));
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    // The browser asks for a site icon of its own accord; the page names none.
    if (m.location().url.endsWith("/favicon.ico")) return;
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push("pageerror: " + e.message));
  if (withShell) {
    await page.addInitScript({ path: fakeShell });
    await page.addInitScript((table) => { window.__fake.answers = table; }, answers);
  }
  await page.goto(server.url);
  return { page, context, problems };
}

const snapshot = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    let currentMode;
    try {
      currentMode = mode; // the page script's own state
    } catch {
      currentMode = undefined;
    }
    return {
      status: $("status").textContent,
      error: $("status").classList.contains("error"),
      button: $("action").textContent,
      enabled: !$("action").disabled,
      mode: currentMode,
      bar: !$("bar").hidden,
      // As the style object serialises it: the page writes "50.0%", it reads back "50%".
      width: $("bar-fill").style.width,
      meta: $("meta").textContent,
      notes: $("notes").hidden ? null : $("notes-text").textContent,
      notice: $("launcher-update").hidden ? null : $("launcher-update").textContent,
      calls: window.__fake ? window.__fake.calls.slice() : [],
    };
  });

// Waits (with a deadline) until the listed fields match, then asserts them.
async function until(page, expected) {
  await page
    .waitForFunction(
      (exp) => {
        const $ = (id) => document.getElementById(id);
        const now = {
          status: $("status").textContent,
          button: $("action").textContent,
          enabled: !$("action").disabled,
          calls: window.__fake?.calls,
          width: $("bar-fill").style.width,
        };
        return Object.entries(exp).every(([k, v]) => !(k in now) || JSON.stringify(now[k]) === JSON.stringify(v));
      },
      expected,
      { timeout: 10_000, polling: 10 },
    )
    .catch(() => {});
  const state = await snapshot(page);
  const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, state[k]]));
  assert.deepEqual(picked, expected);
  return state;
}

const settle = (page, name, ok, value) =>
  page.evaluate(([n, o, v]) => window.__fake.settle(n, o, v), [name, ok, value ?? null]);
const emit = (page, downloaded, total) =>
  page.evaluate(([d, t]) => window.__fake.emit("progress", { downloaded: d, total: t }), [downloaded, total]);
// The page sets its Tab stops at the next frame after a text changes.
const nextFrame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
const shot = (page, name) => page.screenshot({ path: join(outputDir, `${name}.png`) });

const status = (over = {}) => ({
  platform: "windows",
  manifest_url: "https://updates.example.test/manifest.json",
  installed: null,
  latest_version: "0.4.2",
  notes: null,
  needs_update: true,
  server: "play.example.test:7777",
  launcher_update: null,
  ...over,
});

const MB = 1048576;

describe("state table", () => {
  test("parsed state without the shell interface", async () => {
    const { page, context, problems } = await openPage({ withShell: false });
    const state = await snapshot(page);
    assert.equal(state.status, "Checking for updates\u2026");
    assert.equal(state.button, "Please wait");
    assert.equal(state.enabled, false);
    assert.equal(state.bar, false);
    assert.equal(state.notes, null);
    assert.equal(state.notice, null);
    // The script stops at its first statement, on the missing interface.
    assert.equal(problems.length, 1, problems.join("\n"));
    assert.match(problems[0], /^pageerror: .*kestrow/);
    await shot(page, "00-parsed");
    await context.close();
  });

  test("checking on load", async () => {
    const { page, context, problems } = await openPage();
    const state = await until(page, { calls: ["check"] });
    assert.deepEqual(
      { status: state.status, error: state.error, button: state.button, enabled: state.enabled, mode: state.mode, bar: state.bar },
      { status: "Checking for updates\u2026", error: false, button: "Please wait", enabled: false, mode: "check", bar: false },
    );
    await shot(page, "01-checking");
    assert.deepEqual(problems, []);
    await context.close();
  });

  const answers = [
    {
      name: "ready to install",
      answer: status({ installed: null, needs_update: true }),
      expect: { status: "Ready to install 0.4.2", button: "Install", mode: "install",
                meta: "Server play.example.test:7777 \u00b7 not installed" },
    },
    {
      name: "update available",
      answer: status({ installed: { version: "0.4.1", exe: "Kestrow.exe" }, needs_update: true,
                       notes: "Faster loading.\nNew map: Harbour.\n\n- Fixed a crash on exit", launcher_update: "https://updates.example.test/launcher-0.2.0.exe" }),
      expect: { status: "Update available: 0.4.2", button: "Update", mode: "install",
                meta: "Server play.example.test:7777 \u00b7 installed 0.4.1",
                notes: "Faster loading.\nNew map: Harbour.\n\n- Fixed a crash on exit",
                notice: "A newer launcher is available: https://updates.example.test/launcher-0.2.0.exe" },
    },
    {
      name: "up to date",
      answer: status({ installed: { version: "0.4.2", exe: "Kestrow.exe" }, needs_update: false, notes: "Balance changes." }),
      expect: { status: "Up to date (0.4.2)", button: "Play", mode: "play",
                meta: "Server play.example.test:7777 \u00b7 installed 0.4.2", notes: "Balance changes." },
    },
  ];
  answers.forEach(({ name, answer, expect }, i) => {
    test(name, async () => {
      const { page, context, problems } = await openPage({ answers: { check: { ok: answer } } });
      const state = await until(page, { status: expect.status });
      assert.deepEqual(state, {
        error: false, enabled: true, bar: false, width: "", notes: null, notice: null, calls: ["check"], ...expect,
      });
      await shot(page, `0${i + 2}-${name.replaceAll(" ", "-")}`);
      assert.deepEqual(problems, []);
      await context.close();
    });
  });

  test("check failed, then Retry checks again", async () => {
    const { page, context } = await openPage();
    await until(page, { calls: ["check"] });
    await settle(page, "check", false, "Could not reach the update server: Connection refused");
    const failed = await until(page, { status: "Could not reach the update server: Connection refused" });
    assert.deepEqual(
      { error: failed.error, button: failed.button, enabled: failed.enabled, mode: failed.mode, bar: failed.bar },
      { error: true, button: "Retry", enabled: true, mode: "check", bar: false },
    );
    const colour = await page.$eval("#status", (e) => getComputedStyle(e).color);
    assert.equal(colour, "rgb(224, 122, 106)");
    await shot(page, "05-check-failed");

    await page.click("#action");
    const again = await until(page, { calls: ["check", "check"], status: "Checking for updates\u2026" });
    assert.equal(again.error, false);
    assert.equal(await page.$eval("#status", (e) => getComputedStyle(e).color), "rgb(232, 228, 216)");
    assert.equal(again.button, "Please wait");
    assert.equal(again.enabled, false);
    await context.close();
  });
});

describe("install", () => {
  test("downloads with progress, then checks again and offers Play", async () => {
    const { page, context, problems } = await openPage();
    await until(page, { calls: ["check"] });
    await settle(page, "check", true, status());
    await until(page, { button: "Install" });

    await page.click("#action");
    // The check's text stays until the first event.
    let state = await until(page, { calls: ["check", "install"], button: "Downloading" });
    assert.deepEqual(
      { status: state.status, enabled: state.enabled, mode: state.mode, bar: state.bar },
      { status: "Ready to install 0.4.2", enabled: false, mode: "install", bar: true },
    );

    await emit(page, 524288, MB);
    state = await until(page, { status: "Downloading\u2026 0.5 MB of 1.0 MB", width: "50%" });
    assert.equal(state.error, false);
    await page.waitForFunction(() => {
      const fill = document.getElementById("bar-fill").getBoundingClientRect().width;
      const bar = document.getElementById("bar").getBoundingClientRect().width;
      return Math.abs(fill - bar / 2) < 1;
    });
    await shot(page, "06-downloading");

    await settle(page, "install", true, { version: "0.4.2", exe: "Kestrow.exe" });
    state = await until(page, { calls: ["check", "install", "check"], status: "Checking for updates\u2026" });
    assert.deepEqual(
      { button: state.button, enabled: state.enabled, mode: state.mode, bar: state.bar },
      { button: "Please wait", enabled: false, mode: "check", bar: false },
    );
    await settle(page, "check", true, status({ installed: { version: "0.4.2", exe: "Kestrow.exe" }, needs_update: false }));
    await until(page, { status: "Up to date (0.4.2)", button: "Play", enabled: true });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a page loaded during an install shows it running until its check answers", async () => {
    const { page, context, problems } = await openPage();
    await until(page, { calls: ["check"], button: "Please wait" });
    await emit(page, 3 * MB, 24 * MB);
    let state = await until(page, { status: "Downloading\u2026 3.0 MB of 24.0 MB", button: "Downloading" });
    assert.deepEqual(
      { enabled: state.enabled, mode: state.mode, bar: state.bar, width: state.width, meta: state.meta },
      { enabled: false, mode: "install", bar: true, width: "12.5%", meta: "" },
    );
    await emit(page, 12 * MB, 24 * MB);
    await until(page, { width: "50%", button: "Downloading", enabled: false });
    await shot(page, "06-downloading-after-reload");
    // The click on the disabled button does nothing.
    await page.click("#action", { force: true });
    await settle(page, "check", true, status({ installed: { version: "0.4.2", exe: "a" }, needs_update: false }));
    state = await until(page, { status: "Up to date (0.4.2)", button: "Play", enabled: true, calls: ["check"] });
    assert.deepEqual([state.bar, state.mode, state.meta], [false, "play", "Server play.example.test:7777 \u00b7 installed 0.4.2"]);

    // Outside a check an event leaves the button as it is.
    await page.click("#action");
    await emit(page, 24 * MB, 24 * MB);
    state = await snapshot(page);
    assert.deepEqual([state.button, state.enabled, state.mode], ["Play", true, "play"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a page loaded during an install shows what that install's page showed, then its end", async () => {
    const { page, context, problems } = await openPage();
    await until(page, { calls: ["check"], button: "Please wait" });
    const running = (over) =>
      page.evaluate((p) => window.__fake.emit("install-running", p), status({ notes: "Fixes", ...over }));
    // Before the install's first chunk: the check's text, as on the page that clicked.
    await running({ launcher_update: "https://updates.example.test/l.exe" });
    let state = await until(page, { status: "Ready to install 0.4.2", button: "Downloading", enabled: false });
    assert.deepEqual(
      { mode: state.mode, bar: state.bar, error: state.error, meta: state.meta, notes: state.notes, notice: state.notice },
      { mode: "install", bar: true, error: false, meta: "Server play.example.test:7777 \u00b7 not installed",
        notes: "Fixes", notice: "A newer launcher is available: https://updates.example.test/l.exe" },
    );
    // The check repeats the install's latest numbers, and the events go on.
    await emit(page, 1468006, 3040870);
    state = await until(page, { status: "Downloading\u2026 1.4 MB of 2.9 MB", width: "48.3%", enabled: false });
    await shot(page, "06-install-running-after-reload");
    await settle(page, "check", false, "Download interrupted: error decoding response body");
    state = await until(page, { status: "Download interrupted: error decoding response body", button: "Retry", enabled: true });
    assert.deepEqual(
      [state.error, state.bar, state.mode, state.meta, state.notes],
      [true, false, "check", "Server play.example.test:7777 \u00b7 not installed", "Fixes"],
    );
    // The install's own event may come before the announcement: the numbers stay.
    await page.click("#action");
    await until(page, { status: "Checking for updates\u2026", button: "Please wait" });
    await emit(page, 2 * MB, 3040870);
    await until(page, { status: "Downloading\u2026 2.0 MB of 2.9 MB", button: "Downloading" });
    await running({ notes: "Later", installed: { version: "0.4.1", exe: "a" } });
    state = await until(page, { status: "Downloading\u2026 2.0 MB of 2.9 MB", button: "Downloading", enabled: false });
    assert.deepEqual([state.meta, state.notes], ["Server play.example.test:7777 \u00b7 installed 0.4.1", "Later"]);
    await settle(page, "check", false, "The download was corrupted (checksum mismatch). Please try again.");
    await until(page, { button: "Retry", enabled: true });
    // Outside a check an announcement is not this page's business.
    await running({ notes: "Other", installed: null });
    state = await snapshot(page);
    assert.deepEqual([state.button, state.enabled, state.notes, state.bar, state.meta],
                     ["Retry", true, "Later", false, "Server play.example.test:7777 \u00b7 installed 0.4.1"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a check that fails after such progress hides the bar", async () => {
    const { page, context } = await openPage();
    await until(page, { calls: ["check"] });
    await emit(page, MB, 2 * MB);
    await until(page, { button: "Downloading" });
    await settle(page, "check", false, "Could not reach the update server: Connection refused");
    const state = await until(page, { status: "Could not reach the update server: Connection refused" });
    assert.deepEqual([state.button, state.enabled, state.mode, state.bar, state.error], ["Retry", true, "check", false, true]);
    await context.close();
  });

  test("progress edge cases", async () => {
    const { page, context } = await openPage({
      answers: { check: { ok: status({ installed: { version: "0.4.2", exe: "a" }, needs_update: false }) } },
    });
    await until(page, { button: "Play" });
    const cases = [
      // [downloaded, total, width, status]
      [0, 0, "0%", "Downloading\u2026 0.0 MB of 0.0 MB"],
      [5 * MB, 0, "0%", "Downloading\u2026 5.0 MB of 0.0 MB"],
      [3 * MB, 2 * MB, "100%", "Downloading\u2026 3.0 MB of 2.0 MB"],
      [1, 3, "33.3%", "Downloading\u2026 0.0 MB of 0.0 MB"],
      [2, 3, "66.7%", "Downloading\u2026 0.0 MB of 0.0 MB"],
      [1572864, 10 * MB, "15%", "Downloading\u2026 1.5 MB of 10.0 MB"],
      [1234567890, 1234567890, "100%", "Downloading\u2026 1177.4 MB of 1177.4 MB"],
    ];
    // The handler draws whatever the mode; here the page is in "play" mode.
    for (const [downloaded, total, width, text] of cases) {
      await emit(page, downloaded, total);
      const state = await snapshot(page);
      assert.deepEqual([state.width, state.status, state.mode], [width, text, "play"], `${downloaded}/${total}`);
    }
    await context.close();
  });

  test("install failed, then Retry keeps the bar's last width", async () => {
    const { page, context } = await openPage({
      answers: { check: { ok: status({ installed: { version: "0.4.1", exe: "a" } }) } },
    });
    await until(page, { button: "Update" });
    await page.click("#action");
    await until(page, { button: "Downloading" });
    await emit(page, 256 * 1024, MB);
    await until(page, { width: "25%" });
    await settle(page, "install", false, "Download failed: the build's SHA-256 digest does not match");
    let state = await until(page, { status: "Download failed: the build's SHA-256 digest does not match" });
    assert.deepEqual(
      { error: state.error, button: state.button, enabled: state.enabled, mode: state.mode, bar: state.bar },
      { error: true, button: "Retry", enabled: true, mode: "install", bar: false },
    );
    await shot(page, "07-install-failed");

    await page.click("#action");
    state = await until(page, { calls: ["check", "install", "install"], button: "Downloading" });
    // No new check; bar back at the failed attempt's width; message kept until the first event.
    assert.deepEqual(
      { bar: state.bar, width: state.width, status: state.status, error: state.error, enabled: state.enabled },
      { bar: true, width: "25%", status: "Download failed: the build's SHA-256 digest does not match", error: true, enabled: false },
    );
    await emit(page, 0, MB);
    state = await until(page, { status: "Downloading\u2026 0.0 MB of 1.0 MB", width: "0%" });
    assert.equal(state.error, false);
    await context.close();
  });
});

describe("play", () => {
  test("success, rejection, and every click calls play", async () => {
    const { page, context } = await openPage({
      answers: { check: { ok: status({ installed: { version: "0.4.2", exe: "a" }, needs_update: false }) } },
    });
    await until(page, { button: "Play" });

    await page.click("#action");
    await page.click("#action");
    // Both calls are under way at once; the button was never disabled.
    let state = await until(page, { calls: ["check", "play", "play"] });
    assert.deepEqual([state.button, state.enabled, state.mode], ["Play", true, "play"]);

    await settle(page, "play", false, "Could not start the game: No such file or directory (os error 2)");
    state = await until(page, { status: "Could not start the game: No such file or directory (os error 2)" });
    assert.deepEqual([state.error, state.button, state.enabled, state.mode], [true, "Play", true, "play"]);
    await shot(page, "08-play-failed");

    await settle(page, "play", true, null);
    state = await until(page, { status: "Game started. Have fun!" });
    assert.deepEqual([state.error, state.button, state.enabled, state.mode], [false, "Play", true, "play"]);
    await shot(page, "09-game-started");
    await context.close();
  });
});

describe("page behaviour", () => {
  test("a disabled button takes no clicks", async () => {
    const { page, context } = await openPage();
    await until(page, { calls: ["check"] });
    const box = await page.locator("#action").boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.click(box.x + 5, box.y + 5);
    await page.locator("#action").click({ force: true });
    await settle(page, "check", true, status());
    await until(page, { button: "Install" });
    assert.deepEqual((await snapshot(page)).calls, ["check"]);

    await page.click("#action");
    await until(page, { button: "Downloading" });
    await page.locator("#action").click({ force: true });
    assert.deepEqual((await snapshot(page)).calls, ["check", "install"]);
    await context.close();
  });

  test("notes and the launcher notice stay across later answers", async () => {
    const { page, context } = await openPage();
    await settle(page, "check", true, status({ notes: "First notes", launcher_update: "https://updates.example.test/l.exe" }));
    await until(page, { button: "Install" });
    await page.click("#action");
    await until(page, { button: "Downloading" });
    await settle(page, "install", true, {});
    await until(page, { calls: ["check", "install", "check"] });
    // Null, then empty texts leave both on show with the earlier texts.
    await settle(page, "check", true, status({ installed: { version: "0.4.2", exe: "a" }, needs_update: false }));
    let state = await until(page, { button: "Play" });
    assert.deepEqual([state.notes, state.notice], ["First notes", "A newer launcher is available: https://updates.example.test/l.exe"]);
    assert.equal(state.meta, "Server play.example.test:7777 \u00b7 installed 0.4.2");

    await page.evaluate(() => { check(); });
    await settle(page, "check", true, status({ notes: "", launcher_update: "" }));
    state = await until(page, { button: "Install" });
    assert.deepEqual([state.notes, state.notice], ["First notes", "A newer launcher is available: https://updates.example.test/l.exe"]);

    // A failed check keeps the meta line too.
    await page.evaluate(() => { check(); });
    await settle(page, "check", false, "Bad manifest: missing field `client`");
    state = await until(page, { button: "Retry" });
    assert.deepEqual([state.notes, state.meta], ["First notes", "Server play.example.test:7777 \u00b7 not installed"]);

    // A new non-empty text replaces the old one.
    await page.click("#action");
    await settle(page, "check", true, status({ notes: "Second notes" }));
    state = await until(page, { button: "Install" });
    assert.equal(state.notes, "Second notes");
    await context.close();
  });

  test("an answer that cannot be read fails the check", async () => {
    const { page, context } = await openPage();
    await settle(page, "check", true, null);
    const state = await until(page, { button: "Retry" });
    assert.equal(state.error, true);
    assert.equal(state.mode, "check");
    assert.match(state.status, /TypeError/);
    await context.close();
  });

  test("texts from the native side are put in as text", async () => {
    const { page, context, problems } = await openPage();
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>&amp;';
    await settle(page, "check", true, status({
      installed: { version: hostile, exe: "a" },
      latest_version: hostile,
      notes: hostile,
      server: hostile,
      launcher_update: hostile,
    }));
    const state = await until(page, { button: "Update" });
    assert.equal(state.status, "Update available: " + hostile);
    assert.equal(state.notes, hostile);
    assert.equal(state.notice, "A newer launcher is available: " + hostile);
    assert.equal(state.meta, `Server ${hostile} \u00b7 installed ${hostile}`);
    await page.click("#action");
    await settle(page, "install", false, hostile);
    await until(page, { status: hostile });
    const elements = await page.evaluate(() =>
      ["status", "meta", "notes-text", "launcher-update"].map((id) => document.getElementById(id).children.length),
    );
    assert.deepEqual(elements, [0, 0, 0, 0]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img, b").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("only the notes and the launcher notice can be selected", async () => {
    const { page, context } = await openPage({
      answers: { check: { ok: status({ notes: "Line one\nLine two", launcher_update: "https://updates.example.test/l.exe" }) } },
    });
    await until(page, { button: "Install" });
    const selectable = await page.evaluate(() =>
      [...document.body.querySelectorAll("*")]
        .filter((e) => getComputedStyle(e).userSelect !== "none")
        .map((e) => e.id || e.tagName.toLowerCase()),
    );
    assert.deepEqual(selectable, ["notes-text", "launcher-update"]);

    await page.click("#status");
    await page.keyboard.press("Control+A");
    const selected = await page.evaluate(() => getSelection().toString());
    assert.match(selected, /Line one\nLine two/);
    assert.match(selected, /A newer launcher is available/);
    assert.doesNotMatch(selected, /Kestrow|Playtest|What's new|Ready to install|Server|Install/i);

    // Line breaks of the notes show as separate lines.
    const lines = await page.$eval("#notes-text", (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
    assert.equal(lines, 2);
    await context.close();
  });
});

describe("policy and layout", () => {
  test("the page needs nothing but its own script and style sheet", async () => {
    const response = await fetch(server.url);
    const policy = response.headers.get("content-security-policy");
    assert.equal(policy, "default-src 'self'; style-src 'self'; script-src 'self' " + scriptHash(uiDir));
    assert.equal(scriptHash(uiDir).length, 53);

    const { page, context, problems } = await openPage({
      answers: { check: { ok: status({ notes: "n", launcher_update: "u" }) } },
    });
    await until(page, { button: "Install" });
    await page.click("#action");
    await emit(page, 1, 2);
    await until(page, { width: "50%" });
    await page.hover("#action");
    const page_facts = await page.evaluate(() => ({
      inlineScripts: [...document.scripts].filter((s) => !s.src).length,
      scripts: [...document.scripts].map((s) => [new URL(s.src).pathname, s.defer]),
      styleElements: document.querySelectorAll("style").length,
      styleAttributes: document.querySelectorAll("[style]:not(#bar-fill)").length,
      sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
      resources: performance.getEntriesByType("resource").map((r) => new URL(r.name).pathname).sort(),
      violations: window.__fake.violations,
    }));
    assert.deepEqual(page_facts, {
      inlineScripts: 0,
      scripts: [["/main.js", true]],
      styleElements: 0,
      styleAttributes: 0,
      sheets: ["/style.css"],
      resources: ["/main.js", "/style.css"],
      violations: [],
    });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the window's 720 x 440 holds everything, long notes scroll", async () => {
    const notes = Array.from({ length: 40 }, (_, i) => `- Change number ${i + 1}: tuned something in the harbour map`).join("\n");
    const { page, context } = await openPage({
      answers: {
        check: { ok: status({ installed: { version: "0.4.1-rc.1+build.778", exe: "a" }, notes, launcher_update: "https://updates.example.test/downloads/kestrow-launcher-0.2.0-setup.exe" }) },
        install: { err: "Could not reach the update server: Failed to connect to updates.example.test port 443 after 10002 ms: Couldn't connect to server" },
      },
    });
    await until(page, { button: "Update" });
    await page.click("#action");
    await until(page, { button: "Retry" });
    await shot(page, "10-long-texts");
    const layout = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const notesPanel = document.getElementById("notes");
      return {
        scrollWidth: document.documentElement.scrollWidth,
        scrollHeight: document.documentElement.scrollHeight,
        notesScrolls: notesPanel.scrollHeight > notesPanel.clientHeight,
        notesOverflow: getComputedStyle(notesPanel).overflowY,
        footerBottom: Math.round(box("footer").bottom),
        buttonRight: Math.round(box("#action").right),
        buttonWidth: Math.round(box("#action").width),
        statusRight: box(".status").right,
        buttonLeft: box("#action").left,
      };
    });
    assert.equal(layout.scrollWidth, 720);
    assert.equal(layout.scrollHeight, 440);
    assert.equal(layout.notesScrolls, true);
    assert.equal(layout.notesOverflow, "auto");
    assert.equal(layout.footerBottom, 440 - 28);
    assert.equal(layout.buttonRight, 720 - 32);
    assert.ok(layout.buttonWidth >= 150);
    assert.ok(layout.statusRight <= layout.buttonLeft - 24 + 0.5);
    await context.close();
  });
  // Addresses without a break opportunity wrap inside the window instead of
  // pushing the page sideways under the button.
  const longAddress = "https://updates.example.test/" + "a".repeat(300 - 29);
  const longTexts = [
    ["error", { check: { err: "Could not reach the update server: Failed to connect to " + longAddress } }, "Retry"],
    ["notice", { check: { ok: status({ launcher_update: longAddress, server: longAddress + ":7777" }) } }, "Install"],
  ];
  for (const [name, answers, button] of longTexts) {
    test(`a 300-character address in the ${name} wraps inside the window`, async () => {
      assert.equal(longAddress.length, 300);
      const { page, context } = await openPage({ answers });
      await until(page, { button });
      await shot(page, `11-long-address-${name}`);
      const layout = await page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const texts = ["#status", "#meta", "#launcher-update"].map((s) => document.querySelector(s));
        // The status block sits beside the button; the notice spans the window.
        const widest = Math.max(box("#status").right, box("#meta").right);
        return {
          noticeInside: box("#launcher-update").right <= innerWidth - 32 + 0.5,
          textsFit: texts.every((t) => t.scrollWidth <= t.clientWidth),
          scrollWidth: document.documentElement.scrollWidth,
          scrollHeight: document.documentElement.scrollHeight,
          textsRight: Math.max(widest, box(".status").right) <= box("#action").left - 24 + 0.5,
          button: [box("#action").left >= 0, box("#action").right <= innerWidth,
                   box("#action").top >= 0, box("#action").bottom <= innerHeight],
          buttonWidth: Math.round(box("#action").width),
        };
      });
      assert.deepEqual(layout, {
        noticeInside: true, textsFit: true, scrollWidth: 720, scrollHeight: 440, textsRight: true, button: [true, true, true, true],
        buttonWidth: layout.buttonWidth,
      });
      assert.ok(layout.buttonWidth >= 150);
      await context.close();
    });
  }
});

// Where the keyboard focus is and whether the button shows its ring.
const focusOf = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    const outline = getComputedStyle(document.getElementById("action")).outlineStyle;
    return {
      focused: active === document.body || !active ? "body" : active.id || active.tagName.toLowerCase(),
      ring: active?.id === "action" && active.matches(":focus-visible") && outline !== "none",
    };
  });

describe("keyboard", () => {
  // Keys only, from a failed check to a started game; each flow disables the
  // button on the way and the keys must keep working after it.
  for (const [key, scale] of [["Enter", 1], ["Space", 1.5]]) {
    test(`${key} runs check, install, a failed install's Retry and play, text at ${scale}x`, async () => {
      const { page, context } = await openPage({ scale });
      await settle(page, "check", false, "Could not reach the update server: Connection refused");
      await until(page, { button: "Retry", enabled: true });
      // The page does not take the focus of its own accord.
      assert.deepEqual(await focusOf(page), { focused: "body", ring: false });
      await page.keyboard.press("Tab");
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });
      await shot(page, `20-focus-ring-${key}`);

      await page.keyboard.press(key);
      await until(page, { calls: ["check", "check"], button: "Please wait", enabled: false });
      await settle(page, "check", true, status());
      await until(page, { button: "Install", enabled: true });
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });

      await page.keyboard.press(key);
      await until(page, { calls: ["check", "check", "install"], button: "Downloading" });
      await emit(page, 1, 2);
      await settle(page, "install", false, "Download failed: error sending request");
      await until(page, { button: "Retry", enabled: true });
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });

      await page.keyboard.press(key);
      await until(page, { calls: ["check", "check", "install", "install"], button: "Downloading" });
      await settle(page, "install", true, { version: "0.4.2", exe: "a" });
      // Disabled twice in a row (the download, then its closing check).
      await until(page, { calls: ["check", "check", "install", "install", "check"] });
      await settle(page, "check", true, status({ installed: { version: "0.4.2", exe: "a" }, needs_update: false }));
      await until(page, { button: "Play", enabled: true });
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });
      await shot(page, `21-focus-on-play-${key}`);

      await page.keyboard.press(key);
      await page.keyboard.press(key);
      await until(page, { calls: ["check", "check", "install", "install", "check", "play", "play"] });
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });

      // Shift+Tab leaves the only control of the page, Tab comes back to it.
      await page.keyboard.press("Shift+Tab");
      assert.equal((await focusOf(page)).focused, "body");
      await page.keyboard.press("Tab");
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });
      await context.close();
    });
  }

  test("the focus comes back only where the button had it", async () => {
    const { page, context } = await openPage();
    // A check that enables the button gives it no focus it did not have.
    await settle(page, "check", true, status());
    await until(page, { button: "Install", enabled: true });
    assert.equal((await focusOf(page)).focused, "body");

    // A mouse click focuses the button, but brings no ring back with it.
    await page.click("#action");
    await until(page, { button: "Downloading" });
    await settle(page, "install", false, "Download failed: error sending request");
    await until(page, { button: "Retry", enabled: true });
    assert.deepEqual(await focusOf(page), { focused: "action", ring: false });

    // A Tab while the button is disabled finds nothing else to focus.
    await page.keyboard.press("Enter");
    await until(page, { button: "Downloading", enabled: false });
    await page.keyboard.press("Tab");
    await settle(page, "install", false, "Download failed: error sending request");
    await until(page, { button: "Retry", enabled: true });
    assert.equal((await focusOf(page)).focused, "action");

    // Focus moved elsewhere while the button was disabled stays there.
    await page.keyboard.press("Enter");
    await until(page, { button: "Downloading", enabled: false });
    await page.evaluate(() => {
      const other = document.createElement("input");
      other.id = "elsewhere";
      document.body.append(other);
      other.focus();
    });
    await settle(page, "install", false, "Download failed: error sending request");
    await until(page, { button: "Retry", enabled: true });
    assert.equal((await focusOf(page)).focused, "elsewhere");

    // A check later on, with the focus elsewhere, leaves it there too.
    await page.evaluate(() => { check(); });
    await settle(page, "check", true, status());
    await until(page, { button: "Install", enabled: true });
    assert.equal((await focusOf(page)).focused, "elsewhere");
    await context.close();
  });
});

// A download address signed by its server: long query values, few breaks.
function signedAddress(length) {
  const head = "https://cdn.example.test/builds/0.4.2/kestrow-client-windows.zip?expires=1767225600&key-id=builds-2026";
  const tail = "&signature=";
  const hex = Array.from({ length }, (_, i) => "0123456789abcdef"[(i * 7 + 3) % 16]).join("");
  return (head + tail + hex).slice(0, length);
}
const word = (length) => "https://updates.example.test/" + "x".repeat(length - 29);
const manyNotes = Array.from({ length: 40 }, (_, i) => `- Change number ${i + 1}: tuned something in the harbour map`).join("\n");
const httpError = (prefix, code, address) => `${prefix}HTTP status client error (${code}) for url (${address})`;

// Independent pages, a few at a time.
describe("long texts keep the button in the window", { concurrency: 3 }, () => {
  const signed = signedAddress(632);
  const manifest = signedAddress(900).replace("kestrow-client-windows.zip", "manifest.json");
  const notes = "Faster loading.\nNew map: Harbour.\n- Fixed a crash on exit\n- Tuned the harbour lights";
  const installed = { version: "0.4.1", exe: "Kestrow.exe" };
  // Each case ends on the named button: a first check that fails, or a
  // check, a click and a failed install, or a check, a click, an install and
  // a closing check that fails (`later` replaces the answers before the
  // click), or a check, a click and a download under way (`progress`).
  const cases = [
    { name: "a 632-character signed address in an install error",
      answers: { check: { ok: status({ installed, notes }) },
                 install: { err: httpError("Download failed: ", "403 Forbidden", signed) } },
      button: "Retry" },
    { name: "a 900-character manifest address in a check error",
      answers: { check: { err: httpError("Could not reach the update server: ", "404 Not Found", manifest) } },
      button: "Retry" },
    { name: "the same check error after notes and a notice were shown",
      answers: { check: { ok: status({ notes, launcher_update: "https://updates.example.test/l.exe" }) }, install: { ok: installed } },
      later: { check: { err: httpError("Could not reach the update server: ", "404 Not Found", manifest) } },
      button: "Retry" },
    { name: "a 300-character notice with a 300-character error",
      answers: { check: { ok: status({ notes, launcher_update: word(300) }) },
                 install: { err: "Download failed: error sending request for url (" + word(300 - 49) + ")" } },
      button: "Retry" },
    { name: "every text long at once",
      answers: { check: { ok: status({ installed: { version: "0.4.1-rc.1+" + "b".repeat(200), exe: "a" },
                                       notes: manyNotes + "\n" + word(400), launcher_update: signedAddress(632),
                                       server: word(300) + ":7777" }) },
                 install: { err: httpError("Download failed: ", "403 Forbidden", signed) } },
      button: "Retry" },
    { name: "2,000 characters without a break opportunity in every text",
      answers: { check: { ok: status({ notes: word(2000), launcher_update: word(2000), server: word(2000),
                                       installed: { version: word(2000), exe: "a" } }) },
                 install: { err: word(2000) } },
      button: "Retry" },
    { name: "short texts with notes and a notice",
      answers: { check: { ok: status({ installed, notes, launcher_update: "https://updates.example.test/l.exe" }) } },
      button: "Update" },
    { name: "empty notes beside a long notice and a long error",
      answers: { check: { ok: status({ notes: "", launcher_update: signedAddress(632) }) },
                 install: { err: httpError("Download failed: ", "403 Forbidden", signed) } },
      button: "Retry" },
    // Without notes, the notice, the server and the error each hide all but
    // their fixed words unless their first line of content shows.
    { name: "a failed install with a long notice, server and error",
      answers: { check: { ok: status({ launcher_update: signed, server: word(300) + ":7777" }) },
                 install: { err: httpError("Download failed: ", "403 Forbidden", signed) } },
      button: "Retry" },
    { name: "short texts, not installed, with notes and a notice",
      answers: { check: { ok: status({ notes, launcher_update: "https://updates.example.test/l.exe" }) } },
      button: "Install" },
    { name: "a download under way beside 40 lines of notes, a long notice and server",
      answers: { check: { ok: status({ installed, notes: manyNotes, launcher_update: signed, server: word(300) + ":7777" }) } },
      progress: [1468006, 3040870], button: "Downloading" },
  ];

  // Everything the checks below need, measured in the page.
  const measure = (page) =>
    page.evaluate(() => {
      const $ = (s) => document.querySelector(s);
      const box = (s) => $(s).getBoundingClientRect();
      const lineOf = (e) => parseFloat(getComputedStyle(e).lineHeight);
      scrollTo(100000, 100000);
      const notes = $("#notes");
      let notesLines = null;
      if (!notes.hidden) {
        const panel = getComputedStyle(notes);
        const heading = $(".notes h2");
        const text = notes.clientHeight - parseFloat(panel.paddingTop) - parseFloat(panel.paddingBottom) -
          heading.offsetHeight - parseFloat(getComputedStyle(heading).marginBottom);
        notesLines = text / lineOf($("#notes-text"));
      }
      const shown = ["header", "#notes", "#launcher-update", "footer"].filter((s) => !$(s).hidden);
      const rects = shown.map(box);
      const button = box("#action");
      const footer = box("footer");
      const texts = ["#status", "#meta", "#launcher-update", "#notes-text", "#notes"].filter((s) => !$(s).hidden);
      // Each text shows at least one whole line, and scrolls when it holds more.
      const lines = ["#status", "#meta", "#launcher-update"].filter((s) => !$(s).hidden && $(s).textContent).map((s) => {
        const e = $(s);
        const reachable = e.scrollHeight <= e.clientHeight + 0.5 || getComputedStyle(e).overflowY === "auto";
        return [s, e.clientHeight >= lineOf(e) - 0.5 && reachable];
      });
      // The first line of each text's own content (after its fixed words)
      // shows whole inside its region and the window.
      const prefixes = { "#launcher-update": "A newer launcher is available: ", "#meta": "Server ", "#status": "", "#notes-text": "" };
      const hiddenStarts = Object.entries(prefixes).filter(([s, prefix]) => {
        const e = $(s);
        if (e.closest("[hidden]") || !e.textContent) return false;
        const region = s === "#notes-text" ? notes : e;
        region.scrollTop = 0;
        const range = document.createRange();
        range.setStart(e.firstChild, prefix.length);
        range.setEnd(e.firstChild, prefix.length + 1);
        const glyph = range.getBoundingClientRect();
        const inner = region.getBoundingClientRect().top + region.clientTop;
        const bottom = Math.min(inner + region.clientHeight, innerHeight);
        return !(glyph.top >= inner - 0.5 && glyph.bottom <= bottom + 0.5);
      }).map(([s]) => s);
      // The window's engine shows its own scroll bars only while a region
      // scrolls: one that holds more than it shows draws a bar of the page's.
      const regions = ["#notes", "#launcher-update", "#status", "#meta"].map($).filter((e) => !e.hidden);
      const overflowing = regions.filter((e) => e.scrollHeight > e.clientHeight + 1);
      const unsigned = overflowing.filter((e) => {
        const bar = parseFloat(getComputedStyle(e, "::-webkit-scrollbar").width);
        const thumb = getComputedStyle(e, "::-webkit-scrollbar-thumb").backgroundColor;
        const shown = e.offsetWidth - e.clientWidth - e.clientLeft * 2;
        return !(bar >= 4 && shown >= 4 && thumb !== "rgba(0, 0, 0, 0)");
      }).map((e) => e.id);
      const stops = regions.filter((e) => e.tabIndex === 0).map((e) => e.id);
      const meta = $("#meta");
      return {
        pageScroll: [scrollX, scrollY],
        buttonInside: button.left >= 0 && button.top >= 0 && button.right <= innerWidth && button.bottom <= innerHeight,
        buttonWhole: button.height >= 40 && button.width >= 150,
        // The parts of the page follow one another without overlapping.
        inOrder: rects.every((r, i) => i === 0 || rects[i - 1].bottom <= r.top + 0.5),
        footerInside: footer.bottom <= innerHeight + 0.5,
        statusInFooter: box(".status").top >= footer.top - 0.5 && box("#status").top >= footer.top - 0.5,
        noSideways: texts.filter((s) => $(s).scrollWidth > $(s).clientWidth),
        lines: Object.fromEntries(lines),
        hiddenStarts,
        unsigned,
        // Tab stops are the regions that overflow, and only those.
        stops: stops.join() === overflowing.map((e) => e.id).join() || { stops, overflowing: overflowing.map((e) => e.id) },
        // The page's last line is never cut, least of all by the window's edge.
        metaWholeLines: Math.abs(meta.clientHeight / lineOf(meta) - Math.round(meta.clientHeight / lineOf(meta))) < 0.05,
        notesLines,
      };
    });

  for (const scale of [1, 1.5, 2]) {
    cases.forEach(({ name, answers, later, progress, button }, i) => {
      test(`${name}, text at ${scale}x`, async () => {
        const { page, context, problems } = await openPage({ answers, scale });
        if (answers.install || progress) {
          await page.waitForFunction(() => !document.getElementById("action").disabled);
          if (later) await page.evaluate((table) => Object.assign(window.__fake.answers, table), later);
          await page.click("#action");
        }
        if (progress) {
          await emit(page, ...progress);
          await until(page, { button, enabled: false, status: "Downloading\u2026 1.4 MB of 2.9 MB" });
        } else {
          await until(page, { button, enabled: true });
        }
        // The mouse leaves the button, so that its picture shows no hover.
        await page.mouse.move(0, 0);
        await shot(page, `3${String.fromCharCode(97 + i)}-long-texts-${scale}x`);
        await nextFrame(page);
        const { notesLines, ...layout } = await measure(page);
        assert.deepEqual(layout, {
          pageScroll: [0, 0], buttonInside: true, buttonWhole: true, inOrder: true, footerInside: true,
          statusInFooter: true, noSideways: [], lines: Object.fromEntries(Object.keys(layout.lines).map((s) => [s, true])),
          hiddenStarts: [], unsigned: [], stops: true, metaWholeLines: true,
        });
        // The notes keep a few readable lines; at twice the size the window
        // holds little more than the header and the footer.
        assert.equal(notesLines === null, !answers.check.ok?.notes);
        if (notesLines !== null) assert.ok(notesLines >= (scale < 2 ? 3 : 1), `the notes show ${notesLines} lines`);
        assert.deepEqual(problems, []);
        await context.close();
      });
    });
  }
});

// The ids that Tab and then Shift+Tab reach from where the focus is, up to
// the button (or the first to come back).
async function tabRoad(page, key, steps) {
  const road = [];
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press(key);
    road.push((await focusOf(page)).focused);
  }
  return road;
}

// What the keys do to the focused region: how far each scrolls it, and
// whether its ring shows.
const declaredStops = async (page) => {
  await nextFrame(page);
  return page.evaluate(() => [...document.querySelectorAll("[tabindex]")].filter((e) => e.tabIndex === 0).map((e) => e.id));
};

const scrollKeys = (page) =>
  page.evaluate(() => {
    const region = document.activeElement;
    const ring = region.matches(":focus-visible") && getComputedStyle(region).outlineStyle !== "none";
    return { region: region.id, ring, max: region.scrollHeight - region.clientHeight };
  });

describe("keyboard reaches every text that overflows", () => {
  const signed = signedAddress(632);
  const longAnswer = status({ installed: { version: "0.4.1", exe: "a" }, notes: manyNotes, launcher_update: signed,
                              server: word(300) + ":7777" });
  // Each key in turn, from where the one before left the region.
  const keys = [["ArrowDown", (y) => y > 0], ["Home", (y) => y === 0], ["PageDown", (y) => y > 0],
                ["End", (y, max) => Math.abs(y - max) <= 1], ["PageUp", (y, max) => y < max - 1],
                ["ArrowUp", (y, max) => y < max - 1], ["Home", (y) => y === 0], ["Space", (y) => y > 0]];

  for (const scale of [1, 1.5, 2]) {
    test(`Tab and Shift+Tab walk the regions, then the button; the keys scroll each, text at ${scale}x`, async () => {
      const { page, context } = await openPage({ scale, answers: { check: { ok: longAnswer },
        install: { err: httpError("Download failed: ", "403 Forbidden", signed) } } });
      await until(page, { button: "Update", enabled: true });
      // The status fits; the other three overflow.
      assert.deepEqual(await tabRoad(page, "Tab", 4), ["notes", "launcher-update", "meta", "action"]);
      assert.deepEqual(await declaredStops(page), ["notes", "launcher-update", "meta"]);
      await page.keyboard.press("Enter");
      await until(page, { button: "Retry", enabled: true });
      assert.deepEqual(await focusOf(page), { focused: "action", ring: true });
      // The long error is a stop now, between the notice and the meta line.
      assert.deepEqual(await tabRoad(page, "Shift+Tab", 4), ["meta", "status", "launcher-update", "notes"]);
      assert.deepEqual(await tabRoad(page, "Tab", 4), ["launcher-update", "status", "meta", "action"]);
      assert.deepEqual(await declaredStops(page), ["notes", "launcher-update", "status", "meta"]);
      await shot(page, `40-keyboard-regions-${scale}x`);

      for (const id of ["notes", "launcher-update", "status", "meta"]) {
        await page.focus("#" + id);
        // The focus came from the keyboard road above, so its ring shows.
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Tab");
        const { region, ring, max } = await scrollKeys(page);
        assert.deepEqual([region, ring, max > 0], [id, true, true]);
        const top = () => page.$eval("#" + id, (e) => e.scrollTop);
        for (const [key, holds] of keys) {
          await page.keyboard.press(key);
          // Keys scroll smoothly: wait until the region stops moving.
          let y = await top();
          for (let last = -1; y !== last; ) {
            last = y;
            await page.waitForTimeout(150);
            y = await top();
          }
          assert.ok(holds(y, max), `${key} in ${id}: scrolled to ${y} of ${max}`);
        }
        await page.keyboard.press("Home");
        if (id === "status") await shot(page, `41-keyboard-scrolled-${scale}x`);
      }
      // The keys scrolled, nothing else: the page is where it was.
      const state = await snapshot(page);
      assert.deepEqual([state.button, state.enabled, state.calls], ["Retry", true, ["check", "install"]]);
      await page.keyboard.press("Tab");
      assert.equal((await focusOf(page)).focused, "action");
      await page.keyboard.press("Space");
      await until(page, { calls: ["check", "install", "install"] });
      await context.close();
    });
  }

  test("a text takes a Tab stop only while it overflows", async () => {
    const stops = declaredStops;
    const { page, context } = await openPage({ answers: { check: { ok: status({ notes: "", launcher_update: "https://updates.example.test/l.exe" }) } } });
    await until(page, { button: "Install", enabled: true });
    // Short texts and empty notes: the button is the only stop.
    assert.deepEqual(await stops(page), []);
    assert.deepEqual(await tabRoad(page, "Tab", 2), ["action", "body"]);

    // Content that grows takes a stop, and gives it back once short again.
    const answer = (over) => page.evaluate((a) => { window.__fake.answers.check = { ok: a }; check(); }, status(over));
    await answer({ notes: manyNotes });
    await until(page, { button: "Install", enabled: true });
    assert.deepEqual(await stops(page), ["notes"]);
    await answer({ notes: "Balance changes." });
    await until(page, { button: "Install", enabled: true });
    assert.deepEqual(await stops(page), []);

    // Four lines fit the window at 1x; at twice the text they overflow.
    await answer({ notes: "One.\nTwo.\nThree.\nFour." });
    await until(page, { button: "Install", enabled: true });
    assert.deepEqual(await stops(page), []);
    await page.setViewportSize(windowAt(2).viewport);
    await page.waitForFunction(() => document.getElementById("notes").hasAttribute("tabindex"));
    await page.setViewportSize(windowAt(1).viewport);
    await page.waitForFunction(() => !document.getElementById("notes").hasAttribute("tabindex"));

    // A long error is a stop until Retry puts the short check text back; the
    // room it takes leaves the notes' four lines too little.
    await page.evaluate((e) => { window.__fake.answers.check = { err: e }; check(); },
      httpError("Could not reach the update server: ", "404 Not Found", signedAddress(900)));
    await until(page, { button: "Retry", enabled: true });
    assert.deepEqual(await stops(page), ["notes", "status"]);
    await page.evaluate(() => { window.__fake.answers.check = undefined; });
    await page.click("#action");
    await until(page, { status: "Checking for updates\u2026" });
    assert.deepEqual(await stops(page), []);

    // The focused region keeps its stop while it stops overflowing, and gives
    // it up once the focus leaves.
    await settle(page, "check", true, status({ notes: manyNotes }));
    await until(page, { button: "Install", enabled: true });
    // The click on Retry left the focus on the button.
    await page.keyboard.press("Shift+Tab");
    assert.equal((await focusOf(page)).focused, "notes");
    await answer({ notes: "Balance changes." });
    await until(page, { button: "Install", enabled: true });
    assert.equal((await focusOf(page)).focused, "notes");
    await page.keyboard.press("Tab");
    assert.equal((await focusOf(page)).focused, "action");
    assert.deepEqual(await stops(page), []);
    await context.close();
  });
});
