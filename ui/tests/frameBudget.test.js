// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { createFrameBudget } from '../src/lib/frameBudget.js'

// A clock that each job moves on by its cost, and frames run by hand.
function harness(budgetMs = 6) {
  let t = 0
  const frames = []
  const ran = []
  const budget = createFrameBudget({ budgetMs, now: () => t, nextFrame: (fn) => frames.push(fn) })
  const job = (name, cost) => () => {
    t += cost
    ran.push(name)
  }
  const frame = () => {
    t += 16
    frames.shift()?.()
  }
  return { budget, job, frame, frames, ran, advance: (ms) => (t += ms) }
}

describe('a frame budget', () => {
  it.each([
    // job costs, budget, what runs at once, then frame by frame
    [[1, 1, 1], 6, [['a', 'b', 'c']], 'cheap jobs all run at once'],
    [[2, 2, 2, 2, 2], 6, [['a', 'b', 'c'], ['d', 'e']], 'the rest waits for the next frame'],
    [[10, 1, 1], 6, [['a'], ['b', 'c']], 'one slow job spends the frame'],
    [[4, 4, 4, 4], 6, [['a', 'b'], ['c', 'd']], 'each frame runs until its share is spent'],
    [[7, 7, 7], 6, [['a'], ['b'], ['c']], 'at least one job a frame'],
  ])('costs %j under %i ms: %j (%s)', (costs, budgetMs, want) => {
    const h = harness(budgetMs)
    costs.forEach((c, i) => h.budget.run(h.job('abcde'[i], c)))
    const seen = [[...h.ran]]
    while (h.frames.length) {
      const before = h.ran.length
      h.frame()
      seen.push(h.ran.slice(before))
    }
    expect(seen).toEqual(want)
    expect(h.budget.pending()).toBe(0)
  })

  it('a job dropped before its frame never runs; a new frame gives a new share', () => {
    const h = harness(6)
    h.budget.run(h.job('a', 6))
    const drop = h.budget.run(h.job('b', 1))
    h.budget.run(h.job('c', 1))
    drop()
    h.frame()
    expect(h.ran).toEqual(['a', 'c'])
    h.advance(40)
    h.budget.run(h.job('d', 1))
    expect(h.ran).toEqual(['a', 'c', 'd'])
  })

  it('a failing job does not stop the queue', () => {
    const h = harness(6)
    const warn = console.warn
    console.warn = () => {}
    try {
      h.budget.run(h.job('a', 6))
      h.budget.run(() => {
        throw new Error('bad')
      })
      h.budget.run(h.job('c', 1))
      h.frame()
    } finally {
      console.warn = warn
    }
    expect(h.ran).toEqual(['a', 'c'])
  })
})
