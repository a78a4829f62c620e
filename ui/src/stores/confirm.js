// The window's one confirmation: whoever asks awaits the user's answer (a new question answers
// the open one "no"); the shell renders its dialog from `state`.
import { defineStore } from 'pinia'
import { createConfirm } from '../composables/confirm.js'

export const useConfirmStore = defineStore('confirm', () => {
  const { state, confirm, onConfirm, onCancel, onAlt } = createConfirm()
  return { state, confirm, onConfirm, onCancel, onAlt }
})
