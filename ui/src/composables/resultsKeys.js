// The results' keys, whichever view shows the photos: arrows, Home and End move the focus,
// PageUp and PageDown scroll a screen, Enter opens the focused photo and Space selects it,
// Ctrl+A selects all, X switches selection mode, Escape leaves the selection, Delete moves the
// selection to the Trash and I shows or hides the information dock. Keys typed into a field, or
// while a dialog, a menu or the viewer is over the results, are not theirs.
import { onMounted, onUnmounted } from 'vue'
import { navigate } from './resultsNav.js'
import { dialogShown } from './shell.js'
import { escapeConsumedRecently } from './confirm.js'
import { pageKey } from '../lib/pageScroll.js'

const MOVES = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'Enter', ' ']

function editable(el) {
  const tag = (el?.tagName || '').toLowerCase()
  return tag === 'input' || tag === 'textarea' || tag === 'select' || !!el?.isContentEditable
}

// Whether the key belongs to the results at all.
function keyIsOurs(e, { active, ui, list }) {
  if ((e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === 'f') return false
  if (editable(e.target) || !active() || ui.viewerOpen || list.value.length === 0) return false
  // Any dialog (the clean-up views and the settings among them) keeps its keys for its buttons.
  return !(dialogShown() || document.querySelector('.dialog-backdrop, .tag-backdrop, [data-test="context-menu"], [data-test="viewer"]'))
}

// The keys that act on the selection or the frame; answers whether the key was one of them.
function selectionKey(e, k, { selection, selectionActions, dockShown, focused, list, openViewer }) {
  if (k === 'Delete') {
    if (selection.selected.size > 0) {
      e.preventDefault()
      selectionActions.remove()
    }
    return true
  }
  if (k === 'i' || k === 'I') {
    e.preventDefault()
    dockShown.value = !dockShown.value
    return true
  }
  if (k === 'x' || k === 'X') {
    e.preventDefault()
    selection.toggleMode()
    return true
  }
  if ((k === 'Enter' || k === ' ') && focused.value !== null) {
    e.preventDefault()
    const item = list.value[focused.value]
    if (k === 'Enter') openViewer(focused.value)
    else if (selection.mode) selection.toggle(item.path)
    else selection.add(item.path)
    return true
  }
  return false
}

/**
 * Binds the keys to the window while the results are mounted and answers the handler. `h`:
 * `active()`, the stores `ui`, `selection` and `selectionActions`, the refs `list`, `focused`,
 * `dockShown`, `columns` and `container` (the scroller), `win()` (the shown view's window),
 * `focusIndex(i)` and `openViewer(i)`; `total()` and `allPaths()`, the whole result's size and
 * paths, for a select-all beyond the loaded pages.
 */
export function useResultsKeys(h) {
  const { selection, ui, list, focused, columns, container, win, focusIndex } = h
  // The last PageUp or PageDown's goal, which a press that follows while it glides goes on from.
  let pageGoal = null
  function onKey(e) {
    if (!keyIsOurs(e, h)) return
    if ((e.ctrlKey || e.metaKey) && String(e.key).toLowerCase() === 'a') {
      e.preventDefault()
      selection.toggleAllOfResult({ loaded: list.value.map((r) => r.path), total: h.total?.() ?? list.value.length, rest: h.allPaths })
      return
    }
    if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return
    // Escape leaves the selection, unless it closed a dialog or belongs to immersive mode.
    if (e.key === 'Escape') {
      if ((selection.mode || selection.selected.size > 0) && !ui.immersive && !escapeConsumedRecently()) {
        e.preventDefault()
        selection.clear()
      }
      return
    }
    const k = e.key
    if (k === 'PageUp' || k === 'PageDown') {
      e.preventDefault()
      if (container.value) pageGoal = pageKey(container.value, e, pageGoal)
      return
    }
    if (selectionKey(e, k, h) || !MOVES.includes(k)) return
    e.preventDefault()
    const ctx = { focused: focused.value, count: list.value.length, columns: Math.max(1, columns.value), firstRendered: win()?.startIndex.value ?? 0 }
    const next = navigate(k, ctx)
    if (next !== null) focusIndex(next)
  }
  onMounted(() => window.addEventListener('keydown', onKey))
  onUnmounted(() => window.removeEventListener('keydown', onKey))
  return onKey
}
