import { describe, it, expect, beforeEach } from 'vitest'
import { setLocale } from '../src/i18n/index.js'
import { backendText, categoryName, smartAlbumName, isPresetSmartAlbum, placeName, storedPlaceName, tagName } from '../src/lib/backendText.js'
import { statRows } from '../src/lib/photoStats.js'

beforeEach(() => setLocale('en-US'))

describe("the back end's texts in the UI's language", () => {
  it.each([
    ['解析压缩包失败: 暂不支持 ZIP64 格式的压缩包: 中央目录', 'Could not read the archive: ZIP64 archives are not supported yet', 'a wrapped error is mapped in turn'],
    ['解析压缩包失败: 未找到 ZIP 结束标记', 'Could not read the archive: This is not a ZIP archive (its end record is missing)', 'the end record'],
    ['照片过大: IMG_1.jpg', 'Photo too large: IMG_1.jpg', 'a name is kept'],
    ['索引中 3/10（跳过 2 张已索引）', 'Indexing 3/10 (2 already indexed, skipped)', 'the status line with its counts'],
    ['正在扫描目录，收集照片文件...', 'Scanning folders for photos…', 'the collecting line'],
    ['正在生成缩略图 42%', 'Making thumbnails 42%', 'the background line'],
    ['检查更新失败: 没有可用的更新', 'Update check failed: No update available', 'the update check'],
    ['与最佳并列', 'As good as the best', 'a best-pick reason'],
    ['2023年的今天', 'On this day in 2023', 'a memory title'],
    ['磁盘空间不足，有空间后自动继续: 追加向量到 /d/vec.f16 失败: No space left on device',
      'The disk is full; indexing goes on by itself once there is room: Could not add search data to /d/vec.f16: No space left on device', 'a full disk, its inner text mapped'],
    ['磁盘空间不足，有空间后自动继续: upsert_photos_batch 提交失败: database or disk is full',
      "The disk is full; indexing goes on by itself once there is room: Saving the photos' records failed: database or disk is full", 'a full disk met by the rows\' write'],
    ['3 张照片未能写入: database is locked', '3 photos could not be written: database is locked', 'photos a run left unwritten'],
    ['索引未完成 (扫描 18 张, 新增 15 张, 未写入 3 张)', 'Indexing not finished (18 scanned, 15 added, 3 not written)', 'a run that ended unfinished'],
    ['disk full', 'disk full', 'unknown: as written'],
    ['解析压缩包失败: 奇怪的错误', 'Could not read the archive: 奇怪的错误', 'an unknown inner text stays'],
    ['', '', 'empty'],
  ])('%s → %s (%s)', (text, want) => expect(backendText(text)).toBe(want))

  it('zh-CN shows the texts as the back end wrote them; zh-TW in its own words', () => {
    setLocale('zh-CN')
    for (const s of ['解析压缩包失败: 暂不支持 ZIP64 格式的压缩包: 中央目录', '索引完成 (扫描 5 张, 新增 2 张)', '正在下载版本 1.2.3...']) expect(backendText(s)).toBe(s)
    setLocale('zh-TW')
    expect(backendText('照片过大: a.jpg')).toBe('照片過大: a.jpg')
  })

  it.each([
    ['书籍', 'Books'], ['文档', 'Documents'], ['票据', 'Receipts'], ['菜单', 'Menus'], ['风景', '风景'],
  ])('category %s is %s', (name, want) => expect(categoryName(name)).toBe(want))

  it.each([
    [{ name: '未评分', icon: 'circle' }, 'Unrated', 'a preset as listed (name and icon)'],
    [{ name: '最近 30 天', icon: 'clock' }, 'Last 30 days', 'the recent preset'],
    [{ name: '收藏', icon: 'heart', is_preset: 1 }, 'Favorites', 'the flag'],
    [{ name: '收藏', icon: 'heart', is_preset: false }, '收藏', 'the flag says it is the user\'s'],
    [{ name: '收藏', icon: 'folder' }, '收藏', "the user's own album of that name"],
    [{ name: 'Trips', icon: 'clock' }, 'Trips', 'any other album'],
  ])('%j is named %s (%s)', (album, want) => expect(smartAlbumName(album)).toBe(want))
  it('null is no preset', () => expect(isPresetSmartAlbum(null)).toBe(false))
})

describe('places and tags in the UI language', () => {
  it.each([
    ['en-US', '上海市', 'Shanghai', 'a municipality'],
    ['en-US', '杭州市', 'Hangzhou', 'a prefecture city by its pinyin'],
    ['en-US', '西安市', "Xi'an", 'syllables kept apart'],
    ['en-US', '阿坝藏族羌族自治州', 'Aba', 'an autonomous prefecture by its own name'],
    ['en-US', '乌鲁木齐市', 'Urumqi', 'the name the world knows'],
    ['en-US', '浙江省', 'Zhejiang', 'a province (no city near)'],
    ['en-US', '上海市 / 黄浦区', 'Shanghai / 黄浦区', 'a district has no English name in the tables'],
    ['en-US', '杭州', 'Hangzhou', 'a city as a query names it, without 市'],
    ['en-US', '西湖', '西湖', 'a name that is no city stays'],
    ['en-US', 'Japan', 'Japan', 'countries are English already'],
    ['en-US', '', '', 'no place'],
    ['zh-CN', '上海市', '上海市', 'Chinese as stored'],
  ])('%s: %s → %s (%s)', (locale, name, want) => expect(placeName(name, locale)).toBe(want))

  it('a place typed in English matches the stored name; anything else stays as typed', () => {
    expect(storedPlaceName('Shanghai')).toBe('上海市')
    expect(storedPlaceName(' hangzhou ')).toBe('杭州市')
    expect(storedPlaceName('黄浦')).toBe('黄浦')
    expect(storedPlaceName('Atlantis')).toBe('Atlantis')
  })

  it('the statistics name their places', () => {
    const rows = statRows({ locationStats: [{ label: '上海市', count: 3 }, { label: 'Japan', count: 1 }] }, 'locationStats', (k) => k)
    expect(rows.map((r) => [r.key, r.label])).toEqual([['上海市', 'Shanghai'], ['Japan', 'Japan']])
  })

  it('category tags keep their stored names and show in the UI language', () => {
    expect(tagName('票据')).toBe('Receipts')
    expect(tagName('书籍')).toBe('Books')
    expect(tagName('猫')).toBe('猫')
    setLocale('zh-TW')
    expect(tagName('票据')).toBe('票據')
    setLocale('zh-CN')
    expect(tagName('票据')).toBe('票据')
  })
})
