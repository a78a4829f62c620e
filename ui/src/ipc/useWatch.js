// A back-end live state: the watch channel's events plus a one-time hydrate fetch, where
// an event that arrives before the fetch's answer wins over that (older) answer. `hydrate` is
// the command that reads the state (from ipc/commands.js), or null for event-only states.
import { ref, onMounted, onUnmounted } from 'vue'
import { listen } from './ipc.js'

export function watchState(eventName, defaultValue, hydrate, hooks = {}) {
  const value = ref(defaultValue)
  let unlisten = null
  let disposed = false
  let counter = 0

  async function start() {
    let un
    try {
      un = await listen(eventName, (ev) => {
        if (disposed) return
        counter += 1
        value.value = ev.payload
      })
    } catch (e) {
      console.error('[useWatch] Failed to listen to', eventName, e)
      return
    }
    if (disposed) {
      un()
      return
    }
    unlisten = un
    if (!hydrate) return
    const seen = counter
    try {
      const answer = await hydrate()
      if (!disposed && answer !== null && answer !== undefined && answer !== '' && counter === seen) value.value = answer
    } catch (e) {
      console.warn('[useWatch] Failed to hydrate', eventName, e)
    }
  }

  function stop() {
    disposed = true
    if (unlisten) {
      try {
        unlisten()
      } catch {
        /* ignored */
      }
    }
  }

  ;(hooks.onMounted || onMounted)(start)
  ;(hooks.onUnmounted || onUnmounted)(stop)
  return value
}

export function useWatch(eventName, defaultValue, hydrate) {
  return watchState(eventName, defaultValue, hydrate)
}
