import "./style.css";
import { render } from "preact";
import { hostClient } from "./bridge";
import { MainView } from "./components/MainView";
import { SettingsView } from "./components/SettingsView";

/** The view the page's address asks for: "settings" exactly opens the settings window's view. */
export function chosenView(search: string): "settings" | "main" {
  return new URLSearchParams(search).get("view") === "settings" ? "settings" : "main";
}

const root = document.getElementById("app");
if (root) {
  const client = hostClient(window);
  render(chosenView(window.location.search) === "settings" ? <SettingsView client={client} /> : <MainView client={client} />, root);
}
