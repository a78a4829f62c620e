// The text recognised in the viewer's photo: the stored lines, else recognition on demand. Only
// the newest load may set the list, so a slow answer for an earlier photo is dropped.
import { ref } from 'vue'
import { commands as defaultCommands } from '../../ipc/commands.js'
import { errorText } from '../../ipc/ipc.js'

const asLines = (r) =>
  (Array.isArray(r) ? r : Array.isArray(r?.lines) ? r.lines : [])
    // A line of blanks is not text found: an empty row would count as one.
    .filter((l) => l && typeof l.text === 'string' && l.text.trim())
    .map((l) => ({ text: l.text, confidence: Number(l.confidence) || 0 }))

export function createPhotoTexts(cmd = defaultCommands) {
  const lines = ref([])
  const loading = ref(false)
  const error = ref('')
  let token = 0

  async function load(path) {
    const mine = ++token
    loading.value = true
    error.value = ''
    try {
      let got = asLines(await cmd.getPhotoTexts(path))
      if (mine !== token) return
      if (!got.length) {
        got = asLines(await cmd.extractOcrOnDemand(path))
        if (mine !== token) return
      }
      lines.value = got
    } catch (e) {
      if (mine !== token) return
      console.warn('loadPhotoTexts failed', e)
      lines.value = []
      error.value = errorText(e)
    } finally {
      if (mine === token) loading.value = false
    }
  }
  function clear() {
    token++
    lines.value = []
    loading.value = false
    error.value = ''
  }
  return { lines, loading, error, load, clear }
}
