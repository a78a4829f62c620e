// A back-end live state: the watch channel's events plus a one-time hydrate fetch, where
// an event that arrives before the fetch's answer wins over that (older) answer.
import { ref, onMounted, onUnmounted } from 'vue'
import { listen, invoke } from './ipc.js'

export function watchState(eventName, defaultValue, hydrateCommand, hooks = {}) {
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
    if (!hydrateCommand) return
    const seen = counter
    try {
      const answer = await invoke(hydrateCommand, {})
      if (!disposed && answer !== null && answer !== undefined && answer !== '' && counter === seen) value.value = answer
    } catch (e) {
      console.warn('[useWatch] Failed to hydrate', eventName, 'via', hydrateCommand, e)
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

export function useWatch(eventName, defaultValue, hydrateCommand) {
  return watchState(eventName, defaultValue, hydrateCommand)
}
