// What the results' summary line says about the list in view. Only a search of meaning shown by
// similarity runs from the best match (its answer holds most of the library, the weak matches
// last): a listing, a text or file-name search, or a search re-sorted by date or name finds
// photos, it ranks none.
// The default listing reads the first LISTING_LIMIT photos of its order: over a larger library
// the line says which part of the library that is. Its counts print through numberFormat.

export { formatCount } from './numberFormat.js'

// The part of the library a capped listing shows, by its order.
const PART = { 'date:desc': 'newest', 'date:asc': 'oldest' }

/**
 * The summary of the list: {key, n, of?}, with `key` a results.* catalogue key counted by `n`.
 * `list`: {total, hasSearched, meaning (a meaning search or a similar-image answer), sortField,
 * sortAsc, defaultListing, libraryCount, limit}.
 */
export function summaryOf({ total, hasSearched, meaning, sortField, sortAsc, defaultListing, libraryCount = 0, limit = 0 }) {
  if (hasSearched) return { key: meaning && sortField === 'similarity' ? 'results.foundPhotosCounted' : 'results.foundCounted', n: total }
  if (defaultListing && limit > 0 && total >= limit && libraryCount > total) {
    const order = sortField === 'similarity' || sortField === 'date' ? `date:${sortAsc ? 'asc' : 'desc'}` : ''
    return { key: `results.listing${(PART[order] || 'first').replace(/^./, (c) => c.toUpperCase())}Of`, n: total, of: libraryCount, capped: true }
  }
  return { key: 'results.photosCounted', n: total }
}
