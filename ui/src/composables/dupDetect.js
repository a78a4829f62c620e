// The duplicate clean-up view's state: a scan over the whole library with progress and cancel
// (a newer run drops an older run's answer), the threshold slider (debounced 400 ms; a move
// during a scan asks for one rescan after it), marking what to delete, and deletion after the
// byte check (dupDeletion.js). The view's figures and marks are worked out in lib/duplicates.js.
import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { createCommands } from '../ipc/commands.js'
import { Channel as IpcChannel } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'
import { answerGroups, bestIndex, dupGroupSaveable, formatFileSize, isKeptPhoto, markedBytes, marksKeeping, marksToggled } from '../lib/duplicates.js'
import { dupDeletion } from './dupDeletion.js'

export { formatFileSize, dupGroupSaveable, formatDupDate } from '../lib/duplicates.js'

// The view's refs, as its dialog reads them.
function dupState() {
  return {
    dupDetectOpen: ref(false),
    dupDetectLoading: ref(false),
    dupGroups: ref([]),
    dupToDelete: ref(new Set()),
    dupDetectMode: ref('all'),
    dupThreshold: ref(0.92),
    dupTotalGroups: ref(0),
    dupTotalPhotos: ref(0),
    dupTotalSaveable: ref(0),
    dupProgress: ref(null),
    dupDeleting: ref(false),
    // The failure of the last scan ('' once one answers): the empty list it leaves is no
    // "no duplicates".
    dupDetectError: ref(''),
  }
}

function showScanAnswer(s, ctx, r) {
  const groups = answerGroups(r)
  s.dupGroups.value = groups
  s.dupTotalGroups.value = Number(r?.total) || 0
  s.dupTotalPhotos.value = Number(r?.totalPhotos) || 0
  s.dupTotalSaveable.value = Number(r?.totalSaveableBytes) || 0
  ctx.loadThumbnails(groups.flatMap((g) => g.photos.map((p) => p.path)))
  if (groups.length === 0) ctx.showToast(keyedText('app.dupNoDupFound'), 'info')
  else {
    const size = groups.reduce((n, g) => n + dupGroupSaveable(g), 0)
    ctx.showToast(keyedText('app.dupFoundToast', { groups: groups.length, photos: s.dupTotalPhotos.value, size: formatFileSize(size) }), 'info')
  }
}

function startScanState(s, mode) {
  s.dupDetectOpen.value = true
  s.dupDetectLoading.value = true
  s.dupDetectMode.value = mode
  s.dupDetectError.value = ''
  s.dupGroups.value = []
  s.dupToDelete.value = new Set()
  s.dupProgress.value = { stage: 'exact', current: 0, total: 0, groups: 0, done: false, cancelled: false }
}

// `runs.run` counts scans (an answer of an older one is dropped); `runs.rescanRequested` is a
// threshold move made while a scan ran.
function dupScan(s, runs, ctx) {
  async function findDuplicates(mode = 'all') {
    // Asked again while a scan of the same scope runs (the sidebar's button keeps the focus
    // behind the dialog): show it, and let that scan finish alone.
    if (s.dupDetectLoading.value && mode === s.dupDetectMode.value) {
      s.dupDetectOpen.value = true
      return
    }
    startScanState(s, mode)
    const mine = ++runs.run
    const channel = new ctx.Channel((m) => {
      if (mine === runs.run) s.dupProgress.value = m
    })
    try {
      const r = await ctx.commands.findDuplicatesAll(s.dupThreshold.value, null, channel)
      if (mine !== runs.run) return
      if (r?.cancelled) ctx.showToast(keyedText('app.dupCancelled'), 'info')
      else showScanAnswer(s, ctx, r)
    } catch (e) {
      if (mine !== runs.run) return
      console.error('Duplicate detection failed:', e)
      s.dupDetectError.value = t('app.dupDetectFailed')
      ctx.showToast(s.dupDetectError.value, 'error')
    } finally {
      channel.close?.()
      if (mine === runs.run) endScan()
    }
  }
  function endScan() {
    s.dupDetectLoading.value = false
    s.dupProgress.value = null
    if (runs.rescanRequested) {
      runs.rescanRequested = false
      findDuplicates(s.dupDetectMode.value)
    }
  }
  function cancelDuplicateScan() {
    if (!s.dupDetectLoading.value) return
    runs.run++
    s.dupDetectLoading.value = false
    s.dupProgress.value = null
    runs.rescanRequested = false
    ctx.commands.cancelDedupScan().catch((e) => console.error('取消重复检测失败', e))
  }
  return { findDuplicates, cancelDuplicateScan }
}

// The threshold slider: a scan 400 ms after the last move while the view is open, or one
// rescan after the scan that runs.
function dupThresholdSlider(s, runs, scan, ctx) {
  // Called bare: a browser's timer functions refuse another `this`.
  const { setTimer, clearTimer } = ctx
  let timer = null
  function clearDupThresholdTimer() {
    if (timer !== null) clearTimer(timer)
    timer = null
  }
  function onDupThresholdChange(value) {
    s.dupThreshold.value = Number(value)
    clearDupThresholdTimer()
    timer = setTimer(() => {
      timer = null
      if (!s.dupDetectOpen.value) return
      if (s.dupDetectLoading.value) runs.rescanRequested = true
      else scan.findDuplicates(s.dupDetectMode.value)
    }, 400)
  }
  return { onDupThresholdChange, clearDupThresholdTimer }
}

function dupMarks(s) {
  const keep = (group, i) => (s.dupToDelete.value = marksKeeping(s.dupToDelete.value, group, i))
  const keepLargestInGroup = (group) => keep(group, bestIndex(group, (p) => p.file_size || 0))
  return {
    keepLargestInGroup,
    keepNewestInGroup: (group) => keep(group, bestIndex(group, (p) => p.datetime || '')),
    /** Keeps the named photo of a group (the best pick) and marks the others; a stranger keeps nothing. */
    keepPathInGroup(group, path) {
      const i = group.photos.findIndex((p) => p.path === path)
      if (i >= 0) keep(group, i)
    },
    toggleDupDelete: (path) => (s.dupToDelete.value = marksToggled(s.dupToDelete.value, path)),
    autoSelectLargestAll() {
      for (const g of s.dupGroups.value) keepLargestInGroup(g)
    },
    clearDupSelection: () => (s.dupToDelete.value = new Set()),
    selectedBytes: () => markedBytes(s.dupGroups.value, s.dupToDelete.value),
    isKept: (group, photo) => isKeptPhoto(group, photo, s.dupToDelete.value),
  }
}

export function createDupDetect({
  invoke,
  confirm = async () => true,
  showToast = () => {},
  Channel = IpcChannel,
  onDeleted = () => {},
  loadThumbnails = () => {},
  setTimer = setTimeout,
  clearTimer = clearTimeout,
} = {}) {
  const ctx = { commands: createCommands(invoke), confirm, showToast, Channel, onDeleted, loadThumbnails, setTimer, clearTimer }
  const s = dupState()
  const runs = { run: 0, rescanRequested: false }
  const scan = dupScan(s, runs, ctx)
  const slider = dupThresholdSlider(s, runs, scan, ctx)
  function close() {
    scan.cancelDuplicateScan()
    slider.clearDupThresholdTimer()
    s.dupDetectOpen.value = false
  }
  return { ...s, ...scan, ...slider, ...dupMarks(s), confirmDeleteDupSelected: dupDeletion(s, ctx), close }
}
