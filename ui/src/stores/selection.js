// The one selection model of the results, whichever view shows them: the selected paths,
// selection mode, and the anchor a shift-click extends from. Views report clicks and keys;
// what a click means (open, toggle, add, extend) is decided here.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { rangePaths } from '../composables/resultsNav.js'

/**
 * What a click on photo i does: 'range' (shift without ctrl: anchor..i), 'toggle' (in
 * selection mode), 'add' (ctrl or meta), else 'open'. A check box never opens.
 */
export function clickAction({ shift = false, ctrl = false, checkBox = false } = {}, selectionMode = false) {
  if (shift && !ctrl && !checkBox) return 'range'
  if (selectionMode) return 'toggle'
  if (ctrl || checkBox) return 'add'
  return 'open'
}

// Select-all over a result larger than its loaded pages: the loaded photos are selected at
// once, the rest when the result list answers them. A click or another select-all meanwhile
// (each wrapped by `bump`) makes the late answer stale.
function wholeResult({ selected, apply, clear }) {
  let wholeSeq = 0
  const bump = (fn) => (...a) => (++wholeSeq, fn(...a))
  /**
   * Selects every photo of the result (`loaded`: the paths loaded so far; `total`: how many the
   * result holds; `rest()`: answers every path of the result), or clears the selection when
   * the whole result is selected already. Answers once the whole result is selected.
   */
  async function toggleAllOfResult({ loaded, total = loaded.length, rest = null }) {
    const seq = ++wholeSeq
    const all = selected.value
    if (loaded.length && all.size >= total && loaded.every((p) => all.has(p))) return clear()
    if (!loaded.length) return
    apply(loaded)
    if (!rest || total <= loaded.length) return
    let paths
    try {
      paths = await rest()
    } catch (e) {
      console.warn('[Selection] the rest of the result could not be read', e)
      return
    }
    if (seq !== wholeSeq || !Array.isArray(paths) || !paths.length) return
    apply([...new Set([...loaded, ...paths])])
  }
  return { bump, toggleAllOfResult }
}

export const useSelectionStore = defineStore('selection', () => {
  const selected = ref(new Set())
  const mode = ref(false)
  const set = (paths, on = true) => {
    selected.value = new Set(paths)
    mode.value = on
  }
  function toggle(path) {
    const next = new Set(selected.value)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    set(next, next.size > 0)
  }
  const add = (path) => set([...selected.value, path])
  const apply = (paths) => paths.length && set(paths)
  const toggleMode = () => (mode.value ? set([], false) : (mode.value = true))
  const clear = () => set([], false)
  const toggleAll = (paths) => (paths.length && paths.every((p) => selected.value.has(p)) ? set([], false) : set(paths))
  let anchor = null

  /** Applies a click on photo i of the shown list; answers true when the photo should open. */
  function click(list, i, mods = {}) {
    const item = list[i]
    if (!item) return false
    const action = clickAction(mods, mode.value)
    if (action === 'range') apply(rangePaths(list, anchor, i))
    else if (action === 'toggle') toggle(item.path)
    else if (action === 'add') add(item.path)
    anchor = i
    return action === 'open'
  }
  /**
   * The shown list changed from `before`: the anchor stays while its photo kept its place; else
   * a shift-click starts from the first photo.
   */
  function keepAnchorIn(list, before) {
    if (anchor !== null && list[anchor]?.path !== before?.[anchor]?.path) anchor = null
  }

  const { bump, toggleAllOfResult } = wholeResult({ selected, apply, clear })

  /** Photos that left the library leave the selection. */
  function drop(paths) {
    const gone = new Set(paths)
    const kept = [...selected.value].filter((p) => !gone.has(p))
    if (kept.length === selected.value.size) return
    if (kept.length) apply(kept)
    else clear()
    anchor = null
  }

  return {
    selected,
    mode,
    toggle: bump(toggle),
    add: bump(add),
    apply: bump(apply),
    toggleMode: bump(toggleMode),
    clear: bump(clear),
    toggleAll: bump(toggleAll),
    toggleAllOfResult,
    click: bump(click),
    keepAnchorIn,
    drop,
  }
})
