import { describe, it, expect, afterEach } from 'vitest'
import { keyedText, serverText, pageText } from '../src/lib/pageText.js'
import { t, setLocale } from '../src/i18n/index.js'

afterEach(() => setLocale('zh-CN'))

describe('a line put into words when shown', () => {
  it.each([
    ['no line', null, ''],
    ['a plain string', 'as written', 'as written'],
    ['a key with values', keyedText('settings.privacy.clearedRecords', { n: 3 }), 'Cleared 3 records'],
    ['a back-end text the UI knows', serverText('未找到 ZIP 结束标记'), 'This is not a ZIP archive (its end record is missing)'],
    ['a back-end text it does not know', serverText('磁盘已满'), '磁盘已满'],
    ['a back-end text inside a key', keyedText('settings.privacy.clearFailed', { msg: serverText('照片过大: a.jpg') }), null],
  ])('%s', (_, line, want) => {
    setLocale('en-US')
    const text = pageText(line, t)
    if (want !== null) expect(text).toBe(want)
    else expect(text).toBe(t('settings.privacy.clearFailed', { msg: t('backendText.photoTooLarge', { name: 'a.jpg' }) }))
  })

  it('the same line reads in the language of the moment', () => {
    const line = keyedText('settings.privacy.thumbCacheInfo', { n: 188, size: '3 MB' })
    setLocale('zh-TW')
    expect(pageText(line, t)).toBe('188 張快取 · 3 MB')
    setLocale('en-US')
    expect(pageText(line, t)).toBe('188 cached · 3 MB')
  })
})
