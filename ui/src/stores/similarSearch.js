// Search by an example image: a library photo (from a card or its menu), an image file picked
// or dropped, or pasted image data. The answer is a list of the client's, best first, paged by
// its search, under the words of its kind. The filters it cannot take are the caller's to drop:
// the searches answer whether their list took the view.
import { defineStore } from 'pinia'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { similarSource } from '../lib/listSource.js'
import { useResultListStore } from './resultList.js'
import { useUiStore } from './ui.js'

export const useSimilarSearchStore = defineStore('similarSearch', () => {
  const list = useResultListStore()

  /** A similar-image answer in view: `label` (a pageText line) in the box, best first. */
  function applySimilarResults(page, label, by) {
    const items = page?.results || []
    list.takeList(items, { total: page?.totalMatches ?? items.length, more: !!page?.hasMore, id: page?.searchId || 0, mode: 'client', source: similarSource(by) })
    Object.assign(list, { hasSearched: true, ranked: true, listKind: 'similar', sourceFilter: 'all', sortField: 'similarity', sortAsc: false })
    const words = list.nameList(label)
    list.listed()
    list.noteHistory(words, 'similar')
  }

  /**
   * `kind`: 'path' (a library photo), 'external' (an image file) or 'base64' (pasted data). A
   * failure of a library photo's search shows the catalogue text, the others the back end's;
   * "Searching by image…" holds only while the search runs.
   */
  async function searchSimilar(kind, value, { topK = 10000 } = {}) {
    list.drill = null
    const my = list.claim()
    const outside = kind !== 'path'
    let searching = null
    if (outside) {
      searching = list.toast(keyedText('app.similarExternalSearching'), 'info')
      list.loading = true
      list.totalResults = 0
    }
    list.errorMsg = ''
    try {
      const page =
        kind === 'base64'
          ? await commands.searchSimilarFromBase64({ data: value, topK, pageSize: list.pageSize() })
          : await commands.searchSimilarImages(value, topK, list.pageSize())
      if (!list.isLive(my)) return false
      applySimilarResults(page, keyedText(kind === 'base64' ? 'app.similarPasteQuery' : 'app.searchSimilarQuery'), kind)
      return true
    } catch (e) {
      if (!list.isLive(my)) return false
      console.warn('[App] similar search failed:', e)
      list.toast(outside ? serverText(errorText(e)) : keyedText('app.searchSimilarFailed'), 'error')
      return false
    } finally {
      if (searching != null) useUiStore().closeToast(searching)
      if (list.isLive(my)) list.loading = false
    }
  }
  const searchSimilarPath = (path, opts) => searchSimilar('path', path, opts)
  const searchSimilarExternal = (path) => searchSimilar('external', path)
  const searchSimilarPasted = (data) => searchSimilar('base64', data)

  return { searchSimilarPath, searchSimilarExternal, searchSimilarPasted }
})
