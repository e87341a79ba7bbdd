// Our own road between the app's pages and the core. `invoke(name, args)` calls a command with a
// fetch to ipc://localhost/<name> carrying the launch's invoke key (set for the app's own pages
// only, in their top frame) and answers its value, or throws the command's error value;
// `listen(event, fn)` hears the core's events. Arguments may hold a `Channel`, which goes out as
// "__CHANNEL__:N" and hears the command's progress messages in order. Raw bytes (an ArrayBuffer
// or a typed array) go out as the body, with the headers the upload commands read.
const KEY = window.__tolvaneInvokeKey;
const listeners = new Map();
const channels = new Map();
let lastChannel = 0;

export class Channel {
  constructor(onMessage) {
    this.id = ++lastChannel;
    this.onMessage = onMessage || (() => {});
    channels.set(this.id, this);
  }
  close() { channels.delete(this.id); }
  toJSON() { return "__CHANNEL__:" + this.id; }
}

export async function invoke(name, args = {}, options = {}) {
  const headers = { "Tolvane-Invoke-Key": KEY === undefined ? "" : KEY };
  let body;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    body = args;
    headers["Content-Type"] = "application/octet-stream";
    Object.assign(headers, options.headers || {});
  } else {
    body = JSON.stringify(args);
    headers["Content-Type"] = "application/json";
  }
  const response = await fetch("ipc://localhost/" + encodeURIComponent(name), { method: "POST", headers, body });
  const text = await response.text();
  const value = text === "" ? null : JSON.parse(text);
  if (!response.ok) throw value;
  return value;
}

// Answers a function that stops listening.
export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

function deliver(fn, value) {
  try { fn(value); } catch (e) { console.error(e); }
}

// The core calls these two, and only while this page is the top frame's.
Object.defineProperty(window, "__tolvaneIpc", {
  value: Object.freeze({
    event(name, payloadText) {
      const fns = listeners.get(name);
      if (!fns) return;
      const payload = JSON.parse(payloadText);
      for (const fn of [...fns]) deliver(fn, { event: name, payload });
    },
    channel(id, messageText) {
      const channel = channels.get(id);
      if (channel) deliver(channel.onMessage, JSON.parse(messageText));
    },
  }),
});
