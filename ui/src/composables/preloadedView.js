// A screen whose code is fetched ahead of its first open. Until its code is in it is an async
// component; from then on the module's own component, which mounts in the task that opens it
// (an async component resolves a task later, and the requests its mount makes wait with it).
import { defineAsyncComponent, markRaw, shallowRef } from 'vue'

export function preloadedView(load) {
  const view = shallowRef(defineAsyncComponent(load))
  /** Fetches the code; the view becomes the component itself. */
  const preload = () =>
    load().then((m) => {
      view.value = markRaw(m.default)
    })
  return { view, preload }
}
