// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { recordMeets, hitsWithin, emptyScope, emptyReasonText } from '../src/lib/placeQuery.js'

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
})
