// The lists that need no query: the default listing (the newest photos of the library, up to
// 2,000 in the chosen order, paged by search_next_page, followed live while a run adds photos),
// the library under conditions (a composite search without words), a calendar day or month, a
// tag's photos (asked again when tags change), photos named by their paths (the favourites, a
// memory, a moment), on this day, and "all photos". Each records its source on the result
// list; the conditions come from the caller (the filters), which this store does not read.
import { defineStore } from 'pinia'
import { watch } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { latestOnly } from '../lib/latestOnly.js'
import { listingSort } from '../lib/filterConditions.js'
import { normalizeResult } from '../lib/searchResults.js'
import { LIBRARY, browseSource, dateSource, wholeListing } from '../lib/listSource.js'
import { useLibraryStore } from './library.js'
import { useSelectionStore } from './selection.js'
import { useFavoritesStore } from './favorites.js'
import { usePhotoEditsStore } from './photoEdits.js'
import { useResultListStore } from './resultList.js'

// The default listing reads at most this many photos of the order (the rest is reached through
// the timeline and the filters).
export const LISTING_LIMIT = 2000
// While a run adds photos, the default listing is taken again at most this often.
export const FOLLOW_INTERVAL_MS = 1000

// The default listing: the newest photos of the library in the chosen order.
function defaultListing(list, library) {
  // One listing request at a time; a request made meanwhile runs once more afterwards, so
  // bursts of triggers (count rising, index state, run end) neither pile up nor go stale.
  // `keepPlace`: a refresh of the list in view (a run adding photos), which leaves the view
  // where the user is; any request without it starts the list over.
  let listing = null
  let again = null
  function loadDefaultPhotos({ keepPlace = false } = {}) {
    if (listing) {
      again = { keepPlace: keepPlace && (again ? again.keepPlace : true) }
      return listing
    }
    listing = fetchDefaultPhotos({ keepPlace }).finally(() => {
      listing = null
      if (again) {
        const next = again
        again = null
        return loadDefaultPhotos(next)
      }
    })
    return listing
  }
  async function fetchDefaultPhotos({ keepPlace = false } = {}) {
    if (!(library.listedCount > 0)) return
    const my = list.currentToken()
    const since = list.leftMark()
    try {
      const page = await commands.getRecentPhotos({ limit: LISTING_LIMIT, offset: 0, sort: listingSort(list.sortField), dir: list.sortAsc ? 'asc' : 'desc', pageSize: list.pageSize() })
      if (!list.isLive(my) || list.hasSearched) return
      const { items, left } = list.stillListed(Array.isArray(page?.results) ? page.results : [], since)
      list.setListing(items, { total: Math.max(items.length, (page?.totalMatches ?? items.length) - left), more: !!page?.hasMore, id: page?.searchId || 0, source: LIBRARY })
      list.listKind = ''
      list.query = ''
      if (list.results.length) list.listed(list.results, { keepPlace })
    } catch (e) {
      console.warn('[App] loadDefaultPhotos failed:', e)
    }
  }

  return loadDefaultPhotos
}

// The default listing taken again while a run adds photos, and trimmed when photos leave.
function libraryFollow(list, library, libraryListed, loadDefaultPhotos) {
  // The default listing follows a run live: each rise of the library's count (embed-progress,
  // the IndexState watch) takes the listing again, at most once a FOLLOW_INTERVAL_MS with one
  // trailing refresh, keeping the user's place. Only the first page in view is followed: a
  // user who paged further down keeps what was loaded until the run ends.
  let followTimer = null
  let lastFollowAt = -Infinity
  let followedCount = -1
  function mayFollow() {
    return libraryListed() && !list.loading && list.results.length > 0 && list.nextPage <= 1 && library.listedCount !== followedCount
  }
  function followLibrary() {
    if (followTimer || !mayFollow()) return
    const wait = Math.max(0, lastFollowAt + FOLLOW_INTERVAL_MS - Date.now())
    followTimer = setTimeout(() => {
      followTimer = null
      if (!mayFollow()) return
      followedCount = library.listedCount
      lastFollowAt = Date.now()
      // Photos that arrived during the request are fetched in the next window.
      loadDefaultPhotos({ keepPlace: true }).finally(followLibrary)
    }, wait)
  }
  function stopFollowing() {
    clearTimeout(followTimer)
    followTimer = null
  }
  // Photos that left the library (a folder removed, files gone) may be among the listing's rows
  // not loaded yet: the listing holds no more photos than the library does, or the grid would
  // keep places for them.
  watch(
    () => library.listedCount,
    (n, before) => {
      if (n > before) followLibrary()
      else if (n < before && libraryListed() && list.totalResults > n) list.totalResults = Math.max(n, list.results.length)
    },
  )

  return { followLibrary, stopFollowing }
}

// A calendar day's or month's photos.
function dateListing(list) {
  /**
   * The photos of a calendar month or day (texts "2024", "5" or "05", "9" or "09"), newest
   * first, paged by `search_next_page`; a later search or listing wins. A failure empties the
   * list without a message. Filter changes then re-query within that month or day.
   */
  async function searchByDate(year, month, day) {
    const mm = String(month).padStart(2, '0')
    const dd = day ? String(day).padStart(2, '0') : ''
    const my = list.claim()
    const source = dateSource({ year: String(year), month: mm, day: dd })
    Object.assign(list, { listSource: source, loading: true, totalResults: 0, errorMsg: '', hasSearched: true, nextPage: 0, hasMore: false, sourceFilter: 'all', resultMode: 'browse', listKind: '' })
    list.nameList(dd ? keyedText('app.dayQuery', { year, month: Number(mm), day: Number(dd) }) : keyedText('app.monthQuery', { year, month: Number(mm) }))
    try {
      const page = await commands.searchByDate({ year: String(year), month: mm, day: dd || null, limit: 10000, offset: 0, pageSize: list.pageSize() })
      if (!list.isLive(my)) return
      list.setListing(page?.results || [], { total: page?.totalMatches ?? page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0, source })
      list.listed()
      list.noteHistory(list.query, 'date')
    } catch {
      if (!list.isLive(my)) return
      list.setListing([], { source })
    } finally {
      if (list.isLive(my)) list.loading = false
    }
  }

  return searchByDate
}

// A tag's photos, asked again as the tags change.
function tagListing(list) {
  // The tag whose photos are listed while listKind is 'tag'.
  let shownTag = ''
  /** The photos carrying a tag, paged like a search. A failure goes to the console only. */
  async function showTagResults(tag) {
    const live = list.startListing(keyedText('app.tagQuery', { tag }), 'tag')
    shownTag = tag
    try {
      const page = await commands.getPhotosByTag({ tag, pageSize: list.pageSize() })
      if (!live()) return
      list.setClientList(page?.results || [], { total: page?.total ?? 0, more: !!page?.hasMore, id: page?.searchId ?? 0, source: wholeListing('tag') })
    } catch (e) {
      console.warn('[showTagResults] failed', e)
    }
  }
  /**
   * The tag's photos asked again for the list in view (a tag put on or taken off, the back end's
   * automatic pairs among them): the rows loaded so far come at once, so the view keeps its
   * place. Answers the paths that left the list; a later listing wins over the answer.
   */
  async function refreshTagResults() {
    if (list.listKind !== 'tag' || !shownTag) return []
    const my = list.currentToken()
    const since = list.leftMark()
    const asked = list.askAgain()
    const page = await commands.getPhotosByTag({ tag: shownTag, pageSize: Math.max(list.pageSize(), list.results.length) })
    if (!list.isLive(my) || !list.isAsk(asked) || list.listKind !== 'tag') return []
    const { items, left } = list.stillListed(Array.isArray(page?.results) ? page.results : [], since)
    const kept = new Set(items.map((r) => r.path))
    const gone = list.results.filter((r) => !kept.has(r.path)).map((r) => r.path)
    list.takeList(items, { total: Math.max(items.length, (page?.total ?? items.length) - left), more: !!page?.hasMore, id: page?.searchId ?? 0, mode: 'client' })
    list.listed(list.results, { keepPlace: true })
    return gone
  }

  // A tag's photos in view follow the tags: once the back end holds a change (a save, an
  // automatic pair forgotten) the list is asked again, as it holds automatic pairs the window
  // may not. Changes meanwhile share one more ask.
  const followTag = latestOnly(async () => {
    try {
      const gone = await refreshTagResults()
      if (gone.length) useSelectionStore().drop(gone)
    } catch (e) {
      console.warn('[Tags] asking the tag list again failed:', e)
    }
  })
  watch(
    () => usePhotoEditsStore().landed.tags,
    () => list.listKind === 'tag' && followTag(),
  )

  return { showTagResults, refreshTagResults }
}

// Photos named by their paths (the favourites, a memory, a moment), and on this day.
function pathListings(list) {
  /**
   * Photos named by their paths (the favourites, a memory, a moment) as a list of the client's,
   * in the order the back end returns them, under the words `key` and `values`.
   * Answers whether the list is still the one in view when it lands.
   */
  async function showPathList(paths, { key, values = {}, kind }) {
    const live = list.startListing(keyedText(key, values), kind)
    let items = []
    if (paths.length) {
      try {
        items = (await commands.getPhotosByPaths([...paths])) || []
      } catch (e) {
        if (!live()) return false
        list.toast(serverText(errorText(e)), 'error')
        items = []
      }
    }
    if (!live()) return false
    list.setClientList(Array.isArray(items) ? items : [], { source: wholeListing(kind) })
    return true
  }
  /** The favourite photos, in the order the back end returns them. */
  const showFavoritesResults = (favorites = []) => showPathList(favorites, { key: 'app.favoritesQuery', kind: 'favorites' })

  /** Photos taken on this day in earlier years, newest first; none leaves the view as it is. */
  async function showOnThisDayResults() {
    list.drill = null
    const my = list.claim()
    try {
      const items = (await commands.getOnThisDayPhotos()) || []
      if (!list.isLive(my)) return
      if (!items.length) {
        list.toast(keyedText('app.onThisDayEmpty'), 'info')
        return
      }
      Object.assign(list, { hasSearched: true, listKind: 'onThisDay', sortField: 'date', sortAsc: false })
      list.nameList(keyedText('app.onThisDayQuery'))
      list.setClientList(items, { source: wholeListing('onThisDay') })
    } catch (e) {
      if (!list.isLive(my)) return
      list.toast(serverText(errorText(e)), 'error')
    }
  }

  // The favourites list in view follows the favourites: a photo taken out of them (from the
  // list's own toolbar, the viewer, a card's menu) leaves the list and its count at once.
  const favorites = useFavoritesStore()
  watch(
    () => favorites.favoritesVersion,
    () => {
      if (list.listKind !== 'favorites') return
      const gone = list.results.filter((r) => !favorites.isFavorite(r.path)).map((r) => r.path)
      if (!gone.length) return
      list.dropRows(gone)
      useSelectionStore().drop(gone)
    },
  )
  return { showPathList, showFavoritesResults, showOnThisDayResults }
}

// The library narrowed by conditions: a composite search without words.
function conditionBrowse(list, library) {
  /**
   * Lists the photos meeting `conditions`, newest first, paged by its search; answers whether
   * the answer took the view. `source` is what the list records (a calendar day asked under
   * conditions stays that day); `refresh` asks again for the list in view and keeps the view
   * where the user is, its rows shown until the answer.
   */
  async function browseWithin(conditions, { source = browseSource(conditions), refresh = false } = {}) {
    if (!(library.listedCount > 0)) return false
    const my = list.claim()
    Object.assign(list, { listSource: source, resultMode: 'browse', listKind: '', loading: true })
    if (refresh) list.softLoading = true
    else list.totalResults = 0
    try {
      const page = await commands.compositeSearch({ query: { semantic: null, filters: conditions }, topK: 10000, offset: 0, pageSize: list.pageSize() })
      if (!list.isLive(my)) return false
      const rows = (page?.results || []).map(normalizeResult)
      list.takeList(rows, { total: page?.totalMatches ?? rows.length, more: !!page?.hasMore, id: page?.searchId || 0, mode: 'browse' })
      list.hasSearched = false
      list.listed(list.results, { keepPlace: refresh })
      return true
    } catch (e) {
      if (!list.isLive(my)) return false
      console.warn('[CompositeBrowse] 组合查询失败:', errorText(e), conditions)
      list.toast(serverText(errorText(e)), 'error')
      return false
    } finally {
      if (list.isLive(my)) {
        list.loading = false
        list.softLoading = false
      }
    }
  }
  return browseWithin
}

export const useListingsStore = defineStore('listings', () => {
  const list = useResultListStore()
  const library = useLibraryStore()

  /** True while the list is the default listing of the library (nothing searched or listed). */
  function libraryListed() {
    return !list.hasSearched && list.resultMode === 'browse' && list.listKind === '' && list.listSource.kind === 'library'
  }
  const loadDefaultPhotos = defaultListing(list, library)
  /** The list of "all photos" (the filters are the caller's): no drill-down, no calendar day, the default listing. */
  function showAllPhotos() {
    list.drill = null
    list.claim()
    Object.assign(list, { listSource: LIBRARY, sourceFilter: 'all', hasSearched: false, query: '' })
    return loadDefaultPhotos()
  }

  return {
    libraryListed,
    loadDefaultPhotos,
    browseWithin: conditionBrowse(list, library),
    ...libraryFollow(list, library, libraryListed, loadDefaultPhotos),
    searchByDate: dateListing(list),
    // The favourites' watch is set before the tags'.
    ...pathListings(list),
    ...tagListing(list),
    showAllPhotos,
  }
})
