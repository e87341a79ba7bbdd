// A stand-in for the sidecar script in tests; never shipped. Only node: built-ins.
//
// Launch modes: `--mistral-auth-status` and `--mistral-login`, as the core runs them for the
// Mistral sign-in. Without arguments it speaks the sidecar's line protocol on stdin/stdout:
// command lines in, event lines out, with scripted turns ("@fake NAME" prompts, or "@fake [steps]")
// and fault modes. The behaviour comes from the JSON file named by FAKE_SIDECAR_CONFIG, read
// once at start (every key optional): `record`, `starts`, `holders`, `start`, `readWhen`, `history`,
// `cutReplayAfter`, `connectors`, `sandbox`, `mistral`, `summarizeActivity`, `extractMemories`,
// `outliveApp`.
//
// Secrets arrive on command lines (`binding.credential`, `localApiKey`): nothing here ever
// writes a received command, or any part of one that could hold them, anywhere.
import { appendFileSync, closeSync, existsSync, readFileSync, statSync } from "node:fs";
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import process from "node:process";

function readConfig() {
  const file = process.env.FAKE_SIDECAR_CONFIG;
  if (!file) return {};
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return {};
  }
}

const config = readConfig();
const mode = process.argv[2];

function vibeBinIsAFile() {
  const bin = process.env.VIBE_BIN;
  if (!bin) return false;
  try {
    return statSync(bin).isFile();
  } catch {
    return false;
  }
}

function fail(text, code) {
  process.stderr.write(text + "\n");
  process.exitCode = code;
}

// ---------------------------------------------------------------------------------------------
// Output

// Every string made well-formed: a lone surrogate would make the core drop the whole line.
function wellFormed(value) {
  if (typeof value === "string") return value.toWellFormed();
  if (Array.isArray(value)) return value.map(wellFormed);
  if (value !== null && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k.toWellFormed()] = wellFormed(v);
    return out;
  }
  return value;
}

function writeEvent(object) {
  process.stdout.write(JSON.stringify(wellFormed(object)) + "\n");
}

function writeRaw(bytes) {
  process.stdout.write(bytes);
}

function log(level, message) {
  writeEvent({ event: "log", level, message });
}

// Calls `then` once everything written so far has left both output streams. (An empty write's
// callback is not a reliable signal: on a pipe it may never come.)
function afterDrain(then) {
  const check = () => {
    if (process.stdout.writableLength === 0 && process.stderr.writableLength === 0) then();
    else setTimeout(check, 5);
  };
  check();
}

let exiting = false;
function exitAfterDrain(code) {
  if (exiting) return;
  exiting = true;
  afterDrain(() => process.exit(code));
}

// ---------------------------------------------------------------------------------------------
// The command line contract: checked on the raw text, since JSON.parse reorders integer-like keys
// and forgets repeated ones.

// UTF-8 byte order of two JS strings (code-unit order differs above the BMP).
function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8"));
}

// Answers the first rule the line breaks, or null. A text that is not JSON at all is left to
// JSON.parse to report.
function contractBreach(text) {
  if (text.length === 0) return "empty line";
  if (text.includes("\r")) return "CR";
  let i = 0;
  const n = text.length;
  const WS = " \t\n\r";
  class Syntax extends Error {}
  let breach = null;
  const note = (rule) => {
    if (breach === null) breach = rule;
  };
  const skipWhite = () => {
    let any = false;
    while (i < n && WS.includes(text[i])) {
      i++;
      any = true;
    }
    if (any) note("white space outside a string");
  };
  const readString = () => {
    if (text[i] !== '"') throw new Syntax();
    const start = i;
    i++;
    while (i < n && text[i] !== '"') {
      if (text[i] === "\\") i++;
      i++;
    }
    if (i >= n) throw new Syntax();
    i++;
    return JSON.parse(text.slice(start, i));
  };
  const readValue = () => {
    skipWhite();
    const c = text[i];
    if (c === "{") {
      i++;
      skipWhite();
      let previous = null;
      if (text[i] === "}") {
        i++;
        return;
      }
      for (;;) {
        skipWhite();
        const key = readString();
        if (previous !== null && byteOrder(previous, key) >= 0) note("keys not strictly ascending");
        previous = key;
        skipWhite();
        if (text[i] !== ":") throw new Syntax();
        i++;
        readValue();
        skipWhite();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") {
          i++;
          return;
        }
        throw new Syntax();
      }
    } else if (c === "[") {
      i++;
      skipWhite();
      if (text[i] === "]") {
        i++;
        return;
      }
      for (;;) {
        readValue();
        skipWhite();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") {
          i++;
          return;
        }
        throw new Syntax();
      }
    } else if (c === '"') {
      readString();
    } else {
      const start = i;
      while (i < n && /[-+0-9.eEa-z]/.test(text[i])) i++;
      if (i === start) throw new Syntax();
    }
  };
  try {
    readValue();
    skipWhite();
  } catch (e) {
    if (!(e instanceof Syntax) && !(e instanceof SyntaxError)) throw e;
  }
  return breach;
}

// The first 80 characters of a line that is not JSON, cut before anything that names a secret.
function safeSnippet(text) {
  let snippet = text.slice(0, 80);
  for (const secret of ["credential", "localApiKey", "preferences"]) {
    const at = snippet.indexOf(secret);
    if (at >= 0) snippet = snippet.slice(0, at);
  }
  return snippet;
}

// ---------------------------------------------------------------------------------------------
// State

const state = {
  bins: {},
  dataDir: null,
  preferences: null,
  summarized: 0, // scripted `summarize_activity` replies used
  turns: new Map(), // query id -> turn
  asks: new Map(), // request id -> { resolve, turn }
  toolCalls: new Map(), // request id -> { resolve, label, turn }
  sessions: new Map(), // session id -> [exchange]
  connectorReads: new Map(), // provider + "\n" + folder -> { at, list }
  sessionCount: 0,
  askCount: 0,
  stdinClosedByUs: false,
  stoppedReading: false,
  ignoreEof: config.start === "ignore-eof",
};

function keepAlive() {
  setInterval(() => {}, 1 << 30);
}

// ---------------------------------------------------------------------------------------------
// Turns

class Aborted extends Error {}

class Turn {
  constructor(query) {
    this.query = query;
    this.id = query.id;
    this.aborted = false;
    this.abortWaiters = new Set();
    this.tools = new Map(); // block id -> last tool block event
    this.texts = [];
    this.sessionId = null;
    this.closed = false;
    this.requestAt = Date.now();
  }

  emit(object) {
    const line = { ...object };
    if (line.id === undefined) line.id = this.id;
    this.observe(line);
    writeEvent(line);
  }

  observe(line) {
    if (line.event === "block" && line.kind === "tool" && line.tool && typeof line.block === "string") {
      this.tools.set(line.block, line);
    }
    if (line.event === "block" && line.kind === "text" && typeof line.text === "string") {
      this.texts.push(line.text);
    }
    if (line.event === "turn_open" && typeof line.sessionId === "string") this.sessionId = line.sessionId;
    if (line.event === "turn_close") {
      this.closed = true;
      if (line.status === "complete") this.remember();
    }
  }

  remember() {
    const session = this.sessionId;
    if (!session) return;
    if (!state.sessions.has(session)) state.sessions.set(session, []);
    state.sessions.get(session).push({
      request: typeof this.query.prompt === "string" ? this.query.prompt : "",
      response: this.texts.join(""),
      timestamp: this.requestAt,
      uuid: randomUUID(),
    });
  }

  // Waits for `promise`, unless the turn is aborted first.
  async until(promise) {
    if (this.aborted) throw new Aborted();
    let wake;
    const aborted = new Promise((_, reject) => {
      wake = () => reject(new Aborted());
    });
    this.abortWaiters.add(wake);
    try {
      return await Promise.race([promise, aborted]);
    } finally {
      this.abortWaiters.delete(wake);
    }
  }

  sleep(ms) {
    return this.until(new Promise((resolve) => setTimeout(resolve, ms)));
  }

  // Stops the turn at its current wait; its closing events go out at once.
  abort() {
    if (this.aborted || this.closed) return;
    this.aborted = true;
    this.closeAborted();
    for (const wake of [...this.abortWaiters]) wake();
  }

  // The tool blocks still running are ended as interrupted, then the turn closes aborted.
  closeAborted() {
    for (const [block, last] of this.tools) {
      if (last.tool.status !== "run" && last.tool.status !== "running") continue;
      const tool = { name: last.tool.name, status: "denied", error: "Interrupted" };
      if (last.tool.category !== undefined) tool.category = last.tool.category;
      this.emit({ event: "block", block, kind: "tool", final: true, tool });
    }
    this.emit({ event: "turn_close", status: "aborted" });
  }

  // ---- the parts of a turn, with the defaults the scenarios share

  openEvent(overrides = {}) {
    const q = this.query;
    const sessionId = typeof q.sessionId === "string" && q.sessionId ? q.sessionId : `fake-session-${++state.sessionCount}`;
    return {
      event: "turn_open",
      provider: typeof q.provider === "string" ? q.provider : "claude",
      model: typeof q.model === "string" ? q.model : "fake-model",
      sessionId,
      ...overrides,
    };
  }

  invocationEvent(overrides = {}) {
    const q = this.query;
    const layers = [];
    if (typeof q.contextSnapshot === "string" && q.contextSnapshot) {
      layers.push({ kind: "context", body: q.contextSnapshot });
    }
    if (Array.isArray(q.memories) && q.memories.length > 0) {
      layers.push({ kind: "memories", body: q.memories.join("\n"), kept: q.memories.length, dropped: 0 });
    }
    const event = {
      event: "invocation",
      prompt: { text: typeof q.prompt === "string" ? q.prompt : "", layers },
      params: {
        model: typeof q.model === "string" ? q.model : "fake-model",
        resume: typeof q.sessionId === "string" ? q.sessionId : null,
      },
      permissionMode: typeof q.permissionMode === "string" ? q.permissionMode : "bypassPermissions",
    };
    const access = q.binding && typeof q.binding.access === "string" ? q.binding.access : undefined;
    if (access !== undefined) event.access = access;
    return { ...event, ...overrides };
  }

  closeEvent(overrides = {}) {
    const window = Number.isInteger(this.query.contextWindow) ? this.query.contextWindow : 200000;
    return {
      event: "turn_close",
      status: "complete",
      usage: { contextTokens: 1200, contextWindow: window },
      ...overrides,
    };
  }

  open() {
    this.emit(this.openEvent());
    this.emit(this.invocationEvent());
  }

  text(block, text) {
    this.emit({ event: "block", block, kind: "text", text, final: true });
  }

  tool(block, name, status, extra = {}) {
    const tool = { name, status };
    if (extra.category !== undefined) tool.category = extra.category;
    if (extra.input !== undefined) tool.input = extra.input;
    if (extra.error !== undefined) tool.error = extra.error;
    const final = extra.final !== undefined ? extra.final : status !== "run" && status !== "running";
    this.emit({ event: "block", block, kind: "tool", final, tool });
  }

  close(overrides = {}) {
    this.emit(this.closeEvent(overrides));
  }

  async stream(block, kind, bytes, chunk, everyMs) {
    let left = bytes;
    while (left > 0) {
      const size = Math.min(chunk, left);
      left -= size;
      this.emit({ event: "block", block, kind, text: "x".repeat(size), delta: true, final: false });
      if (left > 0 && everyMs > 0) await this.sleep(everyMs);
    }
    this.emit({ event: "block", block, kind, text: "", delta: true, final: true });
  }

  // An open ask: waits for the `answer` under its request id.
  async ask(block, kind, payload, extra = {}) {
    const requestId = `ask-${++state.askCount}`;
    let settle;
    const answered = new Promise((resolve) => {
      settle = resolve;
    });
    state.asks.set(requestId, { resolve: settle, turn: this });
    this.emit({ event: "ask", block, kind, requestId, payload, ...extra });
    try {
      return await this.until(answered);
    } finally {
      state.asks.delete(requestId);
    }
  }

  async toolCall(toolName, input) {
    const [label, conversation] = splitId(this.id);
    const requestId = randomUUID();
    let settle;
    const settled = new Promise((resolve) => {
      settle = resolve;
    });
    state.toolCalls.set(requestId, { resolve: settle, label, turn: this });
    writeEvent({
      event: "tool_call",
      id: `${label}__${conversation}__tool`,
      requestId,
      conversationId: conversation,
      toolName,
      input,
    });
    try {
      return await this.until(settled);
    } finally {
      state.toolCalls.delete(requestId);
    }
  }
}

// "<label>__<conversation>__q_N": the window label and the conversation id.
function splitId(id) {
  const parts = String(id).split("__");
  return [parts[0] ?? "", parts[1] ?? ""];
}

function holdStderr(ms) {
  const child = spawn(process.execPath, ["-e", `setTimeout(() => {}, ${Number(ms) || 0})`], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  child.unref();
}

// A grandchild that keeps the fake's stdout open for `ms` after the fake itself ends, as a tool
// server started by a real sidecar would. Its pid goes to the `holders` file, so the test can end
// it; the marker argument lets the test check a pid is still such a holder before it kills it.
function holdStdout(ms) {
  const child = spawn(process.execPath, ["-e", `setTimeout(() => {}, ${Number(ms) || 0})`, "fake-stdout-holder"], {
    stdio: ["ignore", "inherit", "ignore"],
  });
  if (config.holders && child.pid) appendFileSync(config.holders, `${child.pid}\n`);
  child.unref();
}

// Node keeps descriptor 0 open when its stream is destroyed; closing it too makes the core's
// next write fail with EPIPE, as when a real sidecar's reader dies.
function closeStdin() {
  state.stdinClosedByUs = true;
  keepAlive();
  process.stdin.destroy();
  try {
    closeSync(0);
  } catch {
    // already closed
  }
}

function stopReading() {
  state.ignoreEof = true;
  state.stoppedReading = true;
  process.stdin.pause();
  process.stdin.removeAllListeners("data");
  keepAlive();
}

// ---------------------------------------------------------------------------------------------
// Oversize output: lines past the core's caps (its longest transcript record, its longest stdout
// line), written from one shared chunk so the fake itself holds no more than that chunk. Every
// piece is queued at once, in order, so a line of another turn can never land inside the big one.

const OVERSIZE_CHUNK_BYTES = 1 << 20;

// `bytes` bytes of `char` (one ASCII byte), queued on stdout.
function writeFiller(bytes, char) {
  const chunk = Buffer.alloc(Math.min(OVERSIZE_CHUNK_BYTES, Math.max(0, bytes)), char);
  let left = bytes;
  while (left > 0) {
    const size = Math.min(left, chunk.length);
    process.stdout.write(size === chunk.length ? chunk : chunk.subarray(0, size));
    left -= size;
  }
}

// One text block event whose text is `bytes` bytes of "x" (keys as writeEvent would give them
// apart from `text`, which comes last).
function writeBigTextBlock(t, { block = "b1", bytes = 0, final = true } = {}) {
  const head = { event: "block", block, kind: "text", final, id: t.id };
  const open = JSON.stringify(head);
  process.stdout.write(open.slice(0, -1) + ',"text":"');
  writeFiller(bytes, "x");
  process.stdout.write('"}\n');
}

// `bytes` bytes of "x" with no line feed: the line goes on until a later step ends it.
function writeUnendedLine({ bytes = 0 } = {}) {
  writeFiller(bytes, "x");
}

// ---------------------------------------------------------------------------------------------
// Scenarios

// Each runs after the turn's `turn_open` and `invocation`.
const scenarios = {
  async hello(t) {
    t.text("b1", "Hello from the fake sidecar.");
    t.close();
  },
  async stream5000(t) {
    await t.stream("b1", "text", 5000, 100, 10);
    t.close();
  },
  async thinking(t) {
    t.emit({ event: "block", block: "k1", kind: "thinking", text: "Thinking it over.", final: true });
    t.text("b1", "Done.");
    t.close();
  },
  async "tool-run-ok"(t) {
    t.tool("t1", "Bash", "run", { input: { data: "a".repeat(299989) } });
    const startedAt = Date.now();
    t.tool("t1", "Bash", "ok");
    t.emit({ event: "output", block: "t1", name: "Bash", text: "done", startedAt, endedAt: Date.now() });
    t.text("b2", "Ran the tool.");
    t.close();
  },
  async "tool-memory"(t) {
    t.tool("t1", "remember", "run", { category: "memory" });
    t.tool("t1", "remember", "ok", { category: "memory" });
    t.close();
  },
  async "ask-permission"(t) {
    const input = { command: "ls" };
    t.tool("t1", "Bash", "run", { input });
    const answer = await t.ask("t1", "permission", { toolName: "Bash", input, grantKey: "Bash(ls:*)" });
    if (answer.decision === "allow") t.tool("t1", "Bash", "ok");
    else t.tool("t1", "Bash", "denied", { error: "Denied" });
    t.text("b2", "After the ask.");
    t.close();
  },
  async "ask-plan"(t) {
    t.tool("t1", "ExitPlanMode", "run", { category: "plan" });
    const answer = await t.ask("t1", "plan", { plan: "1. Step one" });
    if (answer.decision === "accept") t.tool("t1", "ExitPlanMode", "ok", { category: "plan" });
    else t.tool("t1", "ExitPlanMode", "denied", { category: "plan" });
    t.close();
  },
  async "ask-question"(t) {
    t.tool("t1", "AskUserQuestion", "run");
    const answer = await t.ask("t1", "question", {
      questions: [{ question: "Pick one", options: ["A", "B"] }],
    });
    t.tool("t1", "AskUserQuestion", "ok");
    t.text("b2", "Answers: " + JSON.stringify(answer.answers ?? null));
    t.close();
  },
  async "ask-settled"(t) {
    t.tool("t1", "AskUserQuestion", "run");
    t.emit({
      event: "ask",
      block: "t1",
      kind: "question",
      payload: { questions: [{ question: "Pick one", options: ["A", "B"] }] },
      resolved: { decision: "cancelled", answers: { "Pick one": "" } },
    });
    t.tool("t1", "AskUserQuestion", "ok");
    t.close();
  },
  async "tool-call"(t) {
    const result = await t.toolCall("list_sessions", {});
    t.text("b1", "Tool answered: " + JSON.stringify(result));
    t.close();
  },
  async "fail-usage-limit"(t) {
    t.close({
      status: "failed",
      usage: undefined,
      error: { kind: "usage_limit", status: 429, retryAfter: 3600, message: "Usage limit reached" },
    });
  },
  async malformed(t) {
    t.emit({ event: "block", block: "b1", kind: "text", text: "No final here." });
    t.emit({
      event: "ask",
      block: "b1",
      kind: "question",
      requestId: "ask-both",
      resolved: { decision: "cancelled", answers: {} },
    });
    t.emit({ event: "turn_open", model: "fake-model" });
    t.emit({ event: "turn_close", status: "done" });
    t.close();
  },
  async hang(t) {
    t.tool("t1", "Bash", "run", { input: { command: "sleep forever" } });
    await t.until(new Promise(() => {}));
  },
  async "crash-stderr"() {
    process.stderr.write("Error: fake crash in /home/someone/project/file.js:12\n");
    process.stderr.write("    at run (file:///srv/fake.mjs:1:1)\n");
    exitAfterDrain(1);
    await new Promise(() => {});
  },
  async "exit-quietly"() {
    exitAfterDrain(1);
    await new Promise(() => {});
  },
  async signal9(t) {
    t.emit({ event: "block", block: "b1", kind: "text", text: "partial", delta: true, final: false });
    afterDrain(() => process.kill(process.pid, "SIGKILL"));
    await new Promise(() => {});
  },
  async "binary-stdout"(t) {
    writeRaw(
      Buffer.concat([
        Buffer.from('{"event":"log","level":"info","message":"byte '),
        Buffer.from([0xff]),
        Buffer.from('"}\n'),
      ]),
    );
    t.text("b1", "Hello from the fake sidecar.");
    t.close();
  },
  async "big-line"(t) {
    t.emit({ event: "usage_update", pad: "p".repeat(100 * 1024) });
    t.text("b1", "Hello from the fake sidecar.");
    t.close();
  },
  async "stale-after-epipe"(t) {
    closeStdin();
    await t.sleep(500);
    t.text("b1", "late");
    await t.sleep(500);
    t.close();
    exitAfterDrain(0);
  },
  async "hold-stderr"() {
    holdStderr(10000);
    exitAfterDrain(1);
    await new Promise(() => {});
  },
};

// One step of a step list; a one-key object.
async function runStep(t, step) {
  const [name] = Object.keys(step ?? {});
  const arg = step?.[name];
  switch (name) {
    case "open":
      t.emit(t.openEvent(arg ?? {}));
      return;
    case "invocation":
      t.emit(t.invocationEvent(arg ?? {}));
      return;
    case "close":
      t.emit(t.closeEvent(arg ?? {}));
      return;
    case "emit":
      t.emit(arg ?? {});
      return;
    case "raw":
      writeRaw(Buffer.from(String(arg) + "\n", "utf8"));
      return;
    case "b64":
      writeRaw(Buffer.from(String(arg), "base64"));
      return;
    case "stream": {
      const s = arg ?? {};
      await t.stream(s.block ?? "b1", s.kind ?? "text", s.bytes ?? 5000, Math.max(1, s.chunk ?? 100), s.everyMs ?? 0);
      return;
    }
    case "tool": {
      const s = arg ?? {};
      let input = s.input;
      if (Number.isInteger(s.inputBytes)) input = { data: "a".repeat(Math.max(0, s.inputBytes - 11)) };
      t.tool(s.block ?? "t1", s.name ?? "Bash", s.status ?? "run", { category: s.category, input, final: s.final });
      return;
    }
    case "ask": {
      const { wait, ...ask } = arg ?? {};
      const fields = { block: "t1", kind: "permission", ...ask };
      if (wait) {
        const { block, kind, payload, ...extra } = fields;
        delete extra.requestId;
        await t.ask(block, kind, payload ?? {}, extra);
      } else {
        if (fields.requestId === undefined && fields.resolved === undefined) {
          fields.requestId = `ask-${++state.askCount}`;
        }
        t.emit({ event: "ask", ...fields });
      }
      return;
    }
    case "toolCall": {
      const s = arg ?? {};
      await t.toolCall(s.toolName ?? "list_sessions", s.input ?? {});
      return;
    }
    case "sleep":
      await t.sleep(Number(arg) || 0);
      return;
    case "stderr":
      process.stderr.write(String(arg) + "\n");
      return;
    case "stderrB64":
      process.stderr.write(Buffer.from(String(arg), "base64"));
      return;
    case "exit":
      exitAfterDrain(Number(arg) || 0);
      await new Promise(() => {});
      return;
    case "kill":
      afterDrain(() => process.kill(process.pid, String(arg || "SIGKILL")));
      await new Promise(() => {});
      return;
    case "closeStdin":
      closeStdin();
      return;
    case "holdStderr":
      holdStderr(arg);
      return;
    case "holdStdout":
      holdStdout(arg);
      return;
    case "hang":
      stopReading();
      await new Promise(() => {});
      return;
    // Oversize output (see above): `bigText` {block, bytes, final}; `unendedLine` {bytes}, which
    // a later `raw` step (its line feed) ends.
    case "bigText":
      writeBigTextBlock(t, arg ?? {});
      return;
    case "unendedLine":
      writeUnendedLine(arg ?? {});
      return;
    default:
      log("warn", `unknown step ${name}`);
  }
}

async function runTurn(t, body) {
  try {
    await body(t);
  } catch (e) {
    if (!(e instanceof Aborted)) log("error", `fake turn failed: ${e?.message ?? e}`);
  } finally {
    if (state.turns.get(t.id) === t) state.turns.delete(t.id);
  }
}

function query(command) {
  if (typeof command.id !== "string") {
    log("warn", "query without id");
    return;
  }
  if (state.turns.has(command.id)) {
    log("warn", `query ${command.id} is already running`);
    return;
  }
  const t = new Turn(command);
  state.turns.set(command.id, t);
  const prompt = typeof command.prompt === "string" ? command.prompt : "";
  let body = scenarios.hello;
  if (prompt.startsWith("@fake [")) {
    let steps = null;
    try {
      steps = JSON.parse(prompt.slice("@fake ".length));
    } catch {
      steps = null;
    }
    if (!Array.isArray(steps)) {
      log("warn", "step list is not a JSON array");
      state.turns.delete(command.id);
      return;
    }
    body = async (turn) => {
      for (const step of steps) await runStep(turn, step);
    };
  } else {
    const match = /^@fake ([A-Za-z0-9-]+)\s*$/.exec(prompt);
    if (match && Object.hasOwn(scenarios, match[1])) body = scenarios[match[1]];
    const scenario = body;
    body = async (turn) => {
      turn.open();
      await scenario(turn);
    };
  }
  runTurn(t, body);
}

// ---------------------------------------------------------------------------------------------
// History

async function history(command) {
  const id = command.id;
  if (typeof command.sessionId !== "string" || !command.sessionId) {
    writeEvent({ id, event: "replay_done" });
    return;
  }
  const configured = config.history && Object.hasOwn(config.history, command.sessionId) ? config.history[command.sessionId] : null;
  const exchanges = Array.isArray(configured) ? configured : state.sessions.get(command.sessionId) ?? [];
  const provider = typeof command.provider === "string" ? command.provider : "claude";
  const cut = Number.isInteger(config.cutReplayAfter) ? config.cutReplayAfter : null;
  const stamped = (object, timestamp) => (timestamp === null || timestamp === undefined ? object : { ...object, timestamp });
  let sent = 0;
  for (const x of exchanges) {
    if (cut !== null && sent >= cut) break;
    writeEvent(stamped({ id, event: "request", replay: true, text: x.request ?? "", uuid: x.uuid }, x.timestamp));
    writeEvent(stamped({ id, event: "turn_open", replay: true, provider, sessionId: command.sessionId }, x.timestamp));
    writeEvent({ id, event: "block", block: "b1", kind: "text", text: x.response ?? "", final: true });
    if (x.ask && typeof x.ask === "object") {
      const kind = x.ask.kind ?? "question";
      const names = { permission: "Bash", plan: "ExitPlanMode", question: "AskUserQuestion" };
      const name = x.ask.payload?.toolName ?? names[kind] ?? "Tool";
      writeEvent({ id, event: "block", block: "t1", kind: "tool", final: true, tool: { name, status: "ok" } });
      writeEvent({ id, event: "ask", block: "t1", kind, payload: x.ask.payload ?? {}, resolved: x.ask.resolved });
    }
    writeEvent(stamped({ id, event: "turn_close", status: "complete", uuid: x.uuid }, x.timestamp));
    sent++;
  }
  if (cut !== null && sent >= cut) {
    exitAfterDrain(0);
    return;
  }
  writeEvent({ id, event: "replay_done" });
}

// ---------------------------------------------------------------------------------------------
// The other commands

function connectorsRefresh(command) {
  const id = command.id;
  const provider = typeof command.provider === "string" ? command.provider : "claude";
  const folder = typeof command.workspaceDir === "string" ? command.workspaceDir : "";
  const configured = config.connectors && Object.hasOwn(config.connectors, provider) ? config.connectors[provider] : undefined;
  const read = { event: "connectors_read", id, provider, workspaceDir: command.workspaceDir ?? null, claudeaiCount: 0 };
  if (configured === "fail") {
    writeEvent({ ...read, outcome: "failed", ms: 0, count: 0 });
  } else if (Array.isArray(configured)) {
    const key = provider + "\n" + folder;
    const last = state.connectorReads.get(key);
    const maxAge = Number.isFinite(command.maxAgeMs) ? command.maxAgeMs : 0;
    const changed = { event: "connectors_changed", provider, workspaceDir: command.workspaceDir ?? null, connectors: configured };
    if (last && Date.now() - last.at < maxAge) {
      writeEvent(changed);
      writeEvent({ ...read, outcome: "held", ms: 0, count: configured.length });
    } else {
      const started = Date.now();
      const listed = JSON.stringify(configured);
      if (!last || last.list !== listed) writeEvent(changed);
      state.connectorReads.set(key, { at: Date.now(), list: listed });
      writeEvent({ ...read, outcome: "ok", ms: Date.now() - started, count: configured.length });
    }
  } else {
    writeEvent({ ...read, outcome: "ok", ms: 0, count: 0 });
  }
  writeEvent({ event: "supported_commands", id, commands: ["/help"], provider });
}

function listSessions(command) {
  const { id, requestId } = command;
  const provider = typeof command.provider === "string" ? command.provider : "claude";
  if (typeof command.workingDir === "string" && !existsSync(command.workingDir)) {
    writeEvent({ event: "list_sessions_error", id, requestId, error: "fake listing failed" });
    return;
  }
  const all = new Map(state.sessions);
  if (config.history && typeof config.history === "object") {
    for (const [session, exchanges] of Object.entries(config.history)) {
      if (Array.isArray(exchanges)) all.set(session, exchanges);
    }
  }
  const sessions = [];
  for (const [sessionId, exchanges] of all) {
    const first = exchanges[0] ?? {};
    const last = exchanges[exchanges.length - 1] ?? {};
    sessions.push({ sessionId, title: first.request ?? "", updatedAt: last.timestamp ?? 0 });
  }
  writeEvent({ event: "list_sessions", id, requestId, provider, sessions });
}

function toolResult(command) {
  const { requestId, window, result } = command;
  let why = null;
  if (typeof requestId !== "string" || !requestId) why = "empty requestId";
  else if (typeof window !== "string" || !window) why = "empty window";
  else if (result === null || typeof result !== "object") why = "result is not an object or array";
  if (why) {
    log("warn", `tool_result refused: ${why}`);
    return;
  }
  const call = state.toolCalls.get(requestId);
  if (!call || call.label !== window) {
    log("warn", `tool_result for unknown request ${requestId}`);
    return;
  }
  state.toolCalls.delete(requestId);
  call.resolve(result);
}

function firstWords(text, count) {
  return String(text ?? "")
    .split(/\s+/)
    .filter((w) => w.length > 0)
    .slice(0, count)
    .join(" ");
}

// Conflict markers taken out: both sides' lines kept, ours first, the base section dropped.
function keepBothSides(text) {
  const kept = [];
  let inBase = false;
  for (const line of text.split("\n")) {
    if (line.startsWith("<<<<<<<") || line.startsWith(">>>>>>>")) { inBase = false; continue; }
    if (line.startsWith("|||||||")) { inBase = true; continue; }
    if (line.startsWith("=======")) { inBase = false; continue; }
    if (!inBase) kept.push(line);
  }
  return kept.join("\n");
}

function failsOnPurpose(command) {
  return typeof command.prompt === "string" && command.prompt.includes("@fake fail");
}

// `extract_memories`: "@fake fail" in the prompt fails; else the next scripted reply of the
// config's `extractMemories` list, each one of {"facts": <any>} (sent as the reply's `facts`:
// objects, [text, category, label] triples, unreadable elements), {"error": <any>}, {"raw": "..."}
// (written as is), or "never" (no reply), any object also with "delayMs"; when the list is used up
// (or absent), the one unreadable fact "The user likes tests." answers.
let extractionsScripted = 0;
function extractMemories(command) {
  if (failsOnPurpose(command)) {
    writeEvent({ event: "memory_facts_error", id: command.id, error: "fake extraction failed" });
    return;
  }
  const script = Array.isArray(config.extractMemories) ? config.extractMemories : [];
  const step = extractionsScripted < script.length ? script[extractionsScripted] : null;
  extractionsScripted += 1;
  if (step === null) {
    writeEvent({ event: "memory_facts", id: command.id, facts: ["The user likes tests."] });
    return;
  }
  if (step === "never" || typeof step !== "object") return;
  const answer = () => {
    if (typeof step.raw === "string") writeRaw(Buffer.from(step.raw + "\n", "utf8"));
    else if (Object.hasOwn(step, "error")) writeEvent({ event: "memory_facts_error", id: command.id, error: step.error });
    else if (Object.hasOwn(step, "facts")) writeEvent({ event: "memory_facts", id: command.id, facts: step.facts });
  };
  if (Number.isInteger(step.delayMs) && step.delayMs > 0) setTimeout(answer, step.delayMs);
  else answer();
}

// `summarize_activity`: "@fake fail" in the prompt fails; else the next scripted reply of the
// config's `summarizeActivity` list, each one of {"answer": {...}, "model"?: "m"}, {"error": "..."},
// {"raw": "..."} (written as is), or "never" (no reply), any object also with "delayMs"; when the
// list is used up (or absent), model "fake-model" answers {}.
function summarizeActivity(command) {
  const reply = { id: command.id, entryId: command.entryId };
  if (failsOnPurpose(command)) {
    writeEvent({ event: "activity_why_error", ...reply, error: "fake summary failed" });
    return;
  }
  const script = Array.isArray(config.summarizeActivity) ? config.summarizeActivity : [];
  const step = state.summarized < script.length ? script[state.summarized] : null;
  state.summarized += 1;
  if (step === null) {
    writeEvent({ event: "activity_why", ...reply, model: "fake-model", answer: {} });
    return;
  }
  if (step === "never" || typeof step !== "object") return;
  const answer = () => {
    if (typeof step.raw === "string") writeRaw(Buffer.from(step.raw + "\n", "utf8"));
    else if (Object.hasOwn(step, "error")) writeEvent({ event: "activity_why_error", ...reply, error: step.error });
    else if (Object.hasOwn(step, "answer")) {
      const event = { event: "activity_why", ...reply, answer: step.answer };
      if (Object.hasOwn(step, "model")) event.model = step.model;
      writeEvent(event);
    }
  };
  if (Number.isInteger(step.delayMs) && step.delayMs > 0) setTimeout(answer, step.delayMs);
  else answer();
}

function dispatch(command) {
  const cmd = command.cmd;
  switch (cmd) {
    case "set_preferences":
      state.dataDir = command.dataDir ?? null;
      state.preferences = command.preferences ?? null; // kept, never written anywhere
      return;
    case "set_bin":
      if (typeof command.bin !== "string" || command.bin === "") {
        log("warn", `set_bin refused: empty bin for ${command.provider}`);
      } else {
        state.bins[command.provider] = command.bin;
      }
      return;
    case "query":
      query(command);
      return;
    case "abort": {
      const t = state.turns.get(command.id);
      if (t) t.abort();
      return;
    }
    case "answer": {
      const ask = state.asks.get(command.requestId);
      // An answer that names a conversation answers only that conversation's ask.
      const named = command.conversationId;
      if (ask && (named === undefined || named === splitId(ask.turn.id)[1])) {
        state.asks.delete(command.requestId);
        ask.resolve({ decision: command.decision, answers: command.answers });
      }
      return;
    }
    case "tool_result":
      // Start mode "exit-holding-stdout": a tool_result (which the core sends without a turn, so a
      // test can trigger it from outside) makes the fake leave a grandchild on its stdout and exit.
      if (config.start === "exit-holding-stdout") {
        holdStdout(60000);
        exitAfterDrain(3);
        return;
      }
      toolResult(command);
      return;
    case "history":
      history(command);
      return;
    case "list_sessions":
      listSessions(command);
      return;
    case "connectors_refresh":
      connectorsRefresh(command);
      return;
    case "mcp_reconnect": {
      const provider = typeof command.provider === "string" ? command.provider : "claude";
      const event = {
        event: "mcp_auth",
        id: command.id,
        serverName: command.serverName,
        provider,
        workingDir: command.workingDir,
        outcome: "connected",
      };
      if (typeof command.serverName === "string" && command.serverName.startsWith("fail")) {
        event.outcome = "failed";
        event.message = "fake reconnect failed";
      }
      writeEvent(event);
      return;
    }
    case "sandbox_status":
      writeEvent({ event: "sandbox_status", id: command.id, available: false, backend: null, ...(config.sandbox ?? {}) });
      return;
    case "tab_name": {
      const prompt = typeof command.prompt === "string" ? command.prompt : "";
      writeEvent({ event: "tab_name", id: command.id, name: prompt.includes("@fake empty") ? "" : firstWords(prompt, 5) });
      return;
    }
    case "extract_memories":
      extractMemories(command);
      return;
    case "summarize_activity":
      summarizeActivity(command);
      return;
    case "summarize": {
      const checkpointId = typeof command.checkpointId === "string" ? command.checkpointId : "";
      const userPrompt = typeof command.userPrompt === "string" ? command.userPrompt : "";
      if (userPrompt.includes("@fake fail")) {
        writeEvent({ event: "summary_error", id: command.id, error: "fake summary failed" });
        writeEvent({ event: "summary", id: command.id, checkpointId, name: "", description: "" });
        return;
      }
      const files = Array.isArray(command.files) ? command.files.filter((f) => typeof f === "string") : [];
      writeEvent({
        event: "summary",
        id: command.id,
        checkpointId,
        name: firstWords(userPrompt, 5),
        description: files.length > 0 ? `Changed ${files.join(", ")}` : "No files changed",
      });
      return;
    }
    case "resolve_conflict": {
      // Only objects with a non-empty text path and conflicted content are kept; a content that
      // holds "@fake fail" fails the whole request.
      const files = (Array.isArray(command.files) ? command.files : []).filter(
        (f) => f && typeof f === "object" && !Array.isArray(f) && typeof f.path === "string" && f.path !== "" &&
          typeof f.conflicted === "string" && f.conflicted !== "",
      );
      if (files.some((f) => f.conflicted.includes("@fake fail"))) {
        writeEvent({ event: "conflict_resolution_error", id: command.id, error: "fake resolution failed" });
        writeEvent({ event: "conflict_resolution", id: command.id, resolutions: [] });
        return;
      }
      const resolutions = files.map((f) => ({ path: f.path, resolved: keepBothSides(f.conflicted), summary: "Kept both versions" }));
      writeEvent({ event: "conflict_resolution", id: command.id, resolutions });
      return;
    }
    case "shutdown":
      exitAfterDrain(0);
      return;
    case "fake_emit":
      for (const line of Array.isArray(command.lines) ? command.lines : []) {
        if (typeof line === "string") writeRaw(Buffer.from(line + "\n", "utf8"));
        else if (line && typeof line === "object" && typeof line.b64 === "string") writeRaw(Buffer.from(line.b64, "base64"));
        else writeRaw(JSON.stringify(line) + "\n");
      }
      return;
    case "fake_state":
      writeEvent({
        event: "fake_state",
        id: command.id,
        bins: state.bins,
        dataDir: state.dataDir,
        running: [...state.turns.values()].filter((t) => !t.closed).map((t) => t.id),
        waiting: [...state.asks.keys(), ...state.toolCalls.keys()],
      });
      return;
    default:
      log("warn", `unknown command ${typeof cmd === "string" ? cmd : JSON.stringify(cmd ?? null)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading standard input

function commandName(text) {
  try {
    const value = JSON.parse(text);
    if (value && typeof value === "object" && typeof value.cmd === "string") return value.cmd;
  } catch {
    // named below
  }
  return "(no cmd)";
}

function handleLine(bytes) {
  if (config.record) appendFileSync(config.record, Buffer.concat([bytes, Buffer.from("\n")]));
  const text = bytes.toString("utf8");
  const breach = contractBreach(text);
  if (breach) log("error", `contract: ${breach} in ${commandName(text)}`);
  if (text.length === 0) return;
  let command;
  try {
    command = JSON.parse(text);
  } catch {
    log("warn", "not JSON: " + safeSnippet(text));
    return;
  }
  if (command === null || typeof command !== "object" || Array.isArray(command)) {
    log("warn", "unknown command (not an object)");
    return;
  }
  dispatch(command);
}

// Lines are handled one per turn of the event loop, so what a command starts (a turn up to its
// first wait) is out before the next command is read, however the core's writes were chunked.
function readStdin() {
  const queue = [];
  let pending = Buffer.alloc(0);
  let ended = false;
  let pumping = false;

  const finish = () => {
    if (pending.length > 0) {
      const text = pending;
      pending = Buffer.alloc(0);
      if (config.record) appendFileSync(config.record, Buffer.concat([text, Buffer.from("\n")]));
      log("error", `contract: no line feed in ${commandName(text.toString("utf8"))}`);
    }
    if (state.ignoreEof || state.stdinClosedByUs) {
      keepAlive();
      return;
    }
    exitAfterDrain(0);
  };

  const pump = () => {
    if (exiting || state.stoppedReading) return;
    if (queue.length === 0) {
      pumping = false;
      if (ended) finish();
      return;
    }
    handleLine(queue.shift());
    setImmediate(pump);
  };

  process.stdin.on("data", (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    let start = 0;
    for (;;) {
      const lf = pending.indexOf(10, start);
      if (lf < 0) break;
      queue.push(Buffer.from(pending.subarray(start, lf)));
      start = lf + 1;
    }
    pending = Buffer.from(pending.subarray(start));
    if (!pumping) {
      pumping = true;
      setImmediate(pump);
    }
  });
  process.stdin.on("end", () => {
    ended = true;
    if (!pumping) finish();
  });
}

function recordStart() {
  if (!config.starts) return;
  const line = JSON.stringify({ pid: process.pid, argv: process.argv, path: process.env.PATH ?? "", cwd: process.cwd() });
  appendFileSync(config.starts, line + "\n");
}

function runProtocol() {
  recordStart();
  switch (config.start) {
    case "crash":
      process.stderr.write("Error: fake start failure\n");
      exitAfterDrain(1);
      return;
    case "silent-exit":
      exitAfterDrain(0);
      return;
    case "no-read":
      keepAlive();
      return;
    case "read-when": {
      // Reads nothing until the file named by `readWhen` exists: the core's writes meet a full
      // pipe meanwhile, and nothing is lost once it reads.
      const wait = setInterval(() => {
        if (!config.readWhen || !existsSync(config.readWhen)) return;
        clearInterval(wait);
        readStdin();
      }, 10);
      return;
    }
    case "stderr-binary":
      process.stderr.write(Buffer.concat([Buffer.from("fake stderr byte "), Buffer.from([0xff]), Buffer.from("\n")]));
      break;
    default:
      break;
  }
  readStdin();
}

// ---------------------------------------------------------------------------------------------
// A sidecar only a kill ends (`outliveApp`: true), as an agent host that minds neither the end of
// its input (start "ignore-eof") nor the loss of whoever read its output: the errors of its own
// output streams, once the app's ends of the pipes are gone, are swallowed instead of ending it.

if (config.outliveApp) {
  process.stdout.on("error", () => {});
  process.stderr.on("error", () => {});
}

// ---------------------------------------------------------------------------------------------

if (process.argv.length <= 2) {
  runProtocol();
} else if (mode === "--mistral-auth-status") {
  if (!vibeBinIsAFile()) {
    fail("Mistral sign-in check failed: VIBE_BIN is not set", 1);
  } else if (config.mistral === "signed-in") {
    process.stdout.write(JSON.stringify({ authenticated: true, authState: "signed-in" }) + "\n");
  } else if (config.mistral === "signed-out") {
    process.stdout.write(JSON.stringify({ authenticated: false, authState: null }) + "\n");
  } else {
    fail("Mistral sign-in check failed: fake failure", 1);
  }
} else if (mode === "--mistral-login") {
  if (config.mistral === "signed-in") {
    process.stdout.write("Signed in.\n");
  } else {
    process.stdout.write("tolvane-login-failure: fake login failed\n");
    process.exitCode = 1;
  }
} else {
  fail(`fake sidecar: unsupported mode ${mode}`, 2);
}
