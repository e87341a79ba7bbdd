#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of the core's commands, from the code itself.

The names and kinds come from the command table (src/lib/commands.cpp); each command's argument
keys, their types and whether they are required come from the handler its component registers
(`commands.add("name", ...)`), where every argument is built through the Invocation
(`required<T>("key")`, `optional<T>("key")`, `required_as`, `optional_as`, `required_value`,
`optional_value`, `channel("key")`, the raw body). The answer line is what the handler returns, as
written in the code. A registration may carry a note for the reader, a comment right above its
`commands.add("name", ...)` line that starts with `// Reference note:` and goes on over the `//`
lines that follow it; it is printed as the entry's "Note:" paragraph.

    python3 scripts/command-reference.py           # rewrite docs/commands.md
    python3 scripts/command-reference.py --check   # exit 1 when docs/commands.md is not current
"""
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "commands.md"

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
    text = (ROOT / "src/lib/commands.cpp").read_text()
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
    out = [
        "# Commands",
        "",
        "Generated by `python3 scripts/command-reference.py` from the command table",
        "(`src/lib/commands.cpp`) and the handlers the components register; a test fails when this file",
        "is not current. `tolvane call --list` prints the names, `tolvane call --help NAME` one entry.",
        "",
        "Arguments are one JSON object with camelCase keys (`tolvane call NAME '{\"key\":…}'`); answers",
        "keep the names the code gives them (mostly snake_case). A synchronous command runs on the main",
        "thread, an asynchronous one on the task pool. A command with no handler answers",
        "\"Command NAME not found\". The answer line shows what the handler returns, as written in the",
        "code, in the file named. A \"Note:\" under an entry says what the answer holds that a",
        "newcomer might not expect; it comes from a `// Reference note:` comment on the registration.",
        "",
        f"{len(table)} commands.",
        "",
    ]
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
            for key, type_name, required in args:
                out.append(f"- `{key}`: {type_name}, {'required' if required else 'optional'}")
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
        shown = answers(body)[:4]
        if shown:
            out.append("")
            out.append("Answer: " + "; or ".join(f"`{expr}`" for expr in shown))
        if name in noted:
            out.append("")
            out.extend(textwrap.wrap("Note: " + noted[name], width=100, break_long_words=False,
                                     break_on_hyphens=False))
        out.append("")
    return "\n".join(out)


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        current = DOC.read_text() if DOC.exists() else ""
        if current != text:
            sys.stderr.write("docs/commands.md is not current: run python3 scripts/command-reference.py\n")
            return 1
        return 0
    DOC.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
