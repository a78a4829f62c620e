import { describe, it, expect, beforeEach } from 'vitest'
import { addResultTags, removeAddedPairs, displayTags, generateAutoTags, ADDED_PAIRS_KEY } from '../src/composables/autoTags.js'

beforeEach(() => globalThis.localStorage?.clear())

describe('automatic tags never cost the user a tag', () => {
  it('records only the pairs it added', () => {
    const { tags, added } = addResultTags({ '/a.jpg': ['猫'] }, { '/a.jpg': [{ name: '猫' }, { name: '狗' }], '/b.jpg': [{ name: '大海' }] })
    expect(tags).toEqual({ '/a.jpg': ['猫', '狗'], '/b.jpg': ['大海'] })
    expect(added).toEqual({ '/a.jpg': ['狗'], '/b.jpg': ['大海'] })
    expect(removeAddedPairs(tags, added)).toEqual({ '/a.jpg': ['猫'] })
  })

  it('keeps a hand tag the run also gives, over two generations', async () => {
    const saved = []
    let answer = { '/a.jpg': [{ name: '猫', score: 0.3 }, { name: '狗', score: 0.28 }] }
    const invoke = async (name, args) => {
      expect(name).toBe('auto_tag')
      expect(args).toEqual({ topK: 5, threshold: 0.27 })
      return answer
    }
    const save = async (t) => saved.push(t)
    let run = await generateAutoTags({ invoke, tags: { '/a.jpg': ['猫'] }, save })
    expect(run.tags).toEqual({ '/a.jpg': ['猫', '狗'] })
    answer = { '/b.jpg': [{ name: '猫', score: 0.3 }] }
    run = await generateAutoTags({ invoke, tags: run.tags, save })
    expect(run.tags).toEqual({ '/a.jpg': ['猫'], '/b.jpg': ['猫'] })
    expect(JSON.parse(localStorage.getItem(ADDED_PAIRS_KEY))).toEqual({ '/b.jpg': ['猫'] })
    expect(saved.at(-1)).toEqual(run.tags)
  })

  it('a failed run saves the tags without the last run and rethrows', async () => {
    localStorage.setItem(ADDED_PAIRS_KEY, JSON.stringify({ '/a.jpg': ['狗'] }))
    const saved = []
    await expect(
      generateAutoTags({ invoke: async () => { throw new Error('VecStore 未初始化') }, tags: { '/a.jpg': ['猫', '狗'] }, save: async (t) => saved.push(t) }),
    ).rejects.toThrow('VecStore')
    expect(saved).toEqual([{ '/a.jpg': ['猫'] }])
  })

  it('the start-up merge is display only', () => {
    const saved = { '/a.jpg': ['猫'] }
    expect(displayTags(saved, { '/a.jpg': [{ name: '狗' }] })).toEqual({ '/a.jpg': ['猫', '狗'] })
    expect(saved).toEqual({ '/a.jpg': ['猫'] })
  })
})
