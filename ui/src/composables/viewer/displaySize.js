// A photo's size as displayed (sides swapped for a quarter turn), asked once per photo and
// rotation version: every saved rotation empties the answers so a turned photo shows its
// turned dimensions. The empty answer of a photo that is away (its folder cannot be reached) is
// not kept: once the folder is back its size is asked again.
import { ref, watch } from 'vue'
import { commands as defaultCommands, awayPhotos } from '../../ipc/commands.js'
import { listen as defaultListen } from '../../ipc/ipc.js'

export function createDisplaySizes({ cmd = defaultCommands, listen = defaultListen, isAway = (p) => awayPhotos.has(p) } = {}) {
  const version = ref(0)
  const answers = new Map()
  const inflight = new Map()
  let listening = false
  const key = (p) => `${version.value}\u0000${p}`

  function startListening() {
    if (listening) return
    listening = true
    Promise.resolve()
      .then(() =>
        listen('bridge:sync-changed:rotations', () => {
          version.value++
          answers.clear()
          inflight.clear()
        }),
      )
      .catch(() => {})
  }

  function lookup(path) {
    const k = key(path)
    if (answers.has(k)) return Promise.resolve(answers.get(k))
    if (inflight.has(k)) return inflight.get(k)
    const req = Promise.resolve()
      .then(() => cmd.getPhotoDisplaySize(path))
      .then((r) => (r && r.width > 0 && r.height > 0 ? { width: r.width, height: r.height } : null))
      .catch(() => null)
      .then((v) => {
        if (inflight.get(k) === req) {
          if (v !== null || !isAway(path)) answers.set(k, v)
          inflight.delete(k)
        }
        return v
      })
    inflight.set(k, req)
    return req
  }

  /** A reactive answer for a reactive path; asked again when `awayRef` (the photo is away) turns false. */
  function useDisplaySize(pathRef, awayRef = ref(false)) {
    startListening()
    const size = ref(null)
    watch(
      [pathRef, version, awayRef],
      async ([p, v]) => {
        size.value = p ? answers.get(key(p)) ?? null : null
        if (!p) return
        const got = await lookup(p)
        if (pathRef.value === p && version.value === v) size.value = got
      },
      { immediate: true },
    )
    return size
  }

  return { useDisplaySize, lookup, version }
}

let shared = null
/** The window's one helper. */
export function displaySizes() {
  if (!shared) shared = createDisplaySizes()
  return shared
}
