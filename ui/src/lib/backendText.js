// backendText: the back end's own texts (it writes them in Chinese, as stored and logged) shown
// in the UI's language. Errors and status lines are known by their words, the preset smart
// albums by their preset flag, the automatic categories by name; a text the UI does not know
// is shown as the back end wrote it. Nothing here changes what is stored or sent.
import { t as defaultT, i18n } from '../i18n/index.js'
import { PLACE_NAMES_EN } from './placeNamesEn.js'

// Each row: the text's pattern, the catalogue key and the names of its captured values. A value
// named `msg` is itself a back-end text (an error wrapped in another) and is mapped in turn.
const KNOWN_TEXTS = [
  // Album archives (import and export).
  [/^解析压缩包失败: ([\s\S]*)$/, 'zipParseFailed', ['msg']],
  [/^打开压缩包失败: ([\s\S]*)$/, 'zipOpenFailed', ['msg']],
  [/^未找到 ZIP 结束标记$/, 'zipNoEnd', []],
  [/^暂不支持 ZIP64 格式的压缩包: 中央目录$/, 'zip64Directory', []],
  [/^暂不支持 ZIP64 格式的压缩包: ([\s\S]*)$/, 'zip64', ['name']],
  [/^文件过小，不是有效的 ZIP 压缩包$/, 'zipTooSmall', []],
  [/^读取超出文件末尾$/, 'zipTruncated', []],
  [/^中央目录超出文件范围$/, 'zipTruncated', []],
  [/^条目超出文件范围: ([\s\S]*)$/, 'zipEntryTruncated', ['name']],
  [/^本地文件头错误: ([\s\S]*)$/, 'zipBadEntry', ['name']],
  [/^CRC 校验失败: ([\s\S]*)$/, 'zipCrc', ['name']],
  [/^压缩包缺少 manifest\.json，不是有效的相册压缩包$/, 'zipNoManifest', []],
  [/^压缩包中没有可导入的照片$/, 'zipNoPhotos', []],
  [/^照片过大: ([\s\S]*)$/, 'photoTooLarge', ['name']],
  [/^相册没有可导出的照片$/, 'albumNothingToExport', []],
  [/^没有可导出的照片文件（原图可能已被移动或删除）$/, 'albumFilesGone', []],
  // The indexing run's status line.
  [/^请在设置中添加图片目录$/, 'indexNoFolders', []],
  [/^正在扫描目录，收集照片文件\.\.\.$/, 'indexCollecting', []],
  [/^索引完成（没有需要索引的照片）$/, 'indexNothingToDo', []],
  [/^正在索引 (\d+) 张照片\.\.\.$/, 'indexRunning', ['n']],
  [/^继续上次索引（已完成 (\d+) 张），正在索引 (\d+) 张照片\.\.\.$/, 'indexResuming', ['done', 'n']],
  [/^索引已停止（已索引 (\d+) 张）$/, 'indexStopped', ['n']],
  [/^索引已停止（新增 (\d+) 张）$/, 'indexStoppedAdded', ['n']],
  [/^索引中 (\d+)\/(\d+)（跳过 (\d+) 张已索引）$/, 'indexComparing', ['i', 'total', 'skipped']],
  [/^索引完成（共 (\d+) 张，无新增）$/, 'indexNoneNew', ['total']],
  [/^已识别 (\d+)\/(\d+) 张新照片$/, 'indexRecognized', ['i', 'total']],
  [/^发现 (\d+) 张新照片，开始识别照片内容\.\.\.$/, 'indexFoundNew', ['n']],
  [/^索引完成 \(扫描 (\d+) 张, 新增 (\d+) 张, 失败 (\d+) 张\)$/, 'indexDoneFailed', ['total', 'added', 'failed']],
  [/^索引完成 \(扫描 (\d+) 张, 新增 (\d+) 张\)$/, 'indexDone', ['total', 'added']],
  [/^(\d+) 张图片处理失败$/, 'indexFailedCount', ['n']],
  [/^索引未完成 \(扫描 (\d+) 张, 新增 (\d+) 张, 未写入 (\d+) 张\)$/, 'indexUnfinished', ['total', 'added', 'unwritten']],
  [/^(\d+) 张照片未能写入: ([\s\S]*)$/, 'indexUnwritten', ['n', 'msg']],
  [/^磁盘空间不足，有空间后自动继续: ([\s\S]*)$/, 'indexDiskFull', ['msg']],
  [/^upsert_photos_batch 提交失败: ([\s\S]*)$/, 'photoRowsCommitFailed', ['msg']],
  [/^追加向量到 (.+?) 失败: ([\s\S]*)$/, 'vectorsAppendFailed', ['file', 'msg']],
  [/^正在完善搜索(?:能力|数据) (\d+)\/(\d+)$/, 'backfillRunning', ['i', 'total']],
  [/^正在索引照片 (\d+)\/(\d+)$/, 'autoIndexRunning', ['i', 'total']],
  [/^正在索引照片$/, 'autoIndexBusy', []],
  [/^正在生成缩略图 (\d+)%$/, 'thumbnailsRunning', ['p']],
  // Software updates.
  [/^检查更新失败: ([\s\S]*)$/, 'updateCheckFailed', ['msg']],
  [/^更新组件初始化失败: ([\s\S]*)$/, 'updateSetupFailed', ['msg']],
  [/^索引或缩略图任务正在进行中，请等待完成或停止任务后再更新$/, 'updateBusy', []],
  [/^没有可用的更新$/, 'updateNone', []],
  [/^更新安装失败: ([\s\S]*)$/, 'updateInstallFailed', ['msg']],
  [/^更新失败: ([\s\S]*)$/, 'updateFailed', ['msg']],
  [/^正在下载版本 (.+)\.\.\.$/, 'updateDownloading', ['version']],
  [/^下载完成，正在安装\.\.\.$/, 'updateInstalling', []],
  [/^更新安装完成，应用即将重启$/, 'updateDone', []],
  // Why a photo of a group of similar ones was picked (or not).
  [/^清晰度高且已标记优质$/, 'pickSharpRated', []],
  [/^画面最清晰$/, 'pickSharpest', []],
  [/^分辨率最高$/, 'pickLargest', []],
  [/^综合表现最佳$/, 'pickBest', []],
  [/^画面较模糊$/, 'pickBlurry', []],
  [/^分辨率较低$/, 'pickSmall', []],
  [/^备选$/, 'pickAlternative', []],
  [/^与最佳并列$/, 'pickTied', []],
  [/^输入的照片均不在索引中$/, 'pickNoneIndexed', []],
  // The library or its vectors not open yet (a command called during start-up).
  [/^(?:DB |数据库)未初始化$/, 'dbNotReady', []],
  [/^VecStore 未初始化$/, 'vectorsNotReady', []],
  // A smart album that cannot be opened.
  [/^智能相册不存在$/, 'smartAlbumMissing', []],
  [/^规则解析失败: ([\s\S]*)$/, 'smartRuleUnreadable', ['msg']],
  // The stored moments.
  [/^读取 moments\.json 失败: ([\s\S]*)$/, 'momentsReadFailed', ['msg']],
  [/^解析 moments\.json 失败: ([\s\S]*)$/, 'momentsParseFailed', ['msg']],
  [/^写入 moments\.json 失败: ([\s\S]*)$/, 'momentsWriteFailed', ['msg']],
  // Memory titles.
  [/^(\d{4})年的今天$/, 'memoryOnThisDay', ['year']],
  [/^(\d{4})年的本周$/, 'memoryThisWeek', ['year']],
]

/** The catalogue key of a known back-end text ('indexDiskFull' …), '' for any other. */
export function backendTextKey(text) {
  if (typeof text !== 'string' || !text) return ''
  const row = KNOWN_TEXTS.find(([pattern]) => pattern.test(text))
  return row ? row[1] : ''
}

/** A back-end text (an error, a status line, a reason, a title) in the UI's language. */
export function backendText(text, t = defaultT) {
  if (typeof text !== 'string' || !text) return text == null ? '' : String(text)
  for (const [pattern, key, names] of KNOWN_TEXTS) {
    const m = pattern.exec(text)
    if (!m) continue
    const values = {}
    names.forEach((name, i) => (values[name] = name === 'msg' ? backendText(m[i + 1], t) : m[i + 1]))
    return t(`backendText.${key}`, values)
  }
  return text
}

// The categories automatic categorisation files photos under, by their stored names.
const CATEGORIES = { 票据: 'receipts', 证件: 'idCards', 菜单: 'menus', 截图: 'screenshots', 文档: 'documents', 名片: 'businessCards', 书籍: 'books', 路牌: 'streetSigns' }

export function categoryName(name, t = defaultT) {
  const key = CATEGORIES[name]
  return key ? t(`backendText.category.${key}`) : String(name ?? '')
}

/**
 * A tag as the UI shows it. Automatic categorising tags photos under its categories' stored
 * names (票据 …), which stay the tags' names whatever the language, so that a language switch
 * keeps every stored tag and filter valid: only their display is the UI's language. Any other
 * tag is shown as it was named.
 */
export const tagName = (name, t = defaultT) => categoryName(name, t)

/**
 * A place as the library names it (the place tables' Chinese city, province and district names,
 * or a country's English name) in the UI's language: in English a city or province by the
 * tables' English name where they have one ("上海市" is "Shanghai"); districts and the rest as
 * stored (a city's name without 市 is the city). Several places joined with " / " (a city and
 * its district) are named one by one.
 */
export function placeName(name, locale = i18n.global.locale.value) {
  const text = String(name ?? '')
  if (!String(locale || '').startsWith('en') || !text) return text
  return text
    .split(' / ')
    // A city typed or read from a query without its 市 ("杭州") is the city.
    .map((part) => PLACE_NAMES_EN[part] || PLACE_NAMES_EN[`${part}市`] || part)
    .join(' / ')
}

// Of two places that read alike in English the first listed wins: the table lists the provinces
// first, then the cities by division code ("hainan" is the province, "suzhou" 苏州 before 宿州).
// A keyboard without ü types it as v or u (Lüliang: "lvliang", "luliang").
const englishKey = (text) => String(text ?? '').trim().toLowerCase().replace(/[üv]/g, 'u')
const STORED_BY_ENGLISH = new Map()
for (const [zh, en] of Object.entries(PLACE_NAMES_EN)) {
  const key = englishKey(en)
  if (!STORED_BY_ENGLISH.has(key)) STORED_BY_ENGLISH.set(key, zh)
}

/** What a typed place matches in the library: an English province or city name ("shanghai") as the stored name; anything else as typed. */
export function storedPlaceName(text) {
  const typed = String(text ?? '')
  return STORED_BY_ENGLISH.get(englishKey(typed)) || typed
}

// The preset smart albums the library is seeded with, by name and the icon they are seeded
// with. Only a preset is named by the UI: a user's own album called 收藏 keeps its name. The
// album list carries no preset flag of its own, so a listed album is a preset when it has the
// preset's name and icon (or a flag that says so).
const PRESET_ALBUMS = {
  '最近 30 天': ['last30Days', 'clock'],
  收藏: ['favorites', 'heart'],
  高分照片: ['topRated', 'star'],
  未评分: ['unrated', 'circle'],
}

export function isPresetSmartAlbum(album) {
  if (!album) return false
  if (album.is_preset === true || album.is_preset === 1) return true
  if (album.is_preset === false || album.is_preset === 0) return false
  const preset = PRESET_ALBUMS[album.name]
  return !!preset && album.icon === preset[1]
}

export function smartAlbumName(album, t = defaultT) {
  const name = String(album?.name ?? '')
  return isPresetSmartAlbum(album) ? t(`backendText.preset.${PRESET_ALBUMS[name][0]}`) : name
}

/** A smart album's name as a pageText line: a preset's follows the language, a user's own stays as typed. */
export function smartAlbumLine(album) {
  const name = String(album?.name ?? '')
  return isPresetSmartAlbum(album) ? { key: `backendText.preset.${PRESET_ALBUMS[name][0]}`, values: {} } : name
}
