// The window's one confirmation: whoever asks awaits the user's answer, true or false, or 'alt'
// for the middle answer of a question that offers one (`altText`); a new question answers the
// open one "no". The shell renders its dialog from `state`.
import { defineStore } from 'pinia'
import { reactive } from 'vue'

export const useConfirmStore = defineStore('confirm', () => {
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
})
