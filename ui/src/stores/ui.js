// The shell's own state: which panels show, the view mode, immersive mode, the dialogs the
// shell opens, and the toasts.
import { defineStore } from 'pinia'
import { ref, computed } from 'vue'
import { readText, writeText } from '../lib/storage.js'
import { getThumbMinPx, setThumbMinPx } from '../lib/thumbSize.js'
import { panelVisibility, SIDEBAR_MIN_WIDTH } from '../composables/shell.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'

export const useUiStore = defineStore('ui', () => {
  const sidebarOpen = ref(readText('sidebarOpen') !== 'false')
  const panelMode = ref(0)
  const immersive = ref(false)
  const viewMode = ref('grid')
  const viewerOpen = ref(false)
  // The photo the viewer showed when it last closed: the grid takes its focus and dock there.
  const viewerLeftOn = ref({ path: '', seq: 0 })
  const windowWidth = ref(globalThis.window?.innerWidth ?? 1280)
  const maximized = ref(false)
  const thumbPx = ref(getThumbMinPx())
  const scanOverlayOpen = ref(false)
  const onboardingOpen = ref(false)
  const closePromptOpen = ref(false)
  const taskDescription = ref(null)
  const toasts = ref([])
  let toastId = 0

  const panels = computed(() => panelVisibility({ immersive: immersive.value, panelMode: panelMode.value, width: windowWidth.value, viewerOpen: viewerOpen.value }))
  // Too narrow for the sidebar beside the results, it opens over them as a drawer, on request
  // only and for this page only: the filters, the calendar, the albums and the tools stay in reach.
  const narrow = computed(() => windowWidth.value < SIDEBAR_MIN_WIDTH)
  const drawerOpen = ref(false)
  const showSidebar = computed(() =>
    narrow.value ? drawerOpen.value && !immersive.value && panelMode.value !== 1 && panelMode.value !== 3 : sidebarOpen.value && panels.value.sidebar,
  )
  const drawerShown = computed(() => narrow.value && showSidebar.value)

  /** Answers the toast's id, which closeToast takes to withdraw a notice that no longer holds. */
  function showToast(message, type = 'info', action = null) {
    toasts.value = [...toasts.value, { id: ++toastId, message, type, action }]
    return toastId
  }
  function closeToast(id) {
    toasts.value = toasts.value.filter((x) => x.id !== id)
  }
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
  function setThumbPx(px) {
    thumbPx.value = setThumbMinPx(px)
  }

  return {
    sidebarOpen,
    panelMode,
    immersive,
    viewMode,
    viewerOpen,
    viewerLeftOn,
    windowWidth,
    maximized,
    thumbPx,
    scanOverlayOpen,
    onboardingOpen,
    closePromptOpen,
    taskDescription,
    toasts,
    panels,
    showSidebar,
    narrow,
    drawerShown,
    showToast,
    closeToast,
    toggleSidebar,
    closeDrawer,
    setThumbPx,
  }
})

// A refused save is told to the user with the bridge's text, not only logged: the next start
// reads the bridge's copy, so the change on screen would be gone then.
export function toastSaveFailure(logText) {
  return (e) => {
    console.warn(logText, e)
    useUiStore().showToast(keyedText('app.saveFailed', { msg: errorText(e) }), 'error')
  }
}
