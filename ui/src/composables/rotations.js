// The photos' display rotations: path to 90, 180 or 270 degrees (absent = 0). Thumbnails and
// their placeholders are turned by it; image files are never changed.
import { ref, shallowRef } from 'vue'
import { commands, createCommands } from '../ipc/commands.js'
import { readObject } from '../lib/storage.js'
import { latestOnly } from '../lib/latestOnly.js'

/** Degrees to one of 0, 90, 180, 270 (a value that is no number counts as 0). */
export function normalizeRotation(deg) {
  const n = Number(deg)
  if (!Number.isFinite(n)) return 0
  return (((Math.round(n / 90) * 90) % 360) + 360) % 360
}

function normalizedMap(obj) {
  const out = new Map()
  for (const [path, deg] of Object.entries(obj || {})) {
    const v = normalizeRotation(deg)
    if (path && v !== 0) out.set(path, v)
  }
  return out
}

export function createRotations(opts = {}) {
  const cmd = opts.invoke ? createCommands(opts.invoke) : commands
  const store = shallowRef(new Map())
  const version = ref(0)
  // The map the back end holds as far as this window knows: the one loaded, then each one saved.
  let kept = new Map()

  /** The synced store, else the older copy in the browser's storage. */
  async function load() {
    let synced = null
    try {
      const r = await cmd.syncGetRotations()
      if (r && r.rotations && typeof r.rotations === 'object' && Object.keys(r.rotations).length > 0) synced = r.rotations
    } catch (e) {
      console.warn('[App] sync_get_rotations failed:', e)
    }
    const source = synced || readObject('photo_rotations')
    if (!source) return
    store.value = normalizedMap(source)
    kept = store.value
    version.value++
  }

  const getImageRotation = (path) => {
    void version.value
    return store.value.get(path) || 0
  }

  function put(path, deg) {
    const next = new Map(store.value)
    if (deg === 0) next.delete(path)
    else next.set(path, deg)
    store.value = next
    version.value++
  }

  // The whole map as it is when the save starts, one save at a time (the newest map is the last
  // one sent). A refused save puts back each turn it carried that is still shown, before the next
  // save reads the map: a photo turned again meanwhile keeps its newer turn for that save.
  const save = latestOnly(async () => {
    const sent = store.value
    try {
      await cmd.syncSetRotations({ rotations: Object.fromEntries(sent) })
      kept = sent
    } catch (e) {
      const at = (map, path) => map.get(path) || 0
      for (const path of new Set([...sent.keys(), ...kept.keys()])) {
        if (at(sent, path) !== at(kept, path) && at(store.value, path) === at(sent, path)) put(path, at(kept, path))
      }
      throw e
    }
  })

  /**
   * A quarter turn "left" or "right": shown at once, then the whole store is saved. A failed save
   * puts the previous value back and rejects with the error, so the caller can say so.
   */
  async function rotate(path, direction) {
    if (!path) return
    const before = store.value.get(path) || 0
    put(path, normalizeRotation(before + (direction === 'left' ? -90 : 90)))
    await save()
  }
  // A write from outside (a backup restore) in the save line: the saves asked before it land
  // first, and those asked meanwhile send the map it leaves, `rebase` of the one shown.
  function writeThrough(write, rebase) {
    return save.exclusive(async () => {
      const stored = await write()
      kept = normalizedMap(stored)
      store.value = normalizedMap(rebase(Object.fromEntries(store.value)))
      version.value++
      return stored
    })
  }
  return { load, getImageRotation, rotate, writeThrough, version }
}
