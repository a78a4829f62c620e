// The desktop window around the page: whether there is one (a browser tab has none), its
// maximised state, and its buttons and drag region, which mean nothing outside it.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { inDesktopWindow } from '../composables/shell.js'
import { useUiStore } from './ui.js'

// The header's parts that keep their own clicks: no drag or maximise starts on them.
const NO_DRAG = 'button, input, select, .header-search, .pill-wrap, .view-tools'

export const useAppWindowStore = defineStore('appWindow', () => {
  const ui = useUiStore()
  const desktop = ref(false)

  async function readMaximized() {
    try {
      ui.maximized = !!(await commands.windowIsMaximized())
    } catch {
      /* not in a window */
    }
  }
  function detect() {
    return inDesktopWindow().then((yes) => {
      desktop.value = yes
      if (yes) readMaximized()
    })
  }
  const minimize = () => commands.windowMinimize().catch(() => {})
  const toggleMaximize = () => commands.windowToggleMaximize().then(readMaximized, () => {})
  const close = () => commands.windowClose().catch(() => {})
  function onHeaderDblClick(e) {
    if (!desktop.value || e.target.closest(NO_DRAG)) return
    commands.windowToggleMaximize().catch(() => {})
  }
  function onHeaderMouseDown(e) {
    if (!desktop.value || e.button !== 0 || e.detail > 1 || e.target.closest(NO_DRAG)) return
    commands.windowStartDragging().catch(() => {})
  }

  return { desktop, readMaximized, detect, minimize, toggleMaximize, close, onHeaderDblClick, onHeaderMouseDown }
})
