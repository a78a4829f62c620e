import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, h as render } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import ModalDialog from '../src/components/ModalDialog.vue'
import FolderBrowserDialog from '../src/components/FolderBrowserDialog.vue'
import JoinGroupDialog from '../src/components/settings/JoinGroupDialog.vue'
import FeedbackDialog from '../src/components/settings/FeedbackDialog.vue'
import SettingsPanel from '../src/components/settings/SettingsPanel.vue'
import SmartAlbumEditor from '../src/components/albums/SmartAlbumEditor.vue'
import BackupPreviewDialog from '../src/components/albums/BackupPreviewDialog.vue'
import AlbumDialogs from '../src/components/albums/AlbumDialogs.vue'
import { useAlbumSharingStore } from '../src/stores/albumSharing.js'
import { useAlbumsStore } from '../src/stores/albums.js'
import { createCommands } from '../src/ipc/commands.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const t = (key) => i18n.global.t(key)
const dialog = () => document.body.querySelector('[role="dialog"]')
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
// The settings panel fades out before it reports itself closed.
const settle = () => new Promise((r) => setTimeout(r, 260))

let pinia
beforeEach(() => {
  setLocale('en-US')
  pinia = createPinia()
  setActivePinia(pinia)
  setTransport(fakeBackend({ get_folder_roots: () => [{ kind: 'home', name: 'u', path: '/home/u' }], get_subdirs: () => [] }))
})

// A dialog driven by a v-model prop, opened and closed as its owner would.
function byModel(component, prop, props = {}, stubs = {}) {
  return () => {
    const w = mount(component, {
      props: { ...props, [prop]: false, [`onUpdate:${prop}`]: (v) => w.setProps({ [prop]: v }) },
      attachTo: document.body,
      global: { plugins: [pinia, i18n], stubs },
    })
    return { open: () => w.setProps({ [prop]: true }), unmount: () => w.unmount() }
  }
}
// One of the album dialogs, opened through the albums stores as the main window opens it.
function album(openIt) {
  return () => {
    const store = useAlbumsStore()
    store.albums = [{ id: '1', name: 'Trip', photos: ['/a.jpg'], createdAt: 1 }]
    const w = mount(AlbumDialogs, { attachTo: document.body, global: { plugins: [pinia, i18n] } })
    return { open: () => openIt(store, useAlbumSharingStore()), unmount: () => w.unmount() }
  }
}
const smartCmds = createCommands(async (name) => (name === 'preview_smart_album' ? 0 : {}))
const panelStubs = Object.fromEntries(['GeneralSettings', 'DirectorySettings', 'SearchSettings', 'AboutSection', 'BackendSettings', 'PrivacySettings'].map((n) => [n, true]))
const summary = { exportedAt: '2026-01-01T00:00:00Z', appVersion: '1.0.0', tagCount: 1, favoriteCount: 0, albumCount: 0, rotationCount: 0, hasSettings: false }

// name, how it mounts, the label its title gives it, whether it waits for a fade-out.
const DIALOGS = [
  ['the folder browser', byModel(FolderBrowserDialog, 'modelValue'), () => t('dialogs.folderBrowser.title')],
  ['the group invitation', byModel(JoinGroupDialog, 'open'), () => t('dialogs.joinGroup.title')],
  ['the feedback form', byModel(FeedbackDialog, 'open'), () => t('dialogs.feedback.title')],
  ['the smart-album editor', byModel(SmartAlbumEditor, 'visible', { cmds: smartCmds }), () => t('dialogs.smartAlbum.title')],
  ['the backup preview', byModel(BackupPreviewDialog, 'open', { summary }), () => t('dialogs.backupPreview.title')],
  ['the settings panel', byModel(SettingsPanel, 'modelValue', {}, panelStubs), () => t('settings.title'), true],
  ['the album creation', album((h) => h.openCreateAlbum()), () => t('app.albumCreateTitle')],
  ['the album view', album((h) => h.openAlbumView('1')), () => 'Trip'],
  ['the add-to-album picker', album((h) => h.openAlbumPicker(['/b.jpg'])), () => t('app.addToAlbumTitle')],
  ['the album share', album((_, sharing) => sharing.shareAlbum('1')), () => t('app.albumShareTitle')],
  ['the album import', album((_, sharing) => sharing.openImportAlbum()), () => t('app.albumImportTitle')],
]

describe('every dialog on the one modal shell', () => {
  it.each(DIALOGS)('%s: labelled and modal, takes the keyboard, closes on Escape and on the backdrop, and hands the keyboard back', async (_, mountIt, label, fades) => {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    const d = mountIt()
    await d.open()
    await flush()
    const card = dialog()
    expect([card?.getAttribute('aria-modal'), card?.getAttribute('aria-label')]).toEqual(['true', label()])
    expect(card.contains(document.activeElement)).toBe(true)

    escape()
    await flush()
    if (fades) await settle()
    expect(dialog()).toBeNull()
    expect(document.activeElement).toBe(opener)

    await d.open()
    await flush()
    dialog().parentElement.click()
    await flush()
    if (fades) await settle()
    expect(dialog()).toBeNull()
    d.unmount()
    opener.remove()
  })
})

describe('the modal shell', () => {
  // Only the dialog on top takes Escape and Tab: the one opened from it closes first.
  it('Escape closes the innermost of two open dialogs only', async () => {
    const closed = []
    const outer = mount({ render: () => render(ModalDialog, { label: 'outer', onClose: () => closed.push('outer') }, () => render('button', 'a')) }, { attachTo: document.body })
    const inner = mount({ render: () => render(ModalDialog, { label: 'inner', onClose: () => closed.push('inner') }, () => render('button', 'b')) }, { attachTo: document.body })
    await nextTick()
    escape()
    expect(closed).toEqual(['inner'])
    inner.unmount()
    escape()
    expect(closed).toEqual(['inner', 'outer'])
    outer.unmount()
  })

  // In a browser the page's pending work runs between two listeners of one press: the inner
  // dialog is gone from the stack (here: unmounted at once) before the outer one's listener runs.
  it('a press that closed the dialog on top is not taken by the one under it as well', async () => {
    const closed = []
    const shell = (label, onClose) => ({ props: ['open'], render() { return render(ModalDialog, { open: this.open, label, onClose }, () => render('button', label)) } })
    const inner = mount(shell('inner', () => (closed.push('inner'), inner.unmount())), { props: { open: false }, attachTo: document.body })
    const outer = mount(shell('outer', () => closed.push('outer')), { props: { open: true }, attachTo: document.body })
    await nextTick()
    await inner.setProps({ open: true })
    await nextTick()
    escape()
    expect(closed).toEqual(['inner'])
    escape()
    expect(closed).toEqual(['inner', 'outer'])
    outer.unmount()
  })
})
