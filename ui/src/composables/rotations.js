// The photos' display rotations: path to 90, 180 or 270 degrees (absent = 0). Thumbnails and
// their placeholders are turned by it; image files are never changed.
import { ref, shallowRef } from 'vue'
import { commands, createCommands } from '../ipc/commands.js'
import { readObject } from '../stores/storage.js'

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

  /**
   * A quarter turn "left" or "right": shown at once, then the whole store is saved. A failed save
   * puts the previous value back and rejects with the error, so the caller can say so.
   */
  async function rotate(path, direction) {
    if (!path) return
    const before = store.value.get(path) || 0
    put(path, normalizeRotation(before + (direction === 'left' ? -90 : 90)))
    try {
      await cmd.syncSetRotations({ rotations: Object.fromEntries(store.value) })
    } catch (e) {
      put(path, before)
      throw e
    }
  }
  return { load, getImageRotation, rotate, version }
}
