// The search of the box's text: the query parsed for dates and places (the caller turns them and
// the filters in force into the conditions: this store reads no filter), then a composite search
// when conditions are in force, else a search of meaning joined with the photos whose recognised
// text holds the query (the text hits lead), or the text search alone. The list records which.
// The newest search wins; one that takes longer than a minute fails with the catalogue's text.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { commands } from '../ipc/commands.js'
import { errorText } from '../ipc/ipc.js'
import { t } from '../i18n/index.js'
import { keyedText, serverText } from '../lib/pageText.js'
import { normalizeResult, semanticRows, textHitRow, mergeTextFirst, joinedTotal } from '../lib/searchResults.js'
import { wordsSource } from '../lib/listSource.js'
import { hitsInScope, emptyScope, queryPlaceWord, scopeCount, photosHeld } from '../lib/placeQuery.js'
import { parseSearchQuery, ensureKnownPlaces } from '../composables/queryParser.js'
import { useAppStore } from './app.js'
import { useLibraryStore } from './library.js'
import { useResultListStore } from './resultList.js'

export const SEARCH_TIMEOUT_MS = 60000

/** A search the back end did not answer in time. */
export class SearchTimeout extends Error {
  constructor() {
    super(t('app.searchTimeout'))
    this.name = 'SearchTimeout'
  }
}

/** `promise`, or a SearchTimeout once `ms` passed. */
async function withinTime(promise, ms) {
  let timer
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new SearchTimeout()), ms)
  })
  try {
    return await Promise.race([promise, late])
  } finally {
    clearTimeout(timer)
  }
}

/** The list's marks as a search starts: a soft one (typing on) keeps the rows until the answer. */
function begin(list, soft, source) {
  list.resultMode = 'text'
  list.listSource = source
  const my = list.claim()
  const isSoft = soft && list.results.length > 0
  Object.assign(list, { softLoading: isSoft, loading: true, errorMsg: '', hasSearched: true, nextPage: 0, hasMore: true })
  if (!isSoft) Object.assign(list, { results: [], totalResults: 0 })
  return my
}

/**
 * The query as the search reads it, or null once a newer list took the view. A day spelled as
 * eight digits is a number in some photo's text as often as a date: when a photo's recognised
 * text holds it, it is searched as text, not as a day.
 */
async function parse(text, live) {
  await ensureKnownPlaces()
  if (!live()) return null
  const parsed = parseSearchQuery(text)
  if (!parsed.digitDate) return parsed
  const inText = await commands.searchByText(parsed.digitDate).catch(() => [])
  if (!live()) return null
  return Array.isArray(inText) && inText.length > 0 ? { keyword: text } : parsed
}

function takeRows(list, rows, { total, more, id }) {
  Object.assign(list, { results: rows, totalResults: total, hasMore: more, searchId: id, nextPage: 1 })
}

/**
 * A search of the words (if any) within the conditions. In 'auto' mode the words' text hits
 * that meet the conditions join it as they come, ahead of the rest, and so do the photos whose
 * text names the query's place beside the words; an empty answer of words within a place or a
 * time learns which part found nothing.
 */
async function compositeAnswer(list, parsed, { conditions, filters }, withText, live) {
  const keyword = parsed.keyword
  const words = String(keyword || '').trim()
  const place = withText ? queryPlaceWord(parsed, conditions) : ''
  const textHits = withText && (words || place) ? textHitsWithin(words, place, conditions) : null
  const page = await withinTime(commands.compositeSearch({ query: { semantic: keyword, filters: conditions }, topK: 10000, offset: 0, pageSize: list.pageSize() }), SEARCH_TIMEOUT_MS)
  if (!live()) return
  // Conditions alone (a date, a place) rank nothing: those rows carry no meaning badge; nor
  // do the file-name and text matches that stand in for meaning while no model is loaded.
  const rows = keyword ? semanticRows(page) : (page?.results || []).map(normalizeResult)
  const total = page?.totalMatches ?? rows.length
  takeRows(list, rows, { total, more: !!page?.hasMore, id: page?.searchId || 0 })
  list.ranked = !!keyword && useAppStore().aiReady
  const { hits, held } = textHits ? await textHits : { hits: [], held: 0 }
  if (!live()) return
  if (hits.length > 0) {
    const { rows: joined, added } = mergeTextFirst(list.results, hits)
    list.results = joined
    list.totalResults = joinedTotal({ semanticTotal: total, rows: joined.length, added, hasMore: list.hasMore, libraryCount: useLibraryStore().listedCount })
  }
  if (list.results.length === 0 && words) explainEmpty(list, { words, place, held }, { conditions, filters }, live)
}

const textHitsOf = async (text) => {
  const hits = await commands.searchByText(text)
  return Array.isArray(hits) ? hits : []
}
const recordsOf = async (hits) => (hits.length ? ((await commands.getPhotosByPaths([...new Set(hits.map((h) => h.path))])) || []).map(normalizeResult) : [])

/**
 * The text hits shown within the conditions, and how many photos' text holds the words at all
 * (never fails: none then).
 */
async function textHitsWithin(words, place, conditions) {
  try {
    const [wordHits, withPlace] = await Promise.all([words ? textHitsOf(words) : [], place ? textHitsOf(`${words} ${place}`.trim()) : []])
    const records = await recordsOf([...wordHits, ...withPlace])
    return { hits: hitsInScope({ words: wordHits, withPlace }, records, conditions, place), held: photosHeld(wordHits) }
  } catch {
    return { hits: [], held: 0 }
  }
}

/** Tells the empty answer what the place or time holds without the words, when it comes. */
function explainEmpty(list, { words, place, held }, { conditions, filters }, live) {
  // Only a place and a time are named in the answer: under any other condition too, the
  // plain "no match" stands.
  if (conditions.some((c) => c.type !== 'location' && c.type !== 'date_range')) return
  const scoped = emptyScope(filters, words, 0)
  if (!scoped) return
  const byText = place ? textHitsOf(place).then(async (hits) => ({ hits, records: await recordsOf(hits) })).catch(() => ({ hits: [], records: [] })) : { hits: [], records: [] }
  const listed = commands.compositeSearch({ query: { semantic: null, filters: conditions }, topK: 10000, offset: 0, pageSize: 1 })
  Promise.all([listed, byText])
    .then(([answer, { hits, records }]) => {
      const n = scopeCount(answer?.totalMatches ?? answer?.total ?? 0, hits, records, conditions, place)
      if (live() && list.results.length === 0) list.emptyReason = { ...scoped, n, held }
    })
    .catch(() => {})
}

/** A search of meaning; in 'auto' mode the text hits of the same query join it as they come. */
async function meaningAnswer(list, keyword, text, withText, live) {
  const semantic = commands.search({ keyword: keyword || text, topK: 10000, offset: 0, pageSize: list.pageSize() })
  const textHits = withText ? commands.searchByText(text).catch(() => []) : null
  let page = null
  let failure = null
  try {
    page = await withinTime(semantic, SEARCH_TIMEOUT_MS)
  } catch (e) {
    if (e instanceof SearchTimeout) throw e
    failure = e
  }
  if (!live()) return
  const rows = semanticRows(page)
  const semanticTotal = typeof page?.totalMatches === 'number' ? Math.max(page.totalMatches, rows.length) : rows.length
  takeRows(list, rows, { total: semanticTotal, more: page?.hasMore ?? false, id: page?.searchId || 0 })
  // Without a model the back end answers by file name and text: nothing is ranked by meaning.
  list.ranked = rows.length > 0 && useAppStore().aiReady
  if (failure) list.toast(errorText(failure) ? serverText(errorText(failure)) : keyedText('app.searchTimeout'), 'error')
  // Vectors of a newly installed model are still being made: say the answer misses photos.
  else if (page?.incomplete) list.toast(keyedText('app.searchIncomplete'), 'info')
  if (!textHits) return
  textHits.then((hits) => {
    if (!live() || !Array.isArray(hits) || hits.length === 0) return
    const { rows: joined, added } = mergeTextFirst(list.results, hits)
    list.results = joined
    list.totalResults = joinedTotal({ semanticTotal, rows: joined.length, added, hasMore: list.hasMore, libraryCount: useLibraryStore().listedCount })
  })
}

async function textOnlyAnswer(list, text, live) {
  const hits = (await commands.searchByText(text)) || []
  if (!live()) return
  const rows = hits.map(textHitRow)
  takeRows(list, rows, { total: rows.length, more: false, id: 0 })
  list.ranked = false
}

export const useTextSearchStore = defineStore('textSearch', () => {
  const list = useResultListStore()
  // How long the last search took, in ms.
  const lastSearchTime = ref(null)

  /**
   * Searches the box's text under the filters `under(parsed)` answers for the parsed query:
   * {filters, conditions}. `soft`: a refinement while typing (the rows stay until the answer);
   * `fresh`: a new search, not the one in view asked again (its source filter starts at "all");
   * `refresh`: the list in view asked again where the user is. Answers whether its answer
   * took the view.
   */
  async function runTextSearch({ under, soft = false, fresh = true, refresh = false }) {
    const text = list.query.trim()
    if (!text) return false
    const mode = useAppStore().searchMode
    const road = mode === 'auto' || mode === 'semantic' ? 'meaning' : 'text'
    const my = begin(list, soft || refresh, wordsSource(text, road))
    const live = () => list.isLive(my)
    if (fresh) list.sourceFilter = 'all'
    const started = Date.now()
    try {
      const parsed = await parse(text, live)
      if (!parsed) return false
      const scope = under(parsed)
      list.listKind = ''
      if (scope.conditions.length > 0) {
        list.listSource = wordsSource(text, 'composite', scope.conditions)
        await compositeAnswer(list, parsed, scope, mode === 'auto', live)
      } else if (road === 'meaning') await meaningAnswer(list, parsed.keyword, text, mode === 'auto', live)
      else await textOnlyAnswer(list, text, live)
      if (!live()) return false
      lastSearchTime.value = Math.round(Date.now() - started)
      return true
    } catch (e) {
      if (!live()) return false
      list.errorMsg = (e && e.message) || errorText(e) || t('app.searchFailed')
      list.toast(e instanceof SearchTimeout ? keyedText('app.searchTimeout') : serverText(list.errorMsg), 'error')
      list.results = []
      return false
    } finally {
      if (live()) {
        list.loading = false
        list.softLoading = false
        list.listed(list.results, { query: text, keepPlace: refresh, typed: soft })
      }
    }
  }

  return { lastSearchTime, runTextSearch }
})
