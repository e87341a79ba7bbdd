// Placeholder entry script of the release-notes window.
const root = document.getElementById("root");
if (root) {
  const heading = document.createElement("h1");
  heading.textContent = "What's new";
  root.append(heading);
}
