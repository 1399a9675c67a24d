// Stand-in page for the host tests: shows which window it runs in and logs the host events.
const app = document.getElementById("app");
app.textContent = window.__TLM_HOST__ ? `in-host:${window.__TLM_WINDOW__}` : "preview";
window.hostEvents = [];
window.addEventListener("tlm-host-event", (event) => window.hostEvents.push(event.detail));
