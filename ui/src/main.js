import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { i18n, setLocale, t, chooseLocale } from './i18n/index.js'
import { readObject } from './lib/storage.js'
import { pageMemory } from './composables/pageMemory.js'
import './styles/tokens.css'
import './styles/app.css'
import App from './App.vue'

setLocale(i18n.global.locale.value)

function fatalScreen(message) {
  const root = document.getElementById('app')
  if (!root || root.children.length > 0) return
  root.replaceChildren()
  const box = document.createElement('div')
  box.className = 'fatal-screen'
  const title = document.createElement('div')
  title.className = 'fatal-title'
  title.textContent = t('fallback.title')
  const msg = document.createElement('div')
  msg.className = 'fatal-message'
  msg.textContent = message || t('fallback.unknown')
  const btn = document.createElement('button')
  btn.id = '__qm_reload'
  btn.className = 'fatal-reload'
  btn.textContent = t('fallback.reload')
  btn.addEventListener('click', () => location.reload())
  box.append(title, msg, btn)
  root.append(box)
}

window.addEventListener('unhandledrejection', (e) => {
  console.error('[Unhandled Rejection]', e.reason)
  e.preventDefault()
})
window.addEventListener('error', (e) => {
  console.error('[Window Error]', e.message, e.error)
  fatalScreen(e.message)
})

// What the page remembers comes back from the data folder before any module reads it: the
// language first of all.
async function boot() {
  const memory = pageMemory()
  if (await memory.restore()) setLocale(chooseLocale(readObject('app_settings'), globalThis.navigator?.language))
  const app = createApp(App)
  app.config.errorHandler = (err, _vm, info) => console.error('[Vue Error]', err, info)
  app.use(createPinia())
  app.use(i18n)
  // Mounting replaces the mount element's content; the start-up overlay stays on screen until
  // the start-up contract removes it.
  const overlay = document.getElementById('startup-overlay')
  if (overlay) document.body.appendChild(overlay)
  app.mount('#app')
  memory.start()
}
boot()
