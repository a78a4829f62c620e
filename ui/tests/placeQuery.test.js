// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { recordMeets, hitsWithin, emptyScope, emptyReasonText, queryPlaceWord, hitsInScope, scopeCount, photosHeld } from '../src/lib/placeQuery.js'

describe('a search of a place and words', () => {
  const hz = { path: '/hz.jpg', location: '杭州市', locationDistrict: '西湖区', datetime: '2023-05-31 22:00:00', camera: 'X100', rating: 4 }
  it.each([
    [[{ type: 'location', keyword: '杭州' }], true, 'part of the city'],
    [[{ type: 'location', keyword: '西湖' }], true, 'part of the district'],
    [[{ type: 'location', keyword: '上海' }], false, 'another place'],
    [[{ type: 'date_range', start: '2023-05', end: '2023-05' }], true, 'the whole last day of the month'],
    [[{ type: 'date_range', start: '2023-06-01', end: '2023-06-30' }], false, 'another month'],
    [[{ type: 'camera', model: 'X100' }, { type: 'rating_min', value: 4 }], true, 'camera and rating'],
    [[{ type: 'rating_min', value: 5 }], false, 'a higher rating'],
    [[{ type: 'color', r: 1, g: 2, b: 3, tolerance: 10 }], false, 'a colour it cannot tell'],
    [[], true, 'no condition'],
  ])('%j → %s (%s)', (conditions, want) => expect(recordMeets(hz, conditions)).toBe(want))

  it('a place matches in any case, and a record without a date meets no date range', () => {
    expect(recordMeets({ location: 'Hangzhou' }, [{ type: 'location', keyword: 'hangzhou' }])).toBe(true)
    expect(recordMeets({ location: '杭州市' }, [{ type: 'date_range', start: '2023-05', end: '2023-05' }])).toBe(false)
  })

  it('keeps the text hits in the place, in the text answer\'s order, once each', () => {
    const hits = [{ path: '/sh.jpg', matchedText: '猫' }, { path: '/hz.jpg', matchedText: '小猫' }, { path: '/hz.jpg', matchedText: '猫' }, { path: '/gone.jpg', matchedText: '猫' }]
    expect(hitsWithin(hits, [hz, { path: '/sh.jpg', location: '上海市' }], [{ type: 'location', keyword: '杭州' }])).toEqual([{ path: '/hz.jpg', matchedText: '小猫' }])
  })

  it.each([
    [{ location: '杭州' }, '猫', 0, { place: '杭州', date: '', words: '猫', n: 0 }, 'results.nothingInPlace'],
    [{ location: ' 杭州 ' }, '猫', 3, { place: '杭州', date: '', words: '猫', n: 3 }, 'results.nothingMatchesInPlace'],
    [{ location: '杭州', dateFrom: '2023-05', dateTo: '2023-05' }, '猫', 0, { place: '杭州', date: '2023-05', words: '猫', n: 0 }, 'results.nothingInPlaceDate'],
    [{ dateFrom: '2023-05-01', dateTo: '2023-05-31' }, '猫', 2, { place: '', date: '2023-05-01 – 2023-05-31', words: '猫', n: 2 }, 'results.nothingMatchesInDate'],
    [{ location: '杭州' }, '  ', 0, null, null],
    [{ camera: 'X100' }, '猫', 0, null, null],
  ])('filters %j and words %j holding %i: %j', (f, words, n, scope, key) => {
    expect(emptyScope(f, words, n)).toEqual(scope)
    if (scope) expect(emptyReasonText(scope, (p) => `<${p}>`)).toEqual({ key, values: { ...scope, place: `<${scope.place}>` }, n })
  })

  // A small library: two photos taken in Hangzhou, meeting notes without a position whose text
  // names the city, an invoice from Shanghai, and a photo of May 2023 in Beijing.
  const LIB = [
    { path: '/lake.jpg', location: '杭州市', datetime: '2024-03-01 10:00:00' },
    { path: '/wulin.jpg', location: '杭州市', locationDistrict: '拱墅区', datetime: '2024-03-02 10:00:00' },
    { path: '/notes.jpg', datetime: '2024-03-03 15:00:00' },
    { path: '/invoice.jpg', location: '上海市', datetime: '2024-03-04 09:00:00' },
    { path: '/may.jpg', location: '北京市', datetime: '2023-05-20 09:00:00' },
  ]
  const TEXT = { '/notes.jpg': '会议纪要 下午三点 杭州', '/invoice.jpg': '上海增值税发票', '/may.jpg': '会议 5月' }
  // search_by_text as the back end answers it: every word held somewhere in the photo's text.
  const textSearch = (q) => Object.entries(TEXT).filter(([, t]) => q.split(' ').every((w) => t.includes(w))).map(([path, t]) => ({ path, matchedText: t }))
  const HZ = [{ type: 'location', keyword: '杭州' }]
  const paths = (hits) => hits.map((h) => h.path)
  it.each([
    ['会议', '杭州', HZ, ['/notes.jpg'], 'a place word the text also holds: its text stands for the place'],
    ['发票', '杭州', HZ, [], 'a word held only outside the place'],
    ['', '杭州', HZ, ['/notes.jpg'], 'the place alone: the photos whose text names it'],
    ['会议', '', HZ, [], 'a place picked by hand: only photos taken there'],
    ['会议', '杭州', [...HZ, { type: 'date_range', start: '2023-05', end: '2023-05' }], [], 'the text names the place, the date still holds'],
    ['会议', '北京', [{ type: 'location', keyword: '北京' }], ['/may.jpg'], 'a word and a place both met by the photo itself'],
  ])('words %j, query place %j, %j → %j (%s)', (words, place, conditions, want) => {
    const wordHits = words ? textSearch(words) : []
    const withPlace = place ? textSearch(`${words} ${place}`.trim()) : []
    expect(paths(hitsInScope({ words: wordHits, withPlace }, LIB, conditions, place))).toEqual(want)
  })

  it.each([
    [{ location: '杭州', keyword: '会议' }, HZ, '杭州', 'the query named the place'],
    [{ location: '杭州', keyword: '会议' }, [{ type: 'location', keyword: '北京' }], '', 'the place in force is another (picked by hand)'],
    [{ keyword: '会议' }, HZ, '', 'the query named no place'],
    [{ location: '杭州' }, [{ type: 'date_range', start: '2024-03', end: '2024-03' }], '', 'no place among the conditions'],
  ])('%j within %j: the query place is %j (%s)', (parsed, conditions, want) => expect(queryPlaceWord(parsed, conditions)).toBe(want))

  it.each([
    [2, '杭州', HZ, 3, 'the two taken there and the notes that name it'],
    [2, '', HZ, 2, 'a place picked by hand counts the photos taken there'],
    [1, '北京', [{ type: 'location', keyword: '北京' }], 1, 'a photo taken there whose text does not name it'],
    [0, '杭州', [...HZ, { type: 'date_range', start: '2023-05', end: '2023-05' }], 0, 'the notes fall outside the date'],
  ])('%i listed, place %j within %j: %i photos there (%s)', (listed, place, conditions, want) => {
    expect(scopeCount(listed, place ? textSearch(place) : [], LIB, conditions, place)).toBe(want)
  })

  it.each([
    // Words that photos' text holds elsewhere: the answer says where they are not, never "no match".
    [{ place: '北京', date: '', words: '发票', n: 1, held: 1 }, 'results.wordsElsewhereInPlace', 1],
    [{ place: '杭州', date: '2023-05', words: '发票', n: 0, held: 2 }, 'results.wordsElsewhereInPlaceDate', 2],
    [{ place: '', date: '2022', words: '会议', n: 7, held: 2 }, 'results.wordsElsewhereInDate', 2],
    [{ place: '杭州', date: '', words: '猫', n: 3, held: 0 }, 'results.nothingMatchesInPlace', 3],
    [{ place: '杭州', date: '', words: '猫', n: 0 }, 'results.nothingInPlace', 0],
  ])('%j says %s counting %i', (reason, key, n) => {
    const said = emptyReasonText(reason)
    expect(said.key).toBe(key)
    expect(said.n).toBe(n)
    expect(said.values.n).toBe(n)
  })

  it('counts the photos hits name, each once', () => {
    expect(photosHeld([{ path: '/a' }, { path: '/b' }, { path: '/a' }, {}])).toBe(2)
    expect(photosHeld(null)).toBe(0)
  })
})
