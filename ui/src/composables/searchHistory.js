// The search history kept in local storage: newest first, at most 20 distinct queries.
import { readJson, writeJson } from '../lib/storage.js'

export const SEARCH_HISTORY_KEY = 'search_history'
export const SEARCH_HISTORY_CHANGED_EVENT = 'quillmere:search-history-changed'
const MAX = 20

export function loadHistory() {
  const v = readJson(SEARCH_HISTORY_KEY)
  return Array.isArray(v) ? v.filter((e) => e && typeof e.query === 'string') : []
}

export function addToHistory(list, query, type = 'text', now = Date.now()) {
  const q = String(query || '').trim()
  if (!q) return list
  const next = [{ query: q, timestamp: now, type }, ...list.filter((e) => e.query !== q)].slice(0, MAX)
  writeJson(SEARCH_HISTORY_KEY, next)
  return next
}

export function clearSearchHistory() {
  try {
    localStorage.removeItem(SEARCH_HISTORY_KEY)
    localStorage.removeItem('last_search_results')
  } catch {
    /* ignored */
  }
  window.dispatchEvent(new Event(SEARCH_HISTORY_CHANGED_EVENT))
}
