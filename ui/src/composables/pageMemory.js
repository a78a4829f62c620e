// The page's memory in the data folder (lib/pageMemory.js says why): restored into the browser's
// storage before the page's modules read it, then followed. Every module keeps reading and
// writing the browser's storage as before; a second's watch (and the page being hidden or left)
// sends what changed. A back end without the store, or one that does not answer in time, leaves
// the page on the browser's storage alone.
import { commands } from '../ipc/commands.js'
import { REMEMBERED_KEYS, SENT_KEY, restorePlan, memoryChanges } from '../lib/pageMemory.js'

const RESTORE_WAIT_MS = 1500
const FOLLOW_EVERY_MS = 1000

function readKeys(storage, keys) {
  const out = {}
  for (const k of keys) {
    try {
      out[k] = storage?.getItem(k) ?? null
    } catch {
      out[k] = null
    }
  }
  return out
}
function readNote(storage) {
  try {
    const v = JSON.parse(storage?.getItem(SENT_KEY) ?? 'null')
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}
// Storage full or unavailable: the page runs on the values it has.
function put(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key)
    else storage.setItem(key, value)
  } catch {
    /* kept in memory only */
  }
}

export function createPageMemory({ cmds = commands, storage = globalThis.localStorage, keys = REMEMBERED_KEYS, wait = RESTORE_WAIT_MS } = {}) {
  // What the data folder holds as far as this page knows; null until restored.
  let sent = null
  let sending = null
  let timer = null
  const remember = (values) => {
    sent = { ...values }
    put(storage, SENT_KEY, JSON.stringify(sent))
  }

  async function restore() {
    let stored = null
    try {
      const answer = await Promise.race([cmds.syncGetPageMemory(), new Promise((r) => setTimeout(() => r(null), wait))])
      stored = answer && answer.values && typeof answer.values === 'object' ? answer.values : null
    } catch {
      stored = null
    }
    if (!stored) return false
    const { write } = restorePlan(stored, readKeys(storage, keys), readNote(storage), keys)
    for (const [k, v] of Object.entries(write)) put(storage, k, v)
    // The browser's own changes go up with the first follow.
    remember(stored)
    return true
  }

  /** Sends what changed since the last exchange; answers once it is stored (or failed). */
  function flush() {
    if (!sent) return Promise.resolve()
    if (sending) return sending
    const changes = memoryChanges(sent, readKeys(storage, keys), keys)
    if (!Object.keys(changes).length) return Promise.resolve()
    sending = (async () => {
      try {
        const saved = await cmds.syncSetPageMemory(changes)
        remember(saved && saved.values && typeof saved.values === 'object' ? saved.values : { ...sent, ...changes })
      } catch (e) {
        console.warn('[PageMemory] save failed:', e)
      } finally {
        sending = null
      }
    })()
    return sending
  }

  const onHide = () => {
    if (globalThis.document?.visibilityState !== 'visible') flush()
  }
  function start() {
    if (!sent || timer) return
    timer = setInterval(flush, FOLLOW_EVERY_MS)
    globalThis.document?.addEventListener('visibilitychange', onHide)
    globalThis.window?.addEventListener('pagehide', flush)
    flush()
  }
  function stop() {
    clearInterval(timer)
    timer = null
    globalThis.document?.removeEventListener('visibilitychange', onHide)
    globalThis.window?.removeEventListener('pagehide', flush)
  }
  return { restore, flush, start, stop, get restored() { return sent !== null } }
}

let shared = null
/** The page's one memory. */
export function pageMemory() {
  shared ??= createPageMemory()
  return shared
}
