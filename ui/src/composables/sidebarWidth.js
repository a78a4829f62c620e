// The sidebar's width, dragged by the handle on its edge within the panel's bounds.
import { ref } from 'vue'
import { SIDEBAR_WIDTH, clampWidth } from './sidebarPanel.js'

/** The width and the handle's pointer-down; `stopDrag` ends a drag under way (on unmount). */
export function useSidebarWidth() {
  const width = ref(SIDEBAR_WIDTH.initial)
  let drag = null
  function onHandleDown(e) {
    if (e.button !== 0) return
    e.preventDefault()
    drag = { x: e.clientX, w: width.value }
    window.addEventListener('pointermove', onHandleMove)
    window.addEventListener('pointerup', stopDrag)
  }
  function onHandleMove(e) {
    if (drag) width.value = clampWidth(drag.w + e.clientX - drag.x)
  }
  function stopDrag() {
    drag = null
    window.removeEventListener('pointermove', onHandleMove)
    window.removeEventListener('pointerup', stopDrag)
  }
  return { width, onHandleDown, stopDrag }
}
