// Decisions of the application shell that do not need a component: which panels show,
// what a global key does, the activity reporter, and one-time completion notices.
import { commands } from '../ipc/commands.js'

export const SIDEBAR_MIN_WIDTH = 900
export const INSPECTOR_MIN_WIDTH = 1240
export const PANEL_MODE_KEYS = ['pages.welcome.panelsAll', 'pages.welcome.panelsHideSidebar', 'pages.welcome.panelsHideInspector', 'pages.welcome.panelsHideAll']

export function panelVisibility({ immersive, panelMode, width, viewerOpen }) {
  return {
    sidebar: !immersive && panelMode !== 1 && panelMode !== 3 && width >= SIDEBAR_MIN_WIDTH,
    inspector: !immersive && !viewerOpen && panelMode !== 2 && panelMode !== 3 && width >= INSPECTOR_MIN_WIDTH,
  }
}

function editable(el) {
  if (!el) return false
  const tag = (el.tagName || '').toLowerCase()
  return tag === 'input' || tag === 'textarea' || tag === 'select' || !!el.isContentEditable
}

/**
 * What a key press on the window means to the shell: "focusSearch", "toggleImmersive",
 * "leaveImmersive", "closeDrawer", "nextPanelMode", or null when the key is someone else's.
 */
export function globalKeyAction(e, { immersive, viewerOpen, dialogOpen = false, drawerShown = false, activityOpen = false, panelOpen = false }) {
  if ((e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === 'f') return 'focusSearch'
  if (e.key === 'F11') return 'toggleImmersive'
  if (e.key === 'Escape') return escapeAction(e, { immersive, viewerOpen, dialogOpen, drawerShown, activityOpen, panelOpen })
  // Inside a dialog Tab moves between its buttons, never the panels behind it.
  if (e.key === 'Tab' && !e.ctrlKey && !e.metaKey && !e.altKey && !editable(e.target) && !viewerOpen && !immersive && !dialogOpen) return 'nextPanelMode'
  return null
}

// Escape closes the top layer first: a dialog or the viewer take their own; then the background
// tasks' panel floating over the window, the drawer, a browse panel in the results' place (the
// calendar, memories, statistics; not while typing, where the field has its own Escape), and
// last immersive mode.
function escapeAction(e, { immersive, viewerOpen, dialogOpen, drawerShown, activityOpen, panelOpen }) {
  if (viewerOpen) return null
  if (!dialogOpen) {
    if (activityOpen) return 'closeActivity'
    if (drawerShown) return 'closeDrawer'
    if (panelOpen && !editable(e.target)) return 'closePanel'
  }
  return immersive ? 'leaveImmersive' : null
}

/** True while a dialog is over the main screen (every dialog of the page carries the role). */
export function dialogShown(doc = globalThis.document) {
  return !!doc?.querySelector('[role="dialog"]')
}

/**
 * True when the page is shown in the program's own desktop window. The --serve host has no
 * window and answers its size with null, while the desktop window answers {width, height};
 * in a browser the minimise, maximise and close buttons would do nothing.
 */
export async function inDesktopWindow(cmds = commands) {
  try {
    const size = await cmds.windowInnerSize()
    return !!size && typeof size === 'object' && Number(size.width) > 0
  } catch {
    return false
  }
}

let reporterInstalled = false
/** Reports user activity at most once a second; installed once per page. */
export function installActivityReporter(target = globalThis.window, clock = () => Date.now()) {
  if (reporterInstalled || !target) return false
  reporterInstalled = true
  let last = -Infinity
  const report = () => {
    const now = clock()
    if (now - last < 1000) return
    last = now
    commands.reportUserActivity().catch(() => {})
  }
  for (const ev of ['pointerdown', 'pointermove', 'keydown', 'wheel', 'scroll']) target.addEventListener(ev, report, { passive: true })
  return true
}
export function resetActivityReporterForTests() {
  reporterInstalled = false
}

/** Calls `notify` once each time a job's status goes from "running" to "done". */
export function completionNotice(notify) {
  let prev = null
  let armed = true
  return (state) => {
    const status = state?.status ?? null
    if (status === 'running') armed = true
    else if (status === 'done' && prev === 'running' && armed) {
      armed = false
      notify(state)
    }
    prev = status
  }
}
