// A stand-in for the sidecar script in tests; never shipped. Only node: built-ins.
//
// Launch modes: `--mistral-auth-status` and `--mistral-login`, as the core runs them for the
// Mistral sign-in. The behaviour comes from the JSON file named by FAKE_SIDECAR_CONFIG, read
// once at start; its key `mistral` is "signed-in", "signed-out" or "fail".
import { readFileSync, statSync } from "node:fs";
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

if (mode === "--mistral-auth-status") {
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
