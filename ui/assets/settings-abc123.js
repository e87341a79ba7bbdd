// Placeholder entry script of the settings window: shows the preferences, as
// `get_preferences` answers them, and again whenever they change.
import { invoke, listen } from "./ipc-abc123.js";

const root = document.getElementById("root");

function render(preferences) {
  const heading = document.createElement("h1");
  heading.textContent = "Settings";
  const shown = document.createElement("pre");
  shown.id = "preferences";
  shown.textContent = JSON.stringify(preferences, null, 2);
  root.replaceChildren(heading, shown);
}

if (root) {
  invoke("get_preferences").then(render, (error) => render({ error }));
  listen("preferences-changed", ({ payload }) => render(payload));
}
