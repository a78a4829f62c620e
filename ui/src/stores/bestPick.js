// The best-photo pick of the duplicate clean-up view: for one group of copies or look-alikes,
// the back end scores each photo (sharpness, resolution, the user's rating) against the others
// of the group and names the best; every photo then shows why it ranks where it does. A pick
// belongs to the group's exact set of photos: the same group found by a later scan keeps it,
// a group that lost or gained a photo needs a new one (its scores are relative to the set).
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { backendText } from '../lib/backendText.js'
import { t } from '../i18n/index.js'

const NO_PICK = Object.freeze({ loading: false, error: '', best: '', items: {} })
const keyOf = (group) => `${group?.group_id}\n${(group?.photos || []).map((p) => p.path).join('\n')}`

export const useBestPickStore = defineStore('bestPick', () => {
  // group key → { loading, error, best (path), items (path → the back end's item) }
  const picks = ref({})
  const of = (group) => picks.value[keyOf(group)] || NO_PICK
  const set = (key, pick) => (picks.value = { ...picks.value, [key]: pick })

  /** Scores the group's photos; answers the best one's path ('' on failure or while one runs). */
  async function pick(group) {
    if (!group?.photos?.length || of(group).loading) return ''
    const key = keyOf(group)
    set(key, { ...NO_PICK, loading: true })
    try {
      const answer = await commands.smartPick(group.photos.map((p) => p.path))
      const items = {}
      for (const it of Array.isArray(answer) ? answer : []) if (it?.path) items[it.path] = it
      const best = Object.values(items).find((it) => it.isBest)?.path || ''
      set(key, { ...NO_PICK, best, items })
      return best
    } catch (e) {
      console.warn('Best-photo pick failed:', e)
      set(key, { ...NO_PICK, error: t('app.dupPickFailed', { msg: backendText(errorText(e)) }) })
      return ''
    }
  }

  /** Why a photo of a picked group ranks where it does, in the UI's words ('' before a pick). */
  function reasonOf(group, path) {
    const it = of(group).items[path]
    return it ? backendText(it.reason) : ''
  }
  const isBest = (group, path) => !!path && of(group).best === path

  return { picks, of, pick, reasonOf, isBest }
})
