// The photos' display rotations: path to 90, 180 or 270 degrees (absent = 0), loaded from the
// synced store (else the browser's older copy) and saved whole after each turn, one save at a
// time. Thumbnails, their placeholders and the viewer are turned by it; image files never change.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { commands } from '../ipc/commands.js'
import { readObject } from '../lib/storage.js'
import { latestOnly } from '../lib/latestOnly.js'
import { normalizeRotation, rotationMap } from '../lib/rotations.js'

export const useRotationsStore = defineStore('rotations', () => {
  const turns = shallowRef(new Map())
  const version = ref(0)
  // The map the back end holds as far as this window knows: the one loaded, then each one saved.
  let kept = new Map()

  /** The synced store, else the older copy in the browser's storage. */
  async function load() {
    let synced = null
    try {
      const r = await commands.syncGetRotations()
      if (r && r.rotations && typeof r.rotations === 'object' && Object.keys(r.rotations).length > 0) synced = r.rotations
    } catch (e) {
      console.warn('[App] sync_get_rotations failed:', e)
    }
    const source = synced || readObject('photo_rotations')
    if (!source) return
    turns.value = rotationMap(source)
    kept = turns.value
    version.value++
  }

  function getImageRotation(path) {
    void version.value
    return turns.value.get(path) || 0
  }

  function put(path, deg) {
    const next = new Map(turns.value)
    if (deg === 0) next.delete(path)
    else next.set(path, deg)
    turns.value = next
    version.value++
  }

  // The whole map as it is when the save starts, one save at a time (the newest map is the last
  // one sent). A refused save puts back each turn it carried that is still shown, before the next
  // save reads the map: a photo turned again meanwhile keeps its newer turn for that save.
  const save = latestOnly(async () => {
    const sent = turns.value
    try {
      await commands.syncSetRotations({ rotations: Object.fromEntries(sent) })
      kept = sent
    } catch (e) {
      const at = (map, path) => map.get(path) || 0
      for (const path of new Set([...sent.keys(), ...kept.keys()])) {
        if (at(sent, path) !== at(kept, path) && at(turns.value, path) === at(sent, path)) put(path, at(kept, path))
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
    const before = turns.value.get(path) || 0
    put(path, normalizeRotation(before + (direction === 'left' ? -90 : 90)))
    await save()
  }

  // A write from outside (a backup restore) in the save line: the saves asked before it land
  // first, and those asked meanwhile send the map it leaves, `rebase` of the one shown.
  function writeThrough(write, rebase) {
    return save.exclusive(async () => {
      const stored = await write()
      kept = rotationMap(stored)
      turns.value = rotationMap(rebase(Object.fromEntries(turns.value)))
      version.value++
      return stored
    })
  }

  return { turns, version, load, getImageRotation, rotate, writeThrough }
})
