// The user's own actions (photos opened, ratings) queued for the local behaviour table, from
// which the back end derives search suggestions. Nothing of it leaves the machine; it is dropped
// when recording is switched off, and a failed send is not retried.
import { commands as defaultCommands } from '../../ipc/commands.js'
import { readText } from '../../lib/storage.js'

const SWITCH_KEY = 'quillmere.behaviorRecording'
const FLUSH_AT = 20
const FLUSH_AFTER_MS = 10000

export function createBehaviorQueue({ cmd = defaultCommands, now = () => Date.now() } = {}) {
  let queue = []
  let timer = null

  function flush() {
    clearTimeout(timer)
    timer = null
    if (!queue.length) return
    const events = queue
    queue = []
    cmd.recordBehaviorEvents(events).catch(() => {})
  }

  function record(event, target = '', detail = {}) {
    if (readText(SWITCH_KEY) === '0') {
      queue = []
      return
    }
    queue.push({ event, target: target || '', detail: detail || {}, ts: now() })
    if (queue.length >= FLUSH_AT) flush()
    else if (!timer) timer = setTimeout(flush, FLUSH_AFTER_MS)
  }

  return { record, flush, get pending() { return queue.length } }
}

const shared = createBehaviorQueue()
export const recordBehavior = (event, target, detail) => shared.record(event, target, detail)

/** A photo opened from a list: a click on a search's answer when a query is shown. */
export function recordPhotoOpened(record, path, query) {
  if (!path) return
  if (typeof query === 'string' && query.trim()) record('search_click', path, { query })
  else record('photo_view', path, {})
}
