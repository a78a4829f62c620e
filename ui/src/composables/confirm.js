// Promise-based confirmation: one instance lives in the shell, which renders its dialog. The
// answer is true or false, or 'alt' for the middle answer of a question that offers one (`altText`).
import { reactive } from 'vue'

let escapeStamp = 0
export function stampEscape() {
  escapeStamp = Date.now()
}
export function escapeConsumedRecently(windowMs = 250) {
  return Date.now() - escapeStamp < windowMs
}

export function createConfirm() {
  const state = reactive({ open: false, opts: {}, resolver: null })
  function confirm(opts) {
    if (state.resolver) state.resolver(false)
    state.opts = { ...opts }
    state.open = true
    return new Promise((resolve) => {
      state.resolver = resolve
    })
  }
  function settle(v) {
    const r = state.resolver
    state.resolver = null
    state.open = false
    if (r) r(v)
  }
  return { state, confirm, onConfirm: () => settle(true), onCancel: () => settle(false), onAlt: () => settle('alt') }
}
