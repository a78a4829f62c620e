// The blurry-photo clean-up view: the blur scan of unscored photos with progress, speed and
// remaining time, the list below a threshold (slider debounced 300 ms; an older answer is
// dropped), selection and deletion to the Trash. A scan keeps running while the view is closed;
// opening it again shows the scan's progress and the list follows when it ends.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { formatEta } from '../composables/format.js'
import { commands } from '../ipc/commands.js'
import { errorText, Channel } from '../ipc/ipc.js'
import { keyedText } from '../lib/pageText.js'
import { cleanupContext } from './cleanupContext.js'

export const BLURRY_LIST_LIMIT = 2000

/** The remaining time of a scan in the source pill's words. */
export function scanEtaText(seconds) {
  return formatEta(Math.max(1, seconds), 'sourcePill', ['estSeconds', 'estMinutes', 'estHours'])
}

// The view's refs, as its dialog reads them.
function blurState() {
  return {
    blurOpen: ref(false),
    blurScanning: ref(false),
    blurLoading: ref(false),
    // Current and total of the last message, and the largest of each seen in this scan.
    blurProgress: ref({ current: 0, total: 0, currentMax: 0, totalMax: 0 }),
    blurScanSpeed: ref(0),
    blurScanEta: ref(''),
    blurThreshold: ref(60),
    blurPhotos: ref([]),
    blurTotal: ref(0),
    blurTotalSaveable: ref(0),
    blurSelected: ref(new Set()),
    blurDeleting: ref(false),
    // The text of the last list load that failed ('' once one answers): the empty list it leaves
    // is no "no blurry photos".
    blurListError: ref(''),
  }
}

// The list below the threshold; an answer of an older load is dropped, and the selection keeps
// only photos still listed.
function blurList(s, ctx) {
  let listRun = 0
  return async function loadList() {
    const mine = ++listRun
    s.blurLoading.value = true
    try {
      const r = await ctx.commands.getBlurryPhotos(s.blurThreshold.value, BLURRY_LIST_LIMIT)
      if (mine !== listRun) return
      s.blurListError.value = ''
      s.blurPhotos.value = r?.photos || []
      s.blurTotal.value = r?.total || 0
      s.blurTotalSaveable.value = r?.totalSaveableBytes || 0
      ctx.loadThumbnails(s.blurPhotos.value.map((p) => p.path))
      const keep = new Set(s.blurPhotos.value.map((p) => p.path))
      s.blurSelected.value = new Set([...s.blurSelected.value].filter((p) => keep.has(p)))
    } catch (e) {
      if (mine !== listRun) return
      console.error('Failed to load blurry photos:', e)
      s.blurListError.value = t('app.cleanupOpenFailed', { msg: errorText(e) })
      s.blurPhotos.value = []
      s.blurTotal.value = 0
      s.blurTotalSaveable.value = 0
    } finally {
      if (mine === listRun) s.blurLoading.value = false
    }
  }
}

// The scan of unscored photos with its progress, speed and remaining time; the list follows it.
function blurScan(s, ctx, loadList) {
  let startedAt = 0
  function onProgress(m) {
    const current = Number(m?.current) || 0
    const total = Number(m?.total) || 0
    const p = s.blurProgress.value
    s.blurProgress.value = { current, total, currentMax: Math.max(p.currentMax, current), totalMax: Math.max(p.totalMax, total) }
    if (m?.done) {
      // The list follows the scan's answer.
      s.blurLoading.value = true
      s.blurScanning.value = false
      s.blurScanSpeed.value = 0
      s.blurScanEta.value = ''
      return
    }
    const elapsed = (Date.now() - startedAt) / 1000
    if (current > 0 && elapsed > 0.5) {
      const rate = current / elapsed
      s.blurScanSpeed.value = rate >= 100 ? Math.round(rate) : Math.round(rate * 10) / 10
      s.blurScanEta.value = scanEtaText(Math.max(0, total - current) / rate)
    }
  }
  return async function scan() {
    s.blurScanning.value = true
    s.blurProgress.value = { current: 0, total: 0, currentMax: 0, totalMax: 0 }
    s.blurScanSpeed.value = 0
    s.blurScanEta.value = ''
    startedAt = Date.now()
    const channel = new Channel(onProgress)
    try {
      await ctx.commands.scanBlurScores(channel)
      s.blurScanning.value = false
      await loadList()
    } catch (e) {
      s.blurScanning.value = false
      s.blurLoading.value = false
      console.error('Blur scan failed:', e)
      ctx.showToast(keyedText('app.blurScanFailed', { msg: errorText(e) }), 'error')
    } finally {
      channel.close?.()
    }
  }
}

// Opening the view: a scan when photos are unscored, else the list. An opening under way
// (asking the status, then scanning or listing) is only shown by opening again, or a close
// and reopen while the status is asked would start a second scan.
function blurOpening(s, ctx, loadList, scan) {
  let opening = null
  async function openFresh() {
    // Loading until the scan or the list takes over: never "no blurry photos" before asking.
    s.blurLoading.value = true
    try {
      s.blurSelected.value = new Set()
      s.blurPhotos.value = []
      const status = await ctx.commands.getBlurScanStatus()
      if ((status?.remaining || 0) > 0) {
        s.blurLoading.value = false
        await scan()
      } else await loadList()
    } catch (e) {
      s.blurLoading.value = false
      console.error('Failed to open cleanup view:', e)
      ctx.showToast(keyedText('app.cleanupOpenFailed', { msg: errorText(e) }), 'error')
    }
  }
  return function open() {
    s.blurOpen.value = true
    // A running scan goes on; the dialog shows its progress.
    if (s.blurScanning.value) return Promise.resolve()
    if (!opening) opening = openFresh().finally(() => (opening = null))
    return opening
  }
}

// The threshold slider: the list again 300 ms after the last move.
function blurThresholdSlider(s, loadList) {
  let timer = null
  function clearBlurThresholdTimer() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  function onThresholdChange(value) {
    s.blurThreshold.value = Number(value)
    clearBlurThresholdTimer()
    timer = setTimeout(() => {
      timer = null
      loadList()
    }, 300)
  }
  return { onThresholdChange, clearBlurThresholdTimer }
}

function blurSelection(s) {
  const listed = () => s.blurPhotos.value.map((p) => p.path)
  const allSelected = () => s.blurPhotos.value.length > 0 && s.blurPhotos.value.every((p) => s.blurSelected.value.has(p.path))
  return {
    toggle(path) {
      const next = new Set(s.blurSelected.value)
      if (next.has(path)) next.delete(path)
      else next.add(path)
      s.blurSelected.value = next
    },
    allSelected,
    // Selects every listed photo, or clears the selection when all are selected already.
    selectAll: () => (s.blurSelected.value = allSelected() ? new Set() : new Set(listed())),
    clearSelection: () => (s.blurSelected.value = new Set()),
    invertSelection: () => (s.blurSelected.value = new Set(listed().filter((p) => !s.blurSelected.value.has(p)))),
    selectedBytes: () => s.blurPhotos.value.reduce((n, p) => n + (s.blurSelected.value.has(p.path) ? Number(p.fileSize) || 0 : 0), 0),
  }
}

// The selected photos to the Trash after one confirmation; the list is read again after.
function blurDeletion(s, ctx, loadList) {
  return async function deleteSelected() {
    const paths = [...s.blurSelected.value]
    if (s.blurDeleting.value || paths.length === 0) return
    const ok = await ctx.confirm({ title: t('app.deleteBlurryTitle'), desc: t('app.deleteBlurryDesc', { n: paths.length }), confirmText: t('app.deleteBtn'), danger: true })
    if (!ok) return
    s.blurDeleting.value = true
    let deleted = []
    let failed = 0
    try {
      const r = await ctx.commands.deleteImages(paths)
      deleted = r?.deleted || []
      failed = (r?.failed || []).length
    } catch (e) {
      console.error('批量删除失败', e)
      failed = paths.length
    } finally {
      s.blurDeleting.value = false
    }
    const gone = new Set(deleted)
    s.blurPhotos.value = s.blurPhotos.value.filter((p) => !gone.has(p.path))
    s.blurSelected.value = new Set()
    if (deleted.length > 0) ctx.onDeleted(deleted)
    if (failed > 0) ctx.showToast(keyedText('app.blurDeletedPartial', { n: deleted.length, failed }), 'error')
    else ctx.showToast(keyedText('app.deletedBlurry', { n: deleted.length }), 'success')
    if (deleted.length > 0) await loadList()
  }
}

export const useBlurCleanupStore = defineStore('blurCleanup', () => {
  const ctx = cleanupContext()
  const s = blurState()
  const loadList = blurList(s, ctx)
  const scan = blurScan(s, ctx, loadList)
  const slider = blurThresholdSlider(s, loadList)
  function close() {
    slider.clearBlurThresholdTimer()
    s.blurOpen.value = false
  }
  return {
    ...s,
    open: blurOpening(s, ctx, loadList, scan),
    scan,
    loadList,
    ...slider,
    ...blurSelection(s),
    deleteSelected: blurDeletion(s, ctx, loadList),
    close,
  }
})
