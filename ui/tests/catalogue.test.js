// @vitest-environment node
import { describe, it, expect } from 'vitest'
import zhCN from '../src/i18n/zh-CN.js'
import zhTW from '../src/i18n/zh-TW.js'
import enUS from '../src/i18n/en-US.js'
import { i18n } from '../src/i18n/index.js'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'

const at = (cat, key) => key.split('.').reduce((o, k) => (o == null ? undefined : o[k]), cat)
const leaves = (o, p = '') => Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? leaves(v, `${p}${k}.`) : [[`${p}${k}`, v]]))

// Texts whose wording the user meets at failures, confirmations and first run.
const QUOTED = [
  ['fallback.title', '应用遇到问题', 'Something went wrong'],
  ['fallback.reload', '重新加载', 'Reload'],
  ['common.confirm', '确定', 'OK'],
  ['app.searchTimeout', '搜索超时（模型加载中...）', 'Search timed out (model loading...)'],
  ['app.autoIndexDone', '已自动索引 {n} 张新增或变更的照片', 'Auto-indexed {n} new or changed photo | Auto-indexed {n} new or changed photos'],
  ['app.autoIndexErrorWith', '自动索引出错： {msg}', 'Auto-indexing error: {msg}'],
  ['app.backfillDone', 'AI 索引已完成，已分析 {n} 张照片，现在可以完整搜索', 'AI indexing complete — {n} photo analyzed. Full search is now available | AI indexing complete — {n} photos analyzed. Full search is now available'],
  ['app.ocrBackfillDone', '文字提取完成，已为 {n} 张照片识别图中文字，现在可以搜索照片里的字了', 'Text extraction complete, recognized text in {n} photo, now you can search text in photos | Text extraction complete, recognized text in {n} photos, now you can search text in photos'],
  ['app.photoCountIndexed', '已索引 {n} / 共 {total} 张', '{n} / {total} indexed'],
  ['app.analyticsNoticeOk', '知道了', 'Got it'],
  ['dialogs.closeBehavior.desc', '你希望点击窗口右上角 × 时，Quillmere如何处理？最小化到托盘可随时快速打开。', 'What should Quillmere do when you click × in the top-right corner? Minimizing to tray keeps it one click away.'],
  ['dialogs.closeBehavior.remember', '记住我的选择，之后不再询问（可在「设置 → 通用」中修改）', "Remember my choice and don't ask again (changeable in Settings → General)"],
  ['scan.rebuildDesc', '将清空全部索引数据并重新扫描所有照片，可能需要较长时间。确定继续？', 'This clears all index data and rescans every photo. It may take a long time. Continue?'],
  ['scan.stoppedManually', '已停止，可以继续索引', 'Stopped — can continue indexing'],
  ['sourcePill.firstIndexHintEst', '首次索引约需 {time}，可后台运行', 'First indexing takes about {time} — can run in the background'],
  ['pages.welcome.immersiveHint', '已开启沉浸模式 · 按 F11 或 Esc 退出', 'Immersive mode on · Press F11 or Esc to exit'],
  ['activityCenter.throttledDesc', '系统负载过高，后台任务已自动减速以释放资源', 'System load too high; background tasks auto-slowed to free resources'],
  ['activityCenter.batteryPausedDesc', '接入电源后自动恢复', 'Resumes automatically when plugged in'],
  ['activityCenter.thermalHalfDesc', 'CPU 温度过高，后台任务已自动减速以保护硬件', 'CPU temperature too high; background tasks slowed to protect your hardware'],
  ['settings.directories.addConfirmFound', '共发现 {count} 张照片，索引预计需要 {eta}（可后台运行）。是否添加并开始索引？', 'Found {count} photo. Indexing will take about {eta} (can run in the background). Add and start indexing? | Found {count} photos. Indexing will take about {eta} (can run in the background). Add and start indexing?'],
  ['settings.directories.removeConfirmPhotos', '移除「{name}」将同时删除其下 {count} 张照片的索引和缩略图（原图不动）。确定移除？', 'Removing "{name}" also deletes the index and thumbnails of {count} photo underneath (originals stay in place). Remove anyway? | Removing "{name}" also deletes the index and thumbnails of {count} photos underneath (originals stay in place). Remove anyway?'],
  ['settings.directories.excludeRescanBusy', '正在索引中，请稍后在顶部的照片来源按钮中重试', 'Indexing is in progress — try again shortly from the photo sources button at the top.'],
  ['settings.directories.etaUnderMin', '不到 1 分钟', 'Under 1 minute'],
  ['settings.directories.statusIncomplete', '索引未完成', 'Indexing incomplete'],
  ['pages.welcome.installEngineDesc', '约 720 MB，预计 2-3 分钟，安装后即可离线使用', 'About 720 MB, ~2–3 minutes, works offline after install'],
  ['pages.welcome.etaMinutesSeconds', '{m} 分 {s} 秒', '{m}m {s}s'],
  ['pages.welcome.loadTimeout', '模型加载超时，请重试或重启应用', 'Model load timed out, please retry or restart the app'],
  ['pages.welcome.engineLoadFailedRestart', 'AI 引擎加载失败，请重试或重启应用', 'AI engine failed to load, please retry or restart the app'],
  ['pages.onboarding.step1Point1', '文字找图：输入"海边的夕阳"就能找到对应照片', 'Search by text: type "sunset by the sea" to find those photos'],
  ['pages.onboarding.step3Desc', '添加目录后会自动开始索引，由 AI 分析每张照片。', 'Once a folder is added, indexing starts by itself and AI analyzes every photo.'],
  ['pages.onboarding.step3Point3', '首次索引约需 2–3 分钟，可后台运行，完成后即可搜索', 'First indexing takes about 2–3 minutes, runs in the background, and enables search when done'],
  ['pages.onboarding.recommendTitle', '检测到以下目录有照片，点击立即添加：', 'Photos found in these folders — click to add them now:'],
  ['results.filterNarrowInQuery', '在「{q}」的 {n} 个结果中筛选', null],
  ['results.selectedCount', '（已选 {n} 张）', null],
  ['viewer.photoInfoEmpty', '悬停或点击照片，在此查看信息', null],
  ['festival.springFestival', '春节', 'Spring Festival'],
  ['festival.ghostFestival', '中元', 'Ghost Festival'],
  ['festival.teachersDay', '教师节', "Teachers' Day"],
  ['festival.weekday0', '周日', null],
  ['festival.weekday6', '周六', null],
]

// Namespaces these screens own, with every key the catalogue must hold for them.
const NAMESPACES = {
  activityCenter:
    'title barTitle resources cpu memory accel gpuHint gpuUnavailable workers workersHint throttled throttledDesc batteryPaused batteryPausedDesc thermalHalf thermalHalfDesc scanCollect scanCompare scanRecognize tasks taskThumbnail taskBackfill taskOcr taskIndex taskScan taskAutoCat noTasks statusEmbedding statusScanning statusCategorizing statusFinishing pendingThumb speedPerSec collapse',
  'dialogs.closeBehavior': 'desc exit minimize remember taskRunningDesc title',
  'dialogs.folderBrowser':
    'cannotChoose cannotOpen choose empty fileName go hasPhotos home loading noFiles open openTitle outOfScope pathHint pathLabel places save saveTitle scopeHint showHidden title up',
  fallback: 'reload title unknown',
  common: 'cancel close confirm favorite retry unfavorite',
  theme: 'dark light toDark toLight',
  searchHistory: 'clear title suggestTitle',
  scan: 'clearIndexFailed etaHours etaMinutes etaSeconds failedSuffix generatingPreview idleHint indexComplete indexFailed indexing previewDoneRecognizing previewHint processed processedSpeed processing recoveryEmbed recoveryThumb recognizingForSearch rebuildConfirm rebuildDesc rebuildTitle startingIndex stoppedManually',
  sourcePill:
    'emptyTitle estHours estMinutes estSeconds failed firstIndexHintDefault firstIndexHintEst folderAway foldersAway generated goAdd lastIndexed perSecond rebuild remaining resume start stop timeDaysAgo timeHoursAgo timeJustNow timeMinutesAgo title total update',
  'pages.onboarding':
    'addNow nextStep photoCount prevStep recommendTitle skip step1Desc step1Point1 step1Point2 step1Point3 step1Title step2Desc step2Point1 step2Point2 step2Point3 step2Title step3Desc step3Point1 step3Point2 step3Point3 step3Title step4Desc step4Point1 step4Point2 step4Point3 step4Title',
  'settings.directories':
    'addAndIndex addAnyway addConfirmFound addConfirmNone addDir addMany addOne addOther addSelected desc dropHere empty emptyHint etaHours etaMinutes etaSeconds etaUnderMin exclude excludeCount excludeRescanBusy excludeRescanStarted excludeTitle noImages noSubdirs orChoose photoCount photoCountTotal remove removeConfirm removeConfirmPhotos removeTitle removeFailedRestored save scanHint scanningSubdirs skippedNonUtf8 skippedSmall statusAway statusError statusIncomplete statusIndexed statusIndexing statusNoPhotos statusPending suggestEmpty title tooltipFolder',
  'settings.tabs': 'groupAdvanced groupBasic about backend directories general privacy search',
  festival:
    'childrensDay dragonBoat dragonHeadRaising doubleNinth ghostFestival laba laborDay lanternFestival littleNewYear midAutumn nationalDay newYear qingming qixi springFestival teachersDay womensDay weekday0 weekday1 weekday2 weekday3 weekday4 weekday5 weekday6',
}
// The welcome page's namespace also holds one line of our own: where hand-placed models go.
const WELCOME =
  'appName cancelDownload checkFailed checking done downloadDone downloading engineLoadFailed engineLoadFailedRestart etaMinutesSeconds etaRemaining etaSeconds firstLoadHint iconDownload installEngine installEngineDesc installNow joinGroup loadIncomplete loadTimeout loadingEngine modelGeneric modelImage modelReady modelText retry skipBasic skipTrial startUsing unknownError valueProp warning watchFailed immersiveHint panelsAll panelsHideSidebar panelsHideInspector panelsHideAll'

describe('message catalogue', () => {
  it.each(QUOTED)('%s reads exactly as written', (key, zh, en) => {
    expect(at(zhCN, key)).toBe(zh)
    if (en !== null) expect(at(enUS, key)).toBe(en)
    expect(typeof at(zhTW, key)).toBe('string')
  })

  it.each(Object.entries(NAMESPACES))('%s holds exactly its keys in every locale', (ns, names) => {
    const want = names.split(' ').sort()
    for (const cat of [zhCN, zhTW, enUS]) expect(Object.keys(at(cat, ns)).sort()).toEqual(want)
  })

  it('the welcome page holds its keys', () => {
    for (const cat of [zhCN, zhTW, enUS]) {
      const have = Object.keys(at(cat, 'pages.welcome'))
      for (const k of WELCOME.split(' ')) expect(have).toContain(k)
    }
  })

  // Usage records stay in local files; the first-run notice must not speak of anonymous
  // collection or a switch that is not there.
  it.each([
    ['zh-CN', zhCN, /本机/, /匿名|收集|关闭|设置/],
    ['zh-TW', zhTW, /本機/, /匿名|收集|關閉|設定|設置/],
    ['en-US', enUS, /this machine only/, /anonym|collect|turn this off|Settings/i],
  ])('%s: the usage notice says usage stays on this machine and can be cleared', (_l, cat, says, never) => {
    const text = at(cat, 'app.analyticsNotice')
    expect(text).toMatch(says)
    expect(text).toMatch(/清除|clear/)
    expect(text).not.toMatch(never)
  })

  // Words for the program's own parts, never for what the user sees.
  it.each([
    ['zh-CN', zhCN, /药丸/],
    ['zh-TW', zhTW, /藥丸|药丸/],
    ['en-US', enUS, /\bpill\b/i],
  ])('%s names no "source pill" to the user', (_l, cat, word) => {
    expect(leaves(cat).filter(([, v]) => word.test(v))).toEqual([])
  })

  // The guide promises only what the program has: no timeline or tags yet, and no "Start scan" button.
  it.each([
    ['zh-CN', zhCN, /时间线|标签|开始扫描/],
    ['zh-TW', zhTW, /時間線|時間軸|標籤|開始掃描/],
    ['en-US', enUS, /timeline|tags|Start scan/i],
  ])('%s: the onboarding guide promises nothing missing', (_l, cat, missing) => {
    expect(leaves(at(cat, 'pages.onboarding')).filter(([, v]) => missing.test(v))).toEqual([])
  })

  it.each([
    ['文件夾', '資料夾'],
    ['設置', '設定'],
    ['信息', '資訊'],
    ['加載', '載入'],
    ['搜索', '搜尋'],
    ['内', '內'],
    ['文件', '檔案'],
    ['内存', '記憶體'],
    ['存儲', '儲存'],
    ['添加', '新增'],
    ['窗口', '視窗'],
    ['高級', '進階'],
    ['運行', '執行'],
    ['打開', '開啟'],
    ['數據', '資料'],
    ['設備', '裝置'],
    ['點擊', '點選'],
    ['保存', '儲存'],
    ['縮略圖', '縮圖'],
    ['智能', '智慧'],
    ['線程', '執行緒'],
    ['文本', '文字'],
    ['列表', '清單'],
    ['檢測', '偵測'],
    ['校驗', '驗證'],
    ['配置', '設定'],
    ['優化', '改進'],
    ['訪問', '存取'],
    ['維度', '條件'],
    ['資源回收筒', '垃圾桶'],
  ])('zh-TW says %s the Taiwan way (%s)', (mainland) => {
    expect(leaves(zhTW).filter(([, v]) => typeof v === 'string' && v.includes(mainland))).toEqual([])
  })

  // One plural rule in English: a count before its noun takes the form for one and for many,
  // whatever words stand between them ("{n} blurry photos", "{n} new or changed photos").
  // Counts that are two or more by construction, and the back end's texts (their counts come
  // as matched text, not numbers), are not counted.
  const AT_LEAST_TWO = new Set(['settings.directories.photoCountTotal', 'app.filesAreIn', 'app.filesAreInFolders'])
  const COUNTED = /\{(n|count|total|days|written|groups)\} (?:[A-Za-z-]+ ){0,3}(?!(?:is|was|has|does|this|its|as)\b)[a-z]+s\b/
  it('English counts take a form for one and one for many', () => {
    const single = leaves(enUS).filter(([k, v]) => typeof v === 'string' && !k.startsWith('backendText.') && !AT_LEAST_TWO.has(k) && COUNTED.test(v) && !v.includes('|'))
    expect(single).toEqual([])
  })
  it.each([
    ['app.dupDeletedOk', { n: 1, size: '2 MB' }, 'Deleted 1 photo, freed 2 MB'],
    ['app.photosDeleted', { n: 1 }, '1 photo moved to the Trash'],
    ['app.autoIndexDone', { n: 1 }, 'Auto-indexed 1 new or changed photo'],
    ['app.autoIndexDone', { n: 3 }, 'Auto-indexed 3 new or changed photos'],
    ['sourcePill.timeDaysAgo', { n: 1 }, '1 day ago'],
    ['dialogs.smartAlbum.matchedCount', { n: 1 }, 'Matches now: 1 photo'],
    ['rating.stars', { n: 1 }, '1 star'],
    ['app.countShort', { n: 0 }, '0 photos'],
    ['app.deletedBlurry', { n: 1 }, 'Deleted 1 blurry photo'],
    ['app.deletedBlurry', { n: 4 }, 'Deleted 4 blurry photos'],
    ['app.deleteBlurryDesc', { n: 1 }, 'Move 1 blurry photo to the Trash?'],
    ['settings.privacy.thumbCleared', { n: 1 }, 'Cleared 1 cache file'],
    ['settings.privacy.thumbCleared', { n: 0 }, 'Cleared 0 cache files'],
    ['settings.search.autoCatApplied', { n: 1 }, 'Wrote 1 auto tag'],
    ['settings.search.autoCatUndoDone', { n: 1 }, 'Removed 1 auto tag'],
    ['settings.directories.addMany', { n: 3 }, 'Add 3 photo folders'],
  ])('%s with %j reads "%s"', (key, values, want) => {
    expect(i18n.global.t(key, values, { locale: 'en-US' })).toBe(want)
  })
  it('English writes American spelling', () => {
    const british = /\b\w*(recognis|categoris|colour|favourite|analys|cancell|behaviour|organis)\w*/i
    expect(leaves(enUS).filter(([, v]) => typeof v === 'string' && british.test(v))).toEqual([])
  })

  it('names the product Quillmere in every locale', () => {
    for (const cat of [zhCN, zhTW, enUS]) {
      expect(at(cat, 'pages.welcome.appName')).toBe('Quillmere')
      expect(at(cat, 'dialogs.closeBehavior.desc')).toContain('Quillmere')
    }
  })

  it('writes zh-TW in traditional characters', () => {
    // Characters that only exist in the simplified script; a leftover means a missed conversion.
    const simplified = /[关闭设这说个们时间开后图钟发对应态数无录输过还进选题机头摄红画钮档证宝没]/
    const left = leaves(zhTW).filter(([, v]) => typeof v === 'string' && simplified.test(v))
    expect(left).toEqual([])
    expect(at(zhTW, 'common.close')).toBe('關閉')
  })

  // A key nothing reads is a text no one maintains (it went on saying "related" after the summary
  // stopped). A key is read where its last part stands as a word in the page's code, or where a
  // key built in a template ends in a stem it fits (`weekday${d}`, `step${n}Desc`).
  it('holds no key the page never reads', () => {
    const root = join(__dirname, '../src')
    const files = readdirSync(root, { recursive: true }).filter((f) => /\.(js|vue)$/.test(f) && !f.startsWith('i18n'))
    const code = files.map((f) => readFileSync(join(root, f), 'utf8')).join('\n')
    const words = new Set(code.match(/\w+/g))
    const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
    const stems = [...code.matchAll(/`([^`]*)`/g)]
      .map((m) => m[1].replace(/\$\{[^}]*\}/g, '\0').split('.').pop())
      .filter((last) => last.includes('\0') && /[A-Za-z]/.test(last.replace(/\0/g, '')))
      .map((last) => new RegExp(`^${last.split('\0').map(escape).join('\\w*')}$`))
    const unread = leaves(zhCN).map(([k]) => k).filter((k) => {
      const last = k.split('.').pop()
      return !words.has(last) && !stems.some((re) => re.test(last))
    })
    expect(unread).toEqual([])
  })

  it('holds the same keys in every locale', () => {
    const keys = (cat) => leaves(cat).map(([k]) => k).sort()
    expect(keys(zhTW)).toEqual(keys(zhCN))
    expect(keys(enUS)).toEqual(keys(zhCN))
  })

  it('keeps the same placeholders in every locale', () => {
    // A plural message repeats its placeholder once per form.
    const names = (s) => [...new Set([...String(s).matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort()
    for (const [key, zh] of leaves(zhCN)) {
      expect([key, names(at(enUS, key))]).toEqual([key, names(zh)])
      expect([key, names(at(zhTW, key))]).toEqual([key, names(zh)])
    }
  })
})
