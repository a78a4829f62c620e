// Start-up of the page skeleton: the back-end connection (commands and events) and the
// UI-ready signal. The full application replaces this module; the overlay stays until then.

export async function invoke(command, args = {}) {
  const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
    credentials: "same-origin",
  });
  const body = await response.json();
  if (!response.ok) throw body;
  return body;
}

const listeners = new Map();

export function listen(name, handler) {
  if (!listeners.has(name)) {
    listeners.set(name, new Set());
    events.addEventListener(name, (e) => {
      let payload = null;
      try {
        payload = JSON.parse(e.data);
      } catch {
        payload = e.data;
      }
      for (const h of listeners.get(name) ?? []) h({ event: name, payload });
    });
  }
  listeners.get(name).add(handler);
  return () => listeners.get(name)?.delete(handler);
}

const events = new EventSource("/events");
events.addEventListener("open", () => {
  document.documentElement.dataset.events = "open";
});
// The last event's name, for diagnostics and end-to-end checks.
const seen = (e) => {
  document.documentElement.dataset.lastEvent = e.type;
};
for (const name of ["qm-test", "embed-progress", "bridge:watch:ModelState", "bridge:watch:ClosePromptState"]) {
  events.addEventListener(name, seen);
}

// After the first frame plus 1000 ms; a page that draws no frame (hidden, headless)
// still reports through the timer.
let reported = false;
const reportReady = () => {
  if (reported) return;
  reported = true;
  setTimeout(() => invoke("notify_ui_ready").catch(() => {}), 1000);
};
requestAnimationFrame(reportReady);
setTimeout(reportReady, 200);
