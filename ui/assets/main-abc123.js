// Placeholder entry script of the workspace window: hands off to the start-up watchdog and
// replaces the loading element with the app's root.
const loading = document.getElementById("loading");
const root = document.getElementById("root");
if (typeof window.__tolvaneStarted === "function") window.__tolvaneStarted();
if (loading) loading.remove();
if (root) {
  const heading = document.createElement("h1");
  heading.textContent = "Tolvane Desktop";
  root.append(heading);
}
