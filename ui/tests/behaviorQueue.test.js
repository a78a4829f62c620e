import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createBehaviorQueue } from '../src/composables/viewer/behavior.js'

beforeEach(() => localStorage.clear())

function queue() {
  const sent = []
  const q = createBehaviorQueue({ cmd: { recordBehaviorEvents: async (events) => sent.push(events) }, now: () => 7 })
  return { q, sent }
}

describe('the behaviour queue', () => {
  it('sends twenty at once, fewer after ten seconds, in the record form', () => {
    vi.useFakeTimers()
    const { q, sent } = queue()
    for (let i = 0; i < 21; i++) q.record('photo_view', `/p${i}.jpg`)
    expect(sent).toHaveLength(1)
    expect(sent[0]).toHaveLength(20)
    expect(Object.keys(sent[0][0])).toEqual(['event', 'target', 'detail', 'ts'])
    expect(sent[0][0]).toEqual({ event: 'photo_view', target: '/p0.jpg', detail: {}, ts: 7 })
    vi.advanceTimersByTime(9999)
    expect(sent).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(sent[1]).toEqual([{ event: 'photo_view', target: '/p20.jpg', detail: {}, ts: 7 }])
    vi.useRealTimers()
  })
  it('records nothing, and drops what waits, while recording is off', () => {
    const { q, sent } = queue()
    q.record('rating_set', '/a.jpg', { rating: 2 })
    localStorage.setItem('quillmere.behaviorRecording', '0')
    q.record('rating_set', '/b.jpg', { rating: 3 })
    q.flush()
    expect(sent).toEqual([])
    expect(q.pending).toBe(0)
  })
})
