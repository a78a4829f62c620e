// The blurry-photo clean-up view's state: the blur scan of unscored photos with progress, speed
// and remaining time, the list below a threshold (slider debounced 300 ms; an older answer is
// dropped), selection and deletion to the Trash. A scan keeps running while the view is closed;
// opening it again shows the scan's progress and the list follows when it ends.
import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { formatEta } from './format.js'
import { createCommands } from '../ipc/commands.js'
import { errorText, Channel as IpcChannel } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'

export const BLURRY_LIST_LIMIT = 2000

/** One decimal below 10, a whole number from there; a dash when the score is no number. */
export function formatBlurScore(score) {
  const s = Number(score)
  if (score === null || score === undefined || !Number.isFinite(s)) return '—'
  return s < 10 ? s.toFixed(1) : String(Math.round(s))
}

/** The remaining time of a scan in the source pill's words. */
export function scanEtaText(seconds) {
  return formatEta(Math.max(1, seconds), 'sourcePill', ['estSeconds', 'estMinutes', 'estHours'])
}

export function createBlurCleanup({
  invoke,
  confirm = async () => true,
  showToast = () => {},
  Channel = IpcChannel,
  onDeleted = () => {},
  loadThumbnails = () => {},
  now = () => Date.now(),
  setTimer = setTimeout,
  clearTimer = clearTimeout,
} = {}) {
  const commands = createCommands(invoke)
  const blurOpen = ref(false)
  const blurScanning = ref(false)
  const blurLoading = ref(false)
  // Current and total of the last message, and the largest of each seen in this scan.
  const blurProgress = ref({ current: 0, total: 0, currentMax: 0, totalMax: 0 })
  const blurScanSpeed = ref(0)
  const blurScanEta = ref('')
  const blurThreshold = ref(60)
  const blurPhotos = ref([])
  const blurTotal = ref(0)
  const blurTotalSaveable = ref(0)
  const blurSelected = ref(new Set())
  const blurDeleting = ref(false)
  // The text of the last list load that failed ('' once one answers): the empty list it leaves
  // is no "no blurry photos".
  const blurListError = ref('')
  let listRun = 0
  let timer = null

  async function loadList() {
    const mine = ++listRun
    blurLoading.value = true
    try {
      const r = await commands.getBlurryPhotos(blurThreshold.value, BLURRY_LIST_LIMIT)
      if (mine !== listRun) return
      blurListError.value = ''
      blurPhotos.value = r?.photos || []
      blurTotal.value = r?.total || 0
      blurTotalSaveable.value = r?.totalSaveableBytes || 0
      loadThumbnails(blurPhotos.value.map((p) => p.path))
      const keep = new Set(blurPhotos.value.map((p) => p.path))
      blurSelected.value = new Set([...blurSelected.value].filter((p) => keep.has(p)))
    } catch (e) {
      if (mine !== listRun) return
      console.error('Failed to load blurry photos:', e)
      blurListError.value = t('app.cleanupOpenFailed', { msg: errorText(e) })
      blurPhotos.value = []
      blurTotal.value = 0
      blurTotalSaveable.value = 0
    } finally {
      if (mine === listRun) blurLoading.value = false
    }
  }

  // An opening under way (asking the status, then scanning or listing): opening again only
  // shows it, or a close and reopen while the status is asked would start a second scan.
  let opening = null
  function open() {
    blurOpen.value = true
    // A running scan goes on; the dialog shows its progress.
    if (blurScanning.value) return Promise.resolve()
    if (!opening) opening = openFresh().finally(() => (opening = null))
    return opening
  }

  async function openFresh() {
    // Loading until the scan or the list takes over: never "no blurry photos" before asking.
    blurLoading.value = true
    try {
      blurSelected.value = new Set()
      blurPhotos.value = []
      const status = await commands.getBlurScanStatus()
      if ((status?.remaining || 0) > 0) {
        blurLoading.value = false
        await scan()
      } else await loadList()
    } catch (e) {
      blurLoading.value = false
      console.error('Failed to open cleanup view:', e)
      showToast(keyedText('app.cleanupOpenFailed', { msg: errorText(e) }), 'error')
    }
  }

  function onProgress(m) {
    const current = Number(m?.current) || 0
    const total = Number(m?.total) || 0
    const p = blurProgress.value
    blurProgress.value = { current, total, currentMax: Math.max(p.currentMax, current), totalMax: Math.max(p.totalMax, total) }
    if (m?.done) {
      // The list follows the scan's answer.
      blurLoading.value = true
      blurScanning.value = false
      blurScanSpeed.value = 0
      blurScanEta.value = ''
      return
    }
    const elapsed = (now() - startedAt) / 1000
    if (current > 0 && elapsed > 0.5) {
      const rate = current / elapsed
      blurScanSpeed.value = rate >= 100 ? Math.round(rate) : Math.round(rate * 10) / 10
      blurScanEta.value = scanEtaText(Math.max(0, total - current) / rate)
    }
  }

  let startedAt = 0
  async function scan() {
    blurScanning.value = true
    blurProgress.value = { current: 0, total: 0, currentMax: 0, totalMax: 0 }
    blurScanSpeed.value = 0
    blurScanEta.value = ''
    startedAt = now()
    const channel = new Channel(onProgress)
    try {
      await commands.scanBlurScores(channel)
      blurScanning.value = false
      await loadList()
    } catch (e) {
      blurScanning.value = false
      blurLoading.value = false
      console.error('Blur scan failed:', e)
      showToast(keyedText('app.blurScanFailed', { msg: errorText(e) }), 'error')
    } finally {
      channel.close?.()
    }
  }

  function clearBlurThresholdTimer() {
    if (timer !== null) clearTimer(timer)
    timer = null
  }

  function onThresholdChange(value) {
    blurThreshold.value = Number(value)
    clearBlurThresholdTimer()
    timer = setTimer(() => {
      timer = null
      loadList()
    }, 300)
  }

  function toggle(path) {
    const next = new Set(blurSelected.value)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    blurSelected.value = next
  }
  const allSelected = () => blurPhotos.value.length > 0 && blurPhotos.value.every((p) => blurSelected.value.has(p.path))
  // Selects every listed photo, or clears the selection when all are selected already.
  const selectAll = () => (blurSelected.value = allSelected() ? new Set() : new Set(blurPhotos.value.map((p) => p.path)))
  const clearSelection = () => (blurSelected.value = new Set())
  const invertSelection = () => (blurSelected.value = new Set(blurPhotos.value.map((p) => p.path).filter((p) => !blurSelected.value.has(p))))
  const selectedBytes = () => blurPhotos.value.reduce((s, p) => s + (blurSelected.value.has(p.path) ? Number(p.fileSize) || 0 : 0), 0)

  async function deleteSelected() {
    const paths = [...blurSelected.value]
    if (blurDeleting.value || paths.length === 0) return
    const ok = await confirm({ title: t('app.deleteBlurryTitle'), desc: t('app.deleteBlurryDesc', { n: paths.length }), confirmText: t('app.deleteBtn'), danger: true })
    if (!ok) return
    blurDeleting.value = true
    let deleted = []
    let failed = 0
    try {
      const r = await commands.deleteImages(paths)
      deleted = r?.deleted || []
      failed = (r?.failed || []).length
    } catch (e) {
      console.error('批量删除失败', e)
      failed = paths.length
    } finally {
      blurDeleting.value = false
    }
    const gone = new Set(deleted)
    blurPhotos.value = blurPhotos.value.filter((p) => !gone.has(p.path))
    blurSelected.value = new Set()
    if (deleted.length > 0) onDeleted(deleted)
    if (failed > 0) showToast(keyedText('app.blurDeletedPartial', { n: deleted.length, failed }), 'error')
    else showToast(keyedText('app.deletedBlurry', { n: deleted.length }), 'success')
    if (deleted.length > 0) await loadList()
  }

  function close() {
    clearBlurThresholdTimer()
    blurOpen.value = false
  }

  return {
    blurOpen, blurScanning, blurLoading, blurProgress, blurScanSpeed, blurScanEta, blurThreshold, blurPhotos, blurTotal,
    blurTotalSaveable, blurSelected, blurDeleting, blurListError,
    open, scan, loadList, onThresholdChange, toggle, allSelected, selectAll, clearSelection, invertSelection, selectedBytes, deleteSelected,
    clearBlurThresholdTimer, close,
  }
}

// The grid draws every cell up to this many photos; above, only the rows in view and two on
// either side.
export const VIRTUAL_GRID_FROM = 300
const CELL = 120
const GAP = 8
const ROW = CELL + GAP

/** Which rows of a grid of `count` cells to draw for a container `width` wide and `viewport`
 *  high scrolled to `scroll`: columns, the first and last (exclusive) row, the content height
 *  and the shift of the drawn cells. */
export function virtualGridWindow({ count, width, viewport, scroll }) {
  const columns = Math.max(1, Math.floor((width - 4 + GAP) / ROW))
  const rows = Math.max(1, Math.ceil(count / columns))
  const height = rows * ROW
  const top = Math.min(Math.max(0, scroll), Math.max(0, height - viewport))
  const first = Math.min(Math.max(0, Math.floor(top / ROW) - 2), rows - 1)
  const last = Math.min(rows, Math.max(first + 1, Math.ceil((top + viewport) / ROW) + 2))
  return { columns, rows, height, first, last, offset: first * ROW, start: first * columns, end: Math.min(count, last * columns) }
}
