// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { answerGroups, bestIndex, deletionIntents, groupTotals, groupsWithout, isKeptPhoto, markedBytes, marksKeeping, marksToggled, splitIntents } from '../src/lib/duplicates.js'

const photo = (path, file_size, datetime = '') => ({ path, file_size, datetime })
const exact = { group_type: 'exact', photos: [photo('/a', 100), photo('/b', 300)], total_size: 400 }
const similar = { group_type: 'similar', photos: [photo('/c', 50, '2024'), photo('/d', 40, '2025'), photo('/e', 40, '2023')], total_size: 130 }
const marks = (...paths) => new Set(paths)

describe('duplicate groups', () => {
  it.each([
    ['a full answer', { groups: [exact, { photos: 'x' }, null, similar] }, [exact, similar]],
    ['no groups key', { total: 3 }, []],
    ['groups not a list', { groups: {} }, []],
    ['no answer', null, []],
  ])('reads the groups of %s, dropping those without a photo list', (_, answer, want) => {
    expect(answerGroups(answer)).toEqual(want)
  })

  it('picks the best photo by a key, the first of equals', () => {
    expect(bestIndex(exact, (p) => p.file_size)).toBe(1)
    expect(bestIndex(similar, (p) => p.datetime)).toBe(1)
    expect(bestIndex({ photos: [photo('/x', 5), photo('/y', 5)] }, (p) => p.file_size)).toBe(0)
  })

  it('marks all but one, toggles, and leaves the given marks alone', () => {
    const before = marks('/a', '/z')
    const after = marksKeeping(before, exact, 0)
    expect([...after].sort()).toEqual(['/b', '/z'])
    expect([...before].sort()).toEqual(['/a', '/z'])
    expect([...marksToggled(after, '/b')]).toEqual(['/z'])
    expect([...marksToggled(after, '/q')].sort()).toEqual(['/b', '/q', '/z'])
  })

  it.each([
    ['nothing marked', marks(), 0],
    ['one of each group', marks('/b', '/c'), 350],
    ['a path in two groups counts once', marks('/a'), 100],
    ['a path not shown', marks('/nowhere'), 0],
  ])('counts the marked bytes: %s', (_, m, want) => {
    expect(markedBytes([exact, { ...exact, group_type: 'similar' }, similar], m)).toBe(want)
  })

  it.each([
    ['nothing marked keeps none', marks(), '/a', false],
    ['the one left unmarked', marks('/b'), '/a', true],
    ['a marked photo', marks('/b'), '/b', false],
    ['two left unmarked', marks('/c'), '/d', false],
  ])('tells the kept photo: %s', (_, m, path, want) => {
    const group = path === '/a' || path === '/b' ? exact : similar
    expect(isKeptPhoto(group, photo(path), m)).toBe(want)
  })

  it('builds one intent a marked group and sets the whole groups apart', () => {
    const intents = deletionIntents([exact, similar, { group_type: 'exact', photos: [photo('/f', 1), photo('/g', 1)] }], marks('/a', '/c', '/d', '/e', '/f', '/g'))
    expect(intents).toEqual([
      { group_type: 'exact', keep: ['/b'], delete: ['/a'] },
      { group_type: 'similar', keep: [], delete: ['/c', '/d', '/e'] },
      { group_type: 'exact', keep: [], delete: ['/f', '/g'] },
    ])
    // An exact group marked whole is not byte-checked: it keeps nothing to compare with.
    expect(splitIntents(intents)).toEqual({ exact: [intents[0]], whole: ['/c', '/d', '/e', '/f', '/g'] })
    expect(deletionIntents([exact], marks())).toEqual([])
  })

  it('drops deleted photos, their group once one photo is left, and counts what is left', () => {
    const left = groupsWithout([exact, similar], marks('/a', '/e'))
    expect(left).toEqual([{ ...similar, photos: similar.photos.slice(0, 2), total_size: 90 }])
    expect(groupsWithout([exact], marks())[0]).toBe(exact)
    expect(groupTotals(left)).toEqual({ groups: 1, photos: 2, saveable: 40 })
    expect(groupTotals([])).toEqual({ groups: 0, photos: 0, saveable: 0 })
  })
})
