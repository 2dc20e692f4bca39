// The launcher page. The native side is reached only through the shell's
// global script interface; without it this first statement throws and the
// page keeps its parsed state. The file stays ASCII (\u escapes) so that it
// reads the same whatever charset it is served with.
const { commands, events } = window.kestrow;
const invoke = commands.invoke.bind(commands);
const listen = events.listen.bind(events);
const action = el("action");
let mode = "check";
// Whether a check of this page waits for its answer.
let checking = false;
// Whether the button had the keyboard focus when a flow disabled it.
let refocus = false;

function el(id) {
  return document.getElementById(id);
}

function mb(bytes) {
  return (bytes / 1048576).toFixed(1) + " MB";
}

function setStatus(text, error = false) {
  const status = el("status");
  status.textContent = text;
  status.classList.toggle("error", error);
}

function setButton(label, next, enabled = true) {
  // A disabled button drops the focus to the page; it gets it back when it is
  // enabled again, unless the user has put the focus somewhere else meanwhile.
  if (!enabled && document.activeElement === action) refocus = true;
  action.textContent = label;
  action.disabled = !enabled;
  mode = next;
  if (enabled && refocus) {
    refocus = false;
    if (!document.activeElement || document.activeElement === document.body) action.focus();
  }
}

// The meta line, the notes and the launcher notice of a check's answer.
function showDetails(answer) {
  const installed = answer.installed;
  el("meta").textContent =
    "Server " + answer.server + " \u00b7 " +
    (installed ? "installed " + installed.version : "not installed");
  // Notes and the launcher notice stay on show once an answer had them.
  if (typeof answer.notes === "string" && answer.notes !== "") {
    el("notes-text").textContent = answer.notes;
    el("notes").hidden = false;
  }
  if (typeof answer.launcher_update === "string" && answer.launcher_update !== "") {
    el("launcher-update").textContent =
      "A newer launcher is available: " + answer.launcher_update;
    el("launcher-update").hidden = false;
  }
}

// The status line a check's answer gives; returns the button it offers.
function showOffer(answer) {
  if (!answer.needs_update) {
    setStatus("Up to date (" + answer.latest_version + ")");
    return ["Play", "play"];
  }
  if (answer.installed) {
    setStatus("Update available: " + answer.latest_version);
    return ["Update", "install"];
  }
  setStatus("Ready to install " + answer.latest_version);
  return ["Install", "install"];
}

async function check() {
  setButton("Please wait", "check", false);
  setStatus("Checking for updates\u2026");
  try {
    // A bar shown for an install this page did not start goes with the answer.
    checking = true;
    const answer = await invoke("check").finally(() => {
      checking = false;
      el("bar").hidden = true;
    });
    showDetails(answer);
    const [label, next] = showOffer(answer);
    setButton(label, next);
  } catch (error) {
    setStatus(String(error), true);
    setButton("Retry", "check");
  }
}

async function install() {
  // The status keeps the check's text and the fill its width until the
  // first progress event.
  setButton("Downloading", "install", false);
  el("bar").hidden = false;
  try {
    await invoke("install");
  } catch (error) {
    el("bar").hidden = true;
    setStatus(String(error), true);
    setButton("Retry", "install");
    return;
  }
  el("bar").hidden = true;
  await check();
}

async function play() {
  // The button stays enabled: every click starts the game again.
  try {
    await invoke("play");
    setStatus("Game started. Have fun!");
  } catch (error) {
    setStatus(String(error), true);
  }
}

// A check of this page that waits for an install it did not start (the page
// was loaded again during one) answers once that install is over, with its
// failure or a fresh status; until then the page shows the install running,
// as the page that started it does.
function showInstallRunning() {
  el("bar").hidden = false;
  setButton("Downloading", "install", false);
}

// Sent by such a check as it starts waiting: what the install's page showed.
// The install's own events may come first.
listen("install-running", (event) => {
  if (!checking) return;
  showDetails(event.payload);
  if (mode !== "check") return;
  showOffer(event.payload);
  showInstallRunning();
});

listen("progress", (event) => {
  if (checking && mode === "check") showInstallRunning();
  const { downloaded, total } = event.payload;
  const percent = total === 0 ? 0 : Math.min(100, (downloaded / total) * 100);
  el("bar-fill").style.width = percent.toFixed(1) + "%";
  setStatus("Downloading\u2026 " + mb(downloaded) + " of " + mb(total));
});

const flows = { check, install, play };
action.addEventListener("click", () => {
  flows[mode]();
});

// A text that holds more than its region shows is a Tab stop, so that the
// arrow and page keys can scroll it (the web engine makes no scrolling region
// focusable of its own accord); one that fits takes none. What fits changes
// with every text put in and with every size change, the text size included.
const regions = ["notes", "launcher-update", "status", "meta"].map(el);

// Under a text size that is not a whole number the engine may round a
// region's scroll size one pixel past its box: that is no overflow.
const overflows = (region) =>
  region.scrollHeight > region.clientHeight + 1 || region.scrollWidth > region.clientWidth + 1;

function updateTabStops() {
  for (const region of regions) {
    if (overflows(region)) {
      region.tabIndex = 0;
    } else if (document.activeElement !== region) {
      // A region that has the focus keeps its stop until the focus leaves it.
      region.removeAttribute("tabindex");
    }
  }
}

// Texts change with every progress event: measured once a frame, when the
// engine lays the page out anyway, not once an event.
let measuring = false;
function updateTabStopsSoon() {
  if (measuring) return;
  measuring = true;
  requestAnimationFrame(() => {
    measuring = false;
    updateTabStops();
  });
}

const resized = new ResizeObserver(updateTabStops);
for (const region of regions) {
  resized.observe(region);
  region.addEventListener("blur", updateTabStops);
}
new MutationObserver(updateTabStopsSoon).observe(document.querySelector("main"), {
  subtree: true,
  childList: true,
  characterData: true,
  attributeFilter: ["hidden"],
});

check();
