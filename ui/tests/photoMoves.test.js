import { describe, it, expect } from 'vitest'
import { moveMap, moveKeys, movePaths } from '../src/lib/photoMoves.js'

describe('what the window holds follows photos moved on disk', () => {
  const moves = moveMap(['/a', '/b', '/c', 7], ['/b', '/a', '/held', '/x'])
  it.each([
    ['a swap moves each key once', { '/a': ['1'], '/b': ['2'] }, { '/b': ['1'], '/a': ['2'] }],
    ['a move onto a held path merges, each name once', { '/c': ['x', 'y'], '/held': ['y', 'z'] }, { '/held': ['x', 'y', 'z'] }],
    ['paths that did not move stay', { '/d': ['1'] }, { '/d': ['1'] }],
  ])('%s', (_, map, want) => {
    expect(moveKeys(map, moves)).toEqual(want)
  })
  it('a pair with a side that is no text is no move; lists keep each path once', () => {
    expect([...moves.keys()]).toEqual(['/a', '/b', '/c'])
    expect(movePaths(['/a', '/b', '/c', '/held', '/d'], moves)).toEqual(['/b', '/a', '/held', '/d'])
    expect(moveKeys(undefined, moves)).toEqual({})
  })
})
