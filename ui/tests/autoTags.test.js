import { describe, it, expect, beforeEach } from 'vitest'
import { addResultTags, removeAddedPairs, displayTags, generateAutoTags, forgetAddedPair, forgetAddedName, ADDED_PAIRS_KEY } from '../src/composables/autoTags.js'

beforeEach(() => globalThis.localStorage?.clear())

describe('automatic tags never cost the user a tag', () => {
  it('records only the pairs it added', () => {
    const { tags, added } = addResultTags({ '/a.jpg': ['猫'] }, { '/a.jpg': [{ name: '猫' }, { name: '狗' }], '/b.jpg': [{ name: '大海' }] })
    expect(tags).toEqual({ '/a.jpg': ['猫', '狗'], '/b.jpg': ['大海'] })
    expect(added).toEqual({ '/a.jpg': ['狗'], '/b.jpg': ['大海'] })
    expect(removeAddedPairs(tags, added)).toEqual({ '/a.jpg': ['猫'] })
  })

  // A held map the run reads and writes through, as the tags store gives it.
  function held(initial) {
    const box = { tags: initial, saved: [] }
    return { box, getTags: () => box.tags, setTags: (t) => (box.tags = t), save: async (t) => box.saved.push(t) }
  }

  it('keeps a hand tag the run also gives, over two generations', async () => {
    let answer = { '/a.jpg': [{ name: '猫', score: 0.3 }, { name: '狗', score: 0.28 }] }
    const invoke = async (name, args) => {
      expect(name).toBe('auto_tag')
      expect(args).toEqual({ topK: 5, threshold: 0.27 })
      return answer
    }
    const h = held({ '/a.jpg': ['猫'] })
    await generateAutoTags({ invoke, ...h })
    expect(h.box.tags).toEqual({ '/a.jpg': ['猫', '狗'] })
    answer = { '/b.jpg': [{ name: '猫', score: 0.3 }] }
    const run = await generateAutoTags({ invoke, ...h })
    expect(h.box.tags).toEqual({ '/a.jpg': ['猫'], '/b.jpg': ['猫'] })
    expect(run.photos).toBe(1)
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({ '/b.jpg': ['猫'] })
    expect(h.box.saved.at(-1)).toEqual(h.box.tags)
  })

  it('a failed run saves the tags without the last run and rethrows', async () => {
    localStorage.setItem(ADDED_PAIRS_KEY, JSON.stringify({ '/a.jpg': ['狗'] }))
    const h = held({ '/a.jpg': ['猫', '狗'] })
    await expect(
      generateAutoTags({ invoke: async () => { throw new Error('VecStore 未初始化') }, ...h }),
    ).rejects.toThrow('VecStore')
    expect(h.box.saved).toEqual([{ '/a.jpg': ['猫'] }])
  })

  it('a hand edit made while the tagger runs is kept, and its pair is the user\'s', async () => {
    const h = held({ '/a.jpg': ['猫'] })
    let release
    const invoke = () => new Promise((r) => (release = r))
    const run = generateAutoTags({ invoke, ...h })
    await Promise.resolve()
    h.box.tags = { ...h.box.tags, '/c.jpg': ['家人'] }
    release({ '/a.jpg': [{ name: '大海' }], '/c.jpg': [{ name: '家人' }] })
    await run
    expect(h.box.tags).toEqual({ '/a.jpg': ['猫', '大海'], '/c.jpg': ['家人'] })
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({ '/a.jpg': ['大海'] })
  })

  it('a pair touched by hand is no longer taken by the next run', () => {
    localStorage.setItem(ADDED_PAIRS_KEY, JSON.stringify({ '/a.jpg': ['狗', '猫'], '/b.jpg': ['狗'] }))
    forgetAddedPair('/a.jpg', '猫')
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({ '/a.jpg': ['狗'], '/b.jpg': ['狗'] })
    forgetAddedName('狗')
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({})
  })

  it('the start-up merge is display only', () => {
    const saved = { '/a.jpg': ['猫'] }
    expect(displayTags(saved, { '/a.jpg': [{ name: '狗' }] })).toEqual({ '/a.jpg': ['猫', '狗'] })
    expect(saved).toEqual({ '/a.jpg': ['猫'] })
  })
})
