// Texts and classes of the first-run model installation: which load errors mean broken or
// missing files (reinstall), which need a restart, the files' display names, remaining time.
import { t } from '../i18n/index.js'

export const MODEL_WATCH_TIMEOUT_MS = 120000

const BROKEN = /模型文件不完整|incomplete|模型文件不存在|模型加载失败|corrupt|损坏|\[文件损坏\]/i
const NEEDS_RESTART = /ort::|mmap|commit failed|protobuf|corrupt|损坏|lock poisoned|not initialized/

export function isBrokenModelError(text) {
  return BROKEN.test(String(text || ''))
}

export function loadErrorText(text) {
  return NEEDS_RESTART.test(String(text || '').toLowerCase()) ? t('pages.welcome.engineLoadFailedRestart') : t('pages.welcome.engineLoadFailed')
}

export function modelDisplayName(filename) {
  const f = String(filename || '').toLowerCase()
  if (f.includes('image') || f.includes('img')) return t('pages.welcome.modelImage')
  if (f.includes('text') || f.includes('txt')) return t('pages.welcome.modelText')
  return t('pages.welcome.modelGeneric')
}

export function formatDownloadEta(secs) {
  if (secs < 60) return t('pages.welcome.etaSeconds', { n: Math.ceil(secs) })
  return t('pages.welcome.etaMinutesSeconds', { m: Math.floor(secs / 60), s: Math.ceil(secs % 60) })
}
