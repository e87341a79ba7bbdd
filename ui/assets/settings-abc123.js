// Placeholder entry script of the settings window.
const root = document.getElementById("root");
if (root) {
  const heading = document.createElement("h1");
  heading.textContent = "Settings";
  root.append(heading);
}
