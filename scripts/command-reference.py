#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of the core's commands, from the code itself.

The names and kinds come from the command table (src/commands/commands.cpp); each command's argument
keys, their types and whether they are required come from the handler its component registers
(`commands.add("name", ...)`), where every argument is built through the Invocation
(`required<T>("key")`, `optional<T>("key")`, `required_as`, `optional_as`, `required_value`,
`optional_value`, `channel("key")`, the raw body). The example call and its answer come from
docs/command-answers.json, which scripts/record-command-answers.py records from a run of the built
program; a command it lists as exempt (in its EXEMPT table, with the reason) shows the error it
answered there. A registration may carry a note for the reader, a comment right above its
`commands.add("name", ...)` line that starts with `// Reference note:` and goes on over the `//`
lines that follow it; it is printed as the entry's "Note:" paragraph. The sections before the
commands (conflicts, where the data lives, stopping) are written here, in GUIDE.

    python3 scripts/command-reference.py           # rewrite docs/commands.md
    python3 scripts/command-reference.py --check   # exit 1 when docs/commands.md is not current, or
                                                   # a command has no recorded answer (nor is exempt)
"""
import importlib.util
import json
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "commands.md"
ANSWERS = ROOT / "docs" / "command-answers.json"
RECORDER = ROOT / "scripts" / "record-command-answers.py"

# Long answers are shortened in the doc (the file keeps them whole): arrays to their first items,
# texts to their first characters, nesting below a depth to "…".
SHOWN_ITEMS = 2
SHOWN_CHARS = 160
SHOWN_DEPTH = 5


def exempt():
    """The recorder's table of commands whose success this world cannot give, with the reasons."""
    spec = importlib.util.spec_from_file_location("record_command_answers", RECORDER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.EXEMPT


def recorded():
    if not ANSWERS.exists():
        return {}
    return json.loads(ANSWERS.read_text())


def shortened(value, depth=0):
    """The value as the doc shows it, and whether anything was cut."""
    if isinstance(value, str):
        if len(value) > SHOWN_CHARS:
            return value[:SHOWN_CHARS] + "…", True
        return value, False
    if isinstance(value, list):
        if depth >= SHOWN_DEPTH and value:
            return ["…"], True
        items = [shortened(v, depth + 1) for v in value[:SHOWN_ITEMS]]
        cut = len(value) > SHOWN_ITEMS or any(c for _, c in items)
        out = [v for v, _ in items] + (["…"] if len(value) > SHOWN_ITEMS else [])
        return out, cut
    if isinstance(value, dict):
        if depth >= SHOWN_DEPTH and value:
            return {"…": "…"}, True
        out, cut = {}, False
        for k, v in value.items():
            out[k], c = shortened(v, depth + 1)
            cut = cut or c
        return out, cut
    return value, False


def example_lines(name, entry):
    """The recorded call and its answer, as the entry shows them."""
    out = []
    window = entry.get("window")
    flag = f"--window {window} " if window else ""
    if "body" in entry:
        headers = ", ".join(f"`{k}: {v}`" for k, v in entry["headers"].items())
        out.append(f"Example (a raw-body call over the bridge, which `tolvane call` does not make): headers "
                   f"{headers or 'none'}, body {entry['body']}.")
    else:
        args, cut = shortened(entry["args"])
        text = json.dumps(args, ensure_ascii=False, separators=(",", ":"))
        channels = [k for k, v in entry["args"].items() if isinstance(v, str) and v.startswith("__CHANNEL__:")]
        said = []
        if cut:
            said.append("long values cut")
        if channels:
            said.append("the messages of " + ", ".join(f"`{k}`" for k in channels) +
                        " go to the connection that made the call; `tolvane call` prints only the answer")
        out.append("Example" + (" (" + "; ".join(said) + ")" if said else "") + ":")
        out.append("```sh")
        quoted = text.replace("'", "'\\''")
        out.append(f"tolvane call {flag}{name} '{quoted}'")
        out.append("```")
    key = "answer" if "answer" in entry else "error"
    value, cut = shortened(entry[key])
    label = "Answer" if key == "answer" else "Error answer (standard error, exit 1)"
    note = "; " + entry["note"] if "note" in entry else ""
    out.append(f"{label}{' (shortened: arrays to their first 2 items, long texts cut, with …)' if cut else ''}{note}:")
    out.append("```json")
    out.extend(json.dumps(value, ensure_ascii=False, indent=2).splitlines())
    out.append("```")
    return out


def coverage_problems(table, answers, exempted):
    """Commands without a recorded answer, or with only an error that is not exempt."""
    problems = []
    names = {name for name, _ in table}
    for name, _ in table:
        if name not in answers:
            problems.append(f"{name}: no recorded answer in docs/command-answers.json")
        elif "answer" not in answers[name] and name not in exempted:
            problems.append(f"{name}: the recorded answer is an error and the command is not exempt")
    for name in exempted:
        if name not in names:
            problems.append(f"{name}: exempt but not in the command table")
    return problems

TYPE_NAMES = {
    "std::string": "string",
    "bool": "boolean",
    "std::uint64_t": "integer ≥ 0",
    "std::uint32_t": "integer ≥ 0 (32-bit)",
    "std::int64_t": "integer",
    "double": "number",
    "nlohmann::json": "any JSON",
    "std::vector<std::string>": "array of strings",
    "std::map<std::string, std::string>": "object of strings",
}


def strip_comments(text):
    """Blanks out // and /* */ comments, keeping string literals and line positions."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("R\"(", i):
            j = text.find(")\"", i + 3)
            out.append(text[i:j + 2])
            i = j + 2
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            out.append(" ")
            i = j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def balanced(text, start, open_c, close_c):
    """The index just past the bracket that closes the one at `start`."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced brackets")


def command_table():
    text = (ROOT / "src/commands/commands.cpp").read_text()
    return [(m.group(1), "synchronous" if m.group(2) == "S" else "asynchronous")
            for m in re.finditer(r'^\s*\{"([a-z0-9_]+)", ([SA])\},', text, re.M)]


def function_body(text, name):
    m = re.search(r"\b" + re.escape(name) + r"\s*\(\s*(?:tolvane::)?Invocation\s*&\s*\w*\s*[,)][^{;]*\{", text)
    if not m:
        return None
    return text[m.end() - 1:balanced(text, m.end() - 1, "{", "}")]


def handlers():
    found = {}
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        text = strip_comments(path.read_text())
        for m in re.finditer(r'\.add\(\s*"([a-z0-9_]+)"\s*,\s*', text):
            rest = text[m.end():]
            named = re.match(r"([A-Za-z_][\w:]*)\s*\)", rest)
            if named:
                body = function_body(text, named.group(1).split("::")[-1])
            else:
                brace = rest.find("{")
                body = rest[brace:balanced(rest, brace, "{", "}")] if brace >= 0 else None
            body = body or ""
            # A helper the handler hands its call to builds arguments too.
            for helper in re.findall(r"\b(\w+)\(\s*(?:inv|call)\s*[,)]", body):
                helped = function_body(text, helper)
                if helped:
                    body += "\n" + without_lambdas(helped)
            found[m.group(1)] = (path.relative_to(ROOT).as_posix(), body)
    return found


NOTE_MARK = "// Reference note:"

GUIDE = """
# Conflicts

A Save (`save_session`) merges the session into the folder's snapshot branch `main` of the
private repository; a Pull (`pull_main_into_session`) merges `main` into the session. When both
changed the same lines of a text file, the answer's `conflict` is a list (it is `null` when
nothing conflicts) of one entry per such file: `path` (relative to the session's worktree),
`conflicted` (the file's whole content with git's markers), `session_side` and `target`.

- `target` is the commit of `main` the merge used: the folder as of its last snapshot (in a
  Pull, the folder revision being pulled). Send it back unchanged.
- `session_side` says which side of the markers holds the session's version. In a Pull it is
  `"ours"`: the merge runs in the session, so the lines between `<<<<<<< HEAD` and `=======` are
  the session's and those between `=======` and `>>>>>>> <target>` are the folder's. In a Save it
  is `"theirs"`: the session is merged into `main`, so the lines after `<<<<<<< HEAD` are the
  folder's and those before `>>>>>>> session/<branch>` the session's:
  `"hello\\n<<<<<<< HEAD\\nthe folder's line\\n=======\\nthe session's line\\n>>>>>>> session/session-one-38b838\\n"`.

`apply_conflict_resolution` settles them: `sessionId`, that `target`, and `resolutions`, one
`{"path":…,"resolved":…}` per conflicted file with the file's whole new content (no markers).
It merges `target` into the session again, writes each resolved content, and commits the merge
("Updated from Published Workspace"); it answers `null`. Every conflicted file needs a
resolution ("Missing resolution for conflicted file(s): …"); a resolution for a file that is not
conflicted is ignored with a log warning. After a Save's conflicts are settled, start the Save
again. Files that cannot be merged as text (binary files, links, a file deleted on one side and
changed on the other) never reach the list: the merge keeps the session's version, and a Save
names what it so kept in its answer's `kept_session_side`. The recorded answer of
`pull_main_into_session` below is such a conflict, and `apply_conflict_resolution`'s example the
call that settled it.

# Where your data lives

The app writes under the XDG folders (the defaults shown) and nowhere else, except the folders
you open and what you ask it to put there:

- `~/.local/share/com.tolvane.desktop/` (`$XDG_DATA_HOME`), the app's data folder:
  - `logs/tolvane.log`, the log (it rotates at 1 MiB and keeps at most two dated files beside it);
  - `machine/`: `install.json` (the current account, the open windows, the update state),
    `window-geometry.json`, `agents/<harness>/` (agent programs installed from the download
    service, and the local model server under `agents/mastra/`), `tools/` (the sidecar and the
    Node.js it runs on, unpacked at start), `cache/` (what `keep_cached_data` keeps);
  - `accounts/<account>/preferences.json`, and `accounts/<account>/data/`: `storage.json`
    (`set_app_storage`), `workspace-list.json`, `replay-gate.json`, `shared-pages/` (downloaded
    shared pages), `staged-update/` (a downloaded update), and `workspaces/<hash>/`, one per folder
    you open (the hash is of the folder's path):
    - `workspace.json`, the folder's record (its sessions and chats);
    - `git/`, the private repository: `main` holds snapshots of the folder, each session has a
      branch whose commits are its checkpoints; `checkpoint-names.json` and
      `checkpoint-descriptions.json` beside it;
    - `sessions/<session>/`, each session's worktree: a full checkout of the folder's files
      (without what its ignore rules leave out), removed when the session is;
    - `conversations/<id>/`: `conversation.json`, `transcript/` (`log.jsonl` and `diagnostic.jsonl`
      with their `.idx` files, the chat's record) and `attachments/<id>/`;
  - `bridge/`, only when another user holds the runtime folder's socket name first.
- `$XDG_RUNTIME_DIR/tolvane/bridge.sock` while the core runs, and `bridge.sock.lock` beside it,
  which stays after a stop: the next core takes its lock again (without a usable `$XDG_RUNTIME_DIR`,
  the folder is `tolvane-<uid>/` of `$TMPDIR` or `/tmp`).
- The Secret Service keyring (gnome-keyring keeps it in `~/.local/share/keyrings/`): the
  sign-in as the item `<account>:workos-session` and each provider key as
  `<account>:cred:<access>`, under the service `com.tolvane.desktop`. Nothing secret is written to
  a file.
- In the folder you open, only on your commands: a Save writes the session's files; `.tolvane/`
  holds the pins (`pins.yaml`) and the activity files (`activity/*.md`); `install_skill` writes
  `.claude/skills/<slug>/`; `delete_path` moves to the desktop's trash
  (`~/.local/share/Trash/`). The folder's own `.git` is never written.

What a folder costs: measured with `bash scripts/measure-folder-cost.sh` (a full copy of this
repository's history plus a commit of `/usr/include`, opened through the built program): the
folder was 195 MB (10,573 files; its own `.git` 53 MB, the files 142 MB). Opening it and the first
snapshot (1.5 s) made a private repository of 28 MB; `create_session` brought it to 30 MB and
added the session's worktree of 142 MB, 172 MB for the workspace in all. The private repository
holds none of the folder's own history, only what the snapshots and the checkpoints took, each
file's content once (compressed, shared between snapshots and sessions). It grows with what
changes: each snapshot adds the files that changed in the folder since the last one, each
checkpoint the files a turn changed, each Save a merge commit. Each session adds a worktree about
the size of the folder's files (without its `.git` and ignored files) for as long as the session
lives.

# Stopping

Stop the core with SIGTERM (`kill <pid>`, or Ctrl-C where it runs in the foreground) or by
closing its every window (`tolvane ui --window W close` for each, `main` included); SIGINT and
SIGHUP do the same. It exits in order, as when its last window closes, and removes its socket. A
second `tolvane` started while one runs hands its links to the running one and ends at once.
"""


def notes():
    """The note of each registration that carries one, as one paragraph of text."""
    found = {}
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        lines = path.read_text().splitlines()
        for i, line in enumerate(lines):
            m = re.search(r'\.add\(\s*"([a-z0-9_]+)"', line)
            if not m:
                continue
            start = i
            while start > 0 and lines[start - 1].lstrip().startswith("//"):
                start -= 1
            block = [l.strip() for l in lines[start:i]]
            marks = [k for k, l in enumerate(block) if l.startswith(NOTE_MARK)]
            if not marks:
                continue
            words = [block[marks[-1]][len(NOTE_MARK):]] + [l[2:] for l in block[marks[-1] + 1:]]
            found[m.group(1)] = " ".join(" ".join(words).split())
    return found


def without_lambdas(body):
    """The body without the bodies of lambdas it holds (their returns are not the answer's)."""
    out, i = [], 0
    for m in re.finditer(r"\[[^\]\[]*\]\s*\(", body):
        if m.start() < i:
            continue
        brace = body.find("{", m.end())
        if brace < 0:
            break
        out.append(body[i:m.start()] + "[lambda]")
        i = balanced(body, brace, "{", "}")
    out.append(body[i:])
    return "".join(out)


def arguments(body):
    args, seen = [], set()
    for m in re.finditer(r"\b\w+\.(required|optional)(_as)?<", body):
        end = balanced(body, m.end() - 1, "<", ">")
        type_text = body[m.end():end - 1]
        key = re.match(r'\(\s*"([^"]+)"', body[end:])
        if not key or key.group(1) in seen:
            continue
        if m.group(2):
            type_text = type_text.split(",")[0].strip()
            kind = "JSON read as `" + type_text + "`"
        else:
            type_text = " ".join(type_text.split())
            kind = TYPE_NAMES.get(type_text, "`" + type_text + "`")
        seen.add(key.group(1))
        args.append((key.group(1), kind, m.group(1) == "required"))
    # A value taken as it came, of any JSON type.
    for m in re.finditer(r'\b\w+\.(required|optional)_value\(\s*"([^"]+)"', body):
        if m.group(2) not in seen:
            seen.add(m.group(2))
            args.append((m.group(2), "any JSON", m.group(1) == "required"))
    for m in re.finditer(r'\b\w+\.channel\(\s*"([^"]+)"', body):
        if m.group(1) not in seen:
            seen.add(m.group(1))
            args.append((m.group(1), "channel (\"__CHANNEL__:N\")", True))
    raw = bool(re.search(r"\b\w+\.(body\(\)|has_raw_body\(\)|headers\(\))", body))
    headers = []
    for m in re.finditer(r'\bheader\([^,()]*(?:\(\))?\s*,\s*"([^"]+)"', body):
        if m.group(1) not in headers:
            headers.append(m.group(1))
    return args, raw, headers


def answers(body):
    body = without_lambdas(body)
    lines = []
    for m in re.finditer(r"\breturn\b", body):
        end = m.end()
        depth = 0
        while end < len(body):
            c = body[end]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == '"':
                end += 1
                while body[end] != '"':
                    end += 2 if body[end] == "\\" else 1
            elif c == ";" and depth == 0:
                break
            end += 1
        expr = " ".join(body[m.end():end].split())
        if expr and expr not in lines:
            lines.append(expr)
    failing = re.compile(r"^(tolvane::)?(fail|failed|Err|tolvane::Err)\b|^tolvane::fail|Err\{|^failed\(")
    values = [e for e in lines if not failing.search(e)]
    return values or lines


def render():
    table = command_table()
    found = handlers()
    noted = notes()
    answers = recorded()
    exempted = exempt()
    out = [
        "# Commands",
        "",
        "Generated by `python3 scripts/command-reference.py` from the command table",
        "(`src/commands/commands.cpp`) and the handlers the components register; a test fails when this file",
        "is not current. `tolvane call --list` prints the names, `tolvane call --help NAME` one entry.",
        "",
        "Arguments are one JSON object with camelCase keys (`tolvane call NAME '{\"key\":…}'`); answers",
        "keep the names the code gives them (mostly snake_case). A synchronous command runs on the main",
        "thread, an asynchronous one on the task pool. A command with no handler answers",
        "\"Command NAME not found\". A \"Note:\" under an entry says what the answer holds that a",
        "newcomer might not expect; it comes from a `// Reference note:` comment on the registration.",
        "",
        "Every entry shows a real call and its answer, recorded by `python3 scripts/record-command-answers.py`",
        "from a run of the built program (into `docs/command-answers.json`) in a world of its own: a",
        "temporary HOME (shown as `/home/you`), a private keyring, the fake identity provider (the sign-in",
        "is real, user `user_01` of organisation `org_1`), the fake sidecar, the fake download service, a",
        "loopback fake of the maker's API and real git folders (`~/demo` is the folder opened, `~/other` a",
        "second one). What changes from run to run is replaced by placeholders: `<id-N>` a UUID, `<commit-N>`",
        "a commit id, `<hex8-N>` a checkpoint id or a workspace's folder hash, `<id32-N>` an attachment id,",
        "`<port>` a loopback port; times read 2026-01-01 (1767225600). The doc shortens long answers (arrays",
        "to their first 2 items, long texts cut, each cut marked with …); the file keeps them whole. A",
        "command whose success that world cannot give is listed as exempt with the reason and shows the",
        "error it answered. The calls run in the file's order, each on what the ones before it left: `--window",
        "main` is the main window, `--window W` the folder's window (W is the label `tolvane ui windows`",
        "shows for it, `window-<id>`; after a restart the first restored window, a folder's window too, comes",
        "back as `main`, as the saved windows are loaded: take the label from `tolvane ui windows` again).",
        "",
        f"{len(table)} commands, after three parts on conflicts, where the data lives, and stopping.",
        "",
    ]
    out.extend(GUIDE.strip("\n").splitlines())
    # The guide's parts are top-level headings: a "## " heading is a command's entry, which the
    # program's copy of this file finds by it (lib/command_reference.h).
    out.extend(["", "# The commands", ""])
    for name, kind in table:
        out.append(f"## {name}")
        out.append("")
        if name not in found:
            out.append(f"{kind}; no handler: answers \"Command {name} not found\".")
            out.append("")
            continue
        path, body = found[name]
        args, raw, headers = arguments(body)
        out.append(f"{kind}; handler in `{path}`.")
        out.append("")
        if args:
            out.append("Arguments:")
            sent = answers.get(name, {}).get("args") or {}
            for key, type_name, required in args:
                line = f"- `{key}`: {type_name}, {'required' if required else 'optional'}"
                if key in sent and isinstance(sent[key], (dict, list)) and type_name != TYPE_NAMES["std::vector<std::string>"]:
                    # A structured argument's shape, as the recorded call gave it (a list of texts
                    # says its own).
                    line += ", e.g. `" + json.dumps(shortened(sent[key])[0], ensure_ascii=False,
                                                     separators=(",", ":")) + "`"
                out.append(line)
        elif raw:
            out.append("Arguments:")
        else:
            out.append("Arguments: none.")
        if raw:
            named = ", ".join(f"`{h}`" for h in headers)
            out.append("- the request body: raw bytes" + (f"; headers {named}" if named else ""))
        if re.search(r"\b(inv|call)\.window\(\)", body):
            out.append("")
            out.append("Acts on the calling window (`--window`).")
        if name in answers:
            out.append("")
            if name in exempted:
                out.extend(textwrap.wrap("Exempt from a recorded success: " + exempted[name] + ".", width=100,
                                         break_long_words=False, break_on_hyphens=False))
            out.extend(example_lines(name, answers[name]))
        if name in noted:
            out.append("")
            out.extend(textwrap.wrap("Note: " + noted[name], width=100, break_long_words=False,
                                     break_on_hyphens=False))
        out.append("")
    return "\n".join(out)


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        failed = False
        for problem in coverage_problems(command_table(), recorded(), exempt()):
            sys.stderr.write(problem + " (run python3 scripts/record-command-answers.py)\n")
            failed = True
        current = DOC.read_text() if DOC.exists() else ""
        if current != text:
            sys.stderr.write("docs/commands.md is not current: run python3 scripts/command-reference.py\n")
            failed = True
        return 1 if failed else 0
    DOC.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
