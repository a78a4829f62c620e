// The shell's own state: which panels show, the view mode, immersive mode, the dialogs the
// shell opens, and the toasts.
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { readText, writeText } from '../lib/storage.js'
import { getThumbMinPx, setThumbMinPx } from '../lib/thumbSize.js'
import { panelVisibility, SIDEBAR_MIN_WIDTH } from '../composables/shell.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'

// The notices at the window's foot.
function toastList() {
  const toasts = ref([])
  let toastId = 0
  /** Answers the toast's id, which closeToast takes to withdraw a notice that no longer holds. */
  function showToast(message, type = 'info', action = null) {
    toasts.value = [...toasts.value, { id: ++toastId, message, type, action }]
    return toastId
  }
  function closeToast(id) {
    toasts.value = toasts.value.filter((x) => x.id !== id)
  }
  return { toasts, showToast, closeToast }
}

// The sidebar beside the results, or over them as a drawer where the window is too narrow.
function sidebarShown({ immersive, panelMode, windowWidth, viewerOpen }) {
  const sidebarOpen = ref(readText('sidebarOpen') !== 'false')
  const panels = computed(() => panelVisibility({ immersive: immersive.value, panelMode: panelMode.value, width: windowWidth.value, viewerOpen: viewerOpen.value }))
  // Too narrow for the sidebar beside the results, it opens over them as a drawer, on request
  // only and for this page only: the filters, the calendar, the albums and the tools stay in reach.
  const narrow = computed(() => windowWidth.value < SIDEBAR_MIN_WIDTH)
  const drawerOpen = ref(false)
  const showSidebar = computed(() =>
    narrow.value ? drawerOpen.value && !immersive.value && panelMode.value !== 1 && panelMode.value !== 3 : sidebarOpen.value && panels.value.sidebar,
  )
  const drawerShown = computed(() => narrow.value && showSidebar.value)
  function toggleSidebar() {
    if (narrow.value) {
      drawerOpen.value = !drawerOpen.value
      return
    }
    sidebarOpen.value = !sidebarOpen.value
    writeText('sidebarOpen', String(sidebarOpen.value))
  }
  /**
   * An entry picked in the sidebar (a listing, an album, a panel) shows what the user asked for,
   * and Escape or a click on the results puts the drawer away: a drawer over the results gives
   * way, a sidebar beside them stays.
   */
  function closeDrawer() {
    drawerOpen.value = false
  }
  return { sidebarOpen, panels, showSidebar, narrow, drawerShown, toggleSidebar, closeDrawer }
}

export const useUiStore = defineStore('ui', () => {
  const shell = {
    panelMode: ref(0),
    immersive: ref(false),
    viewMode: ref('grid'),
    viewerOpen: ref(false),
    // The photo the viewer showed when it last closed: the grid takes its focus and dock there.
    viewerLeftOn: ref({ path: '', seq: 0 }),
    windowWidth: ref(globalThis.window?.innerWidth ?? 1280),
    maximized: ref(false),
    thumbPx: ref(getThumbMinPx()),
    scanOverlayOpen: ref(false),
    onboardingOpen: ref(false),
    closePromptOpen: ref(false),
    taskDescription: ref(null),
  }
  function setThumbPx(px) {
    shell.thumbPx.value = setThumbMinPx(px)
  }
  return { ...shell, ...sidebarShown(shell), ...toastList(), setThumbPx }
})

// A refused save is told to the user with the bridge's text, not only logged: the next start
// reads the bridge's copy, so the change on screen would be gone then.
export function toastSaveFailure(logText) {
  return (e) => {
    console.warn(logText, e)
    useUiStore().showToast(keyedText('app.saveFailed', { msg: errorText(e) }), 'error')
  }
}
