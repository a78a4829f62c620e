// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { autoFillColumns } from '../src/lib/gridColumns.js'

describe('auto-fill columns', () => {
  it.each([
    [1100, 110, 4, 9, 'the smallest size: as many as fit with their gaps'],
    [1100, 240, 4, 4, 'the largest size: fewer, never the count of a smaller size'],
    [960, 240, 0, 4, 'an exact fit'],
    [200, 240, 4, 1, 'narrower than one track: one column'],
    [0, 160, 4, 1, 'not laid out yet: one column'],
  ])('%i px wide, %i px tracks, %i px gaps: %i (%s)', (width, min, gap, want) => expect(autoFillColumns(width, min, gap)).toBe(want))
})
