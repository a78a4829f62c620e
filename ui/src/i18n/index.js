// The message catalogue: zh-CN (the fallback), zh-TW and en-US, chosen once at page load.
import { createI18n } from 'vue-i18n'
import zhCN from './zh-CN.js'
import zhTW from './zh-TW.js'
import enUS from './en-US.js'
import { readObject } from '../lib/storage.js'
import { groupedCounts } from '../lib/numberFormat.js'

export const LOCALES = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-TW', name: '繁體中文' },
  { code: 'en-US', name: 'English' },
]
const CODES = LOCALES.map((l) => l.code)

/** The locale from the stored language setting, else the browser's language. */
export function chooseLocale(storedSettings, browserLanguage) {
  if (storedSettings && typeof storedSettings.language === 'string') {
    let lang = storedSettings.language
    if (lang === 'en') lang = 'en-US'
    else if (lang === 'zh') lang = 'zh-CN'
    if (CODES.includes(lang)) return lang
  }
  const b = String(browserLanguage || '').toLowerCase()
  if (b.startsWith('zh')) return /tw|hk|mo/.test(b) ? 'zh-TW' : 'zh-CN'
  return 'en-US'
}

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: chooseLocale(readObject('app_settings'), globalThis.navigator?.language),
  fallbackLocale: 'zh-CN',
  missingWarn: false,
  fallbackWarn: false,
  messages: { 'zh-CN': zhCN, 'zh-TW': zhTW, 'en-US': enUS },
})

// Every message prints its counts with the language's digit grouping ("950,001 photos"), however
// the caller passed them. Replaced before the app installs the plugin, so `$t` is this one too.
{
  const composer = i18n.global
  const translate = composer.t
  composer.t = (key, ...args) => translate(key, ...groupedCounts(args, composer.locale.value))
}

export function setLocale(locale) {
  i18n.global.locale.value = locale
  if (globalThis.document) document.documentElement.lang = locale
}

export const t = (...a) => i18n.global.t(...a)
