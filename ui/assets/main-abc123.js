// Placeholder entry script of the workspace window: hands off to the start-up watchdog and shows
// what the window holds (its folder, sessions and chats from `get_window_init`) and the events it
// hears. With `?check=KEY` it also walks the road between page and core and writes what it saw
// under that app-storage key (see runChecks).
import { Channel, invoke, listen } from "./ipc-abc123.js";

const loading = document.getElementById("loading");
const root = document.getElementById("root");
if (typeof window.__tolvaneStarted === "function") window.__tolvaneStarted();
if (loading) loading.remove();

function element(tag, text, attributes = {}) {
  const el = document.createElement(tag);
  if (text !== undefined) el.textContent = text;
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, value);
  return el;
}

function list(title, items) {
  const section = element("section");
  section.append(element("h2", title));
  const ul = element("ul");
  for (const item of items) ul.append(element("li", item));
  if (items.length === 0) ul.append(element("li", "none"));
  section.append(ul);
  return section;
}

function name(item) {
  return String(item.title || item.name || item.id || "");
}

const heard = element("ul", undefined, { id: "heard" });
const HEARD_EVENTS = ["link-arrived", "preferences-changed", "os-theme-changed", "workspace-list-changed"];

async function show() {
  const init = await invoke("get_window_init");
  const home = init.home_folder;
  root.append(element("h1", home === null ? "Getting Started" : home.split("/").filter(Boolean).pop() || home));
  root.append(element("p", home === null ? "No folder yet." : "Folder: " + home));
  if (init.folder !== null && init.folder !== home) root.append(element("p", "Working in: " + init.folder));
  root.append(list("Sessions", (init.sessions || []).map(name)));
  root.append(list("Chats", (init.conversations || []).map(name)));
  const events = element("section");
  events.append(element("h2", "Heard"), heard);
  root.append(events);
  return init;
}

for (const event of HEARD_EVENTS)
  listen(event, ({ payload }) => heard.append(element("li", event + " " + JSON.stringify(payload))));

// ---- the road check ----

const params = new URLSearchParams(location.search);
const results = {};
let writing = Promise.resolve();

function record(key, value) {
  results[key] = value;
  const snapshot = JSON.parse(JSON.stringify(results));
  writing = writing.then(() => invoke("set_app_storage", { key: params.get("check"), value: snapshot })).catch(() => {});
  return writing;
}

function describe(error) {
  return typeof error === "string" ? error : JSON.stringify(error);
}

// Resolves with "no answer" when `promise` does not settle within `ms`.
function within(promise, ms) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("no answer"), ms))]);
}

// A frame on `src` that hands the key to the document in it and reports what its call met.
function frame(label, src, sandbox) {
  const el = element("iframe", undefined, { src, title: label });
  if (sandbox) el.setAttribute("sandbox", "allow-scripts");
  el.addEventListener("load", () => el.contentWindow.postMessage({ key: window.__tolvaneInvokeKey, label }, "*"));
  root.append(el);
}

// A document that, handed the key, calls set_app_storage with it and posts back what came.
function calling_document(store) {
  return (
    "<!doctype html><meta charset=utf-8><script>addEventListener('message', async (m) => {" +
    "let seen; try { const r = await fetch('ipc://localhost/set_app_storage', {method: 'POST', headers: " +
    "{'Content-Type': 'application/json', 'Tolvane-Invoke-Key': m.data.key}, body: JSON.stringify({key: " +
    JSON.stringify(store) + " + '-' + m.data.label, value: 'reached'})}); seen = r.status + ' ' + (await r.text()); }" +
    " catch (e) { seen = 'failed: ' + e; } parent.postMessage({label: m.data.label, seen}, '*'); });</script>"
  );
}

async function runChecks() {
  const init = await shown;
  // How many times a page walked this check: a reload walks it again.
  const before = await invoke("get_app_storage", { key: params.get("check") });
  await record("loads", ((before && before.loads) || 0) + 1);
  await record("inner", [innerWidth, innerHeight]);
  // The width rounded (innerWidth truncates: 1200 / 1.1 reads 1090 there, 1091 here).
  await record("client", [document.documentElement.clientWidth, document.documentElement.clientHeight]);
  await record("dark", matchMedia("(prefers-color-scheme: dark)").matches);
  await record("folder", init.folder);
  await record("home_folder", init.home_folder);
  await record("zoom_level", await invoke("zoom_level"));
  for (const event of HEARD_EVENTS)
    listen(event, ({ payload }) => record("heard:" + event, payload));

  if (params.has("channel")) {
    const messages = [];
    const channel = new Channel((message) => messages.push(message.event));
    let answer;
    try {
      answer = await invoke("ensure_harness", { tool: params.get("channel"), onEvent: channel });
    } catch (error) {
      answer = "error: " + describe(error);
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
    await record("channel", { messages, answer });
  }

  if (params.has("upload") && init.active_conversation_id) {
    const conversationId = init.active_conversation_id;
    try {
      const begun = await invoke("begin_attachment", { conversationId, name: "note.txt", kind: "file" });
      const bytes = new TextEncoder().encode(params.get("upload"));
      const size = await invoke("append_attachment_bytes", bytes, {
        headers: { "conversation-id": conversationId, "attachment-id": begun.id, "relative-path": "note.txt" },
      });
      const finished = await invoke("finish_attachment", { conversationId, id: begun.id });
      await record("upload", { size, path: finished.path });
    } catch (error) {
      await record("upload", "error: " + describe(error));
    }
  }

  if (params.has("wrongkey")) {
    const call = fetch("ipc://localhost/zoom_level", {
      method: "POST",
      headers: { "Content-Type": "application/json", "Tolvane-Invoke-Key": "not-the-launch-key!!" },
      body: "{}",
    }).then((r) => r.status + " " + r.statusText, (e) => "failed: " + e);
    await record("wrongkey", await within(call, 3000));
  }

  if (params.has("frames")) {
    const store = params.get("check");
    addEventListener("message", (m) => {
      if (m.data && m.data.label) record("frame:" + m.data.label, m.data.seen);
    });
    const sealed = await invoke("register_sealed_html", { html: calling_document(store) });
    frame("sealed", sealed.url, false);
    frame("sandboxed", sealed.url, true);
  }

  if (params.has("preview")) {
    const { url } = await invoke("get_preview_url", { path: params.get("preview") });
    root.append(element("iframe", undefined, { src: url, title: "preview" }));
    await record("preview", url);
  }

  if (params.has("link")) {
    const link = element("a", "Open outside", { id: "outside", href: params.get("link") });
    link.style.cssText = "position:fixed;left:0;top:0;width:300px;height:120px;display:block;background:#fc0;z-index:9";
    link.addEventListener("click", () => {
      record("clicked", true);
      // Still this page a moment later: the click did not take the window elsewhere.
      setTimeout(() => record("stayed", location.href), 1500);
    });
    document.body.append(link);
    await record("link", "shown");
  }
  if (params.has("calls")) {
    // A command's round trip against a small asset of the app's own scheme, fetched past the
    // cache, taken in turns; the totals in milliseconds.
    const rounds = Number(params.get("calls"));
    const times = { invoke_ms: 0, fetch_ms: 0, rounds };
    const call = async () => { await invoke("zoom_level"); };
    const asset = async () => { await (await fetch("/assets/whatsnew-abc123.js", { cache: "no-store" })).text(); };
    for (let i = 0; i < 10; ++i) { await call(); await asset(); }
    for (let i = 0; i < rounds; ++i) {
      const sides = i % 2 ? [["fetch_ms", asset], ["invoke_ms", call]] : [["invoke_ms", call], ["fetch_ms", asset]];
      for (const [name, side] of sides) {
        const start = performance.now();
        await side();
        times[name] += performance.now() - start;
      }
    }
    await record("calls", times);
  }
  await record("done", true);
}

const shown = show();
if (params.has("check")) runChecks().catch((error) => record("failed", describe(error)));
