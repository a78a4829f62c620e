// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { summaryOf, formatCount } from '../src/lib/resultsSummary.js'

describe('the summary of the list in view', () => {
  const base = { total: 40, hasSearched: false, meaning: false, sortField: 'similarity', sortAsc: false, defaultListing: true, libraryCount: 40, limit: 2000 }
  it.each([
    [{}, { key: 'results.photosCounted', n: 40 }, 'the whole library listed'],
    [{ hasSearched: true, meaning: true }, { key: 'results.foundPhotosCounted', n: 40 }, 'a search of meaning by similarity relates'],
    [{ hasSearched: true, meaning: true, sortField: 'date' }, { key: 'results.foundCounted', n: 40 }, 'sorted by date it only finds'],
    [{ hasSearched: true, meaning: false }, { key: 'results.foundCounted', n: 40 }, 'a text or file-name search finds'],
    [{ total: 2000, libraryCount: 1000000 }, { key: 'results.listingNewestOf', n: 2000, of: 1000000, capped: true }, 'the newest part of a large library'],
    [{ total: 2000, libraryCount: 1000000, sortField: 'date', sortAsc: true }, { key: 'results.listingOldestOf', n: 2000, of: 1000000, capped: true }, 'oldest first'],
    [{ total: 2000, libraryCount: 1000000, sortField: 'rating' }, { key: 'results.listingFirstOf', n: 2000, of: 1000000, capped: true }, 'another order'],
    [{ total: 2000, libraryCount: 1000000, defaultListing: false }, { key: 'results.photosCounted', n: 2000 }, 'a filtered listing is whole'],
    [{ total: 2000, libraryCount: 2000 }, { key: 'results.photosCounted', n: 2000 }, 'a library of exactly the limit'],
  ])('%j → %j (%s)', (over, want) => expect(summaryOf({ ...base, ...over })).toEqual(want))

  it.each([
    [1000000, 'en-US', '1,000,000'],
    [950001, 'zh-CN', '950,001'],
    [49792, 'de-DE', '49.792'],
    [12, 'zh-TW', '12'],
    ['x', 'en-US', 'x'],
  ])('%s in %s reads %s', (n, locale, want) => expect(formatCount(n, locale)).toBe(want))
})
