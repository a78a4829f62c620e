// What the activity centre shows, derived from the back end's watch values: the machine's
// load, the accelerator, the list of background tasks, and when the bar is shown at all.
import { ref } from 'vue'
import { t } from '../i18n/index.js'

export const THROTTLE_LINGER_MS = 10000
export const HIDE_AFTER_MS = 15000

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const pct = (done, total) => (total > 0 ? Math.round((done / total) * 100) : 0)

/** A size in megabytes as the bar writes it: whole MB below 1024, else GB with one decimal. */
export function formatMb(mb) {
  const v = num(mb)
  return v < 1024 ? `${Math.round(v)} MB` : `${(v / 1024).toFixed(1)} GB`
}

export function cpuInfo(load) {
  const value = Math.round(num(load?.cpu_usage) * 100)
  return { value, danger: value > 85 }
}

/** The process's share of the machine's memory, and its text (process / total). */
export function memoryInfo(load) {
  const proc = num(load?.process_memory_mb)
  const total = num(load?.total_memory_mb)
  const value = total > 0 ? Math.min(100, Math.round((proc / total) * 100)) : 0
  const text = total > 0 ? `${formatMb(proc)} / ${formatMb(total)}` : formatMb(proc)
  return { value, text, danger: value > 85 }
}

export function acceleratorLabel(model) {
  const b = model?.inference_backend
  if (b === 'DirectML') return 'GPU'
  if (b === 'CPU') return 'CPU'
  return t('activityCenter.gpuUnavailable')
}

const SCAN_STATUS = { collect: 'scanCollect', compare: 'scanCompare', recognize: 'scanRecognize' }
// What holds a run (the scan store's hold): its task status, and the panel's notice.
const HOLDS = {
  disk_full: { status: 'app.taskWaitingForRoom', title: 'app.holdDiskFull', desc: 'app.holdDiskFullDesc' },
  unreachable: { status: 'app.lostContactRetrying', title: 'app.holdUnreachable', desc: 'app.holdUnreachableDesc' },
}

/**
 * The task list in display order. Each entry: {key, label, done, total, percent, status,
 * speed, active}; `total` is null for a task without one.
 */
export function buildTasks({ scanTask, thumb, backfill, ocr, index, autoCat } = {}) {
  const out = []
  if (scanTask) {
    const done = num(scanTask.done)
    const total = num(scanTask.total)
    const s = SCAN_STATUS[scanTask.phase]
    const hold = HOLDS[scanTask.hold] ? scanTask.hold : ''
    const status = hold ? t(HOLDS[hold].status) : s ? t(`activityCenter.${s}`) : ''
    out.push({ key: 'scan', label: t('activityCenter.taskScan'), done, total, percent: pct(done, total), status, speed: '', active: true, hold })
  }
  if (thumb) {
    const total = num(thumb.total) || num(thumb.total_photos)
    const percent = Math.round(num(thumb.percent))
    if (thumb.running || num(thumb.processing) > 0) {
      const speed = thumb.running && num(thumb.speed_per_sec) > 0 ? t('activityCenter.speedPerSec', { n: num(thumb.speed_per_sec).toFixed(1) }) : ''
      out.push({
        key: 'thumb',
        label: t('activityCenter.taskThumbnail'),
        done: num(thumb.completed),
        total,
        percent,
        status: percent >= 100 ? t('activityCenter.statusFinishing') : '',
        speed,
        active: true,
      })
    } else if (!thumb.done && total > 0) {
      const done = num(thumb.thumbnail_count) || num(thumb.completed)
      out.push({
        key: 'thumb-queued',
        label: t('activityCenter.taskThumbnail'),
        done,
        total,
        percent,
        status: t('activityCenter.pendingThumb', { n: Math.max(0, total - done) }),
        speed: '',
        active: false,
      })
    }
  }
  for (const [key, state, label] of [
    ['backfill', backfill, 'taskBackfill'],
    ['ocr', ocr, 'taskOcr'],
  ]) {
    if (!state) continue
    const done = num(state.done)
    const total = num(state.total)
    const unfinished = total > 0 && done < total && state.status !== 'done'
    if (state.running || unfinished) {
      out.push({ key, label: t(`activityCenter.${label}`), done, total, percent: pct(done, total), status: '', speed: '', active: !!state.running })
    }
  }
  if (index && (index.auto_index_status === 'started' || index.auto_index_status === 'embedding')) {
    const done = num(index.auto_index_current)
    const total = num(index.auto_index_total)
    out.push({
      key: 'index',
      label: t('activityCenter.taskIndex'),
      done,
      total,
      percent: pct(done, total),
      status: t(index.auto_index_status === 'embedding' ? 'activityCenter.statusEmbedding' : 'activityCenter.statusScanning'),
      speed: '',
      active: true,
    })
  }
  if (autoCat && autoCat.running) {
    out.push({ key: 'autocat', label: t('activityCenter.taskAutoCat'), done: num(autoCat.done), total: null, percent: 0, status: t('activityCenter.statusCategorizing'), speed: '', active: true })
  }
  return out
}

/**
 * The bar's title: the first active task with its percent, then the bar's own title; a task
 * held says what holds it in place of a percent that does not move.
 */
export function barTitle(tasks) {
  const first = tasks.find((x) => x.active)
  const base = t('activityCenter.barTitle')
  if (!first) return base
  if (first.hold) return `${first.label} · ${t(HOLDS[first.hold].title)} · ${base}`
  const part = first.total > 0 ? `${first.label} ${first.percent}%` : first.label
  return `${part} · ${base}`
}

/** The panel's notice of why a task does not move: { title, desc } of the first held task, or null. */
export function holdNotice(tasks) {
  const held = tasks.find((x) => x.hold)
  return held ? { title: t(HOLDS[held.hold].title), desc: t(HOLDS[held.hold].desc) } : null
}

export function batteryNotice(power) {
  if (!power?.on_battery) return ''
  const level = num(power.battery_percent)
  const base = t('activityCenter.batteryPaused')
  return power.battery_percent >= 0 ? `${base} · ${Math.round(level)}%` : base
}

/**
 * The two timers of the centre: the throttle notice lingers 10 s after the throttle ends,
 * and the bar hides 15 s after the last task and notice are gone. `dispose` clears both.
 */
export function createActivityTimers() {
  const throttleShown = ref(false)
  const visible = ref(false)
  let throttleTimer = null
  let hideTimer = null

  function setThrottled(on) {
    if (on) {
      clearTimeout(throttleTimer)
      throttleTimer = null
      throttleShown.value = true
    } else if (throttleShown.value && !throttleTimer) {
      throttleTimer = setTimeout(() => {
        throttleTimer = null
        throttleShown.value = false
      }, THROTTLE_LINGER_MS)
    }
  }

  function setBusy(busy) {
    if (busy) {
      clearTimeout(hideTimer)
      hideTimer = null
      visible.value = true
    } else if (visible.value && !hideTimer) {
      hideTimer = setTimeout(() => {
        hideTimer = null
        visible.value = false
      }, HIDE_AFTER_MS)
    }
  }

  function dispose() {
    clearTimeout(throttleTimer)
    clearTimeout(hideTimer)
    throttleTimer = hideTimer = null
  }
  return { throttleShown, visible, setThrottled, setBusy, dispose }
}
