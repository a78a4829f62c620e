import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import FolderBrowserDialog from '../src/components/FolderBrowserDialog.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush, KindError } from './helpers.js'

const roots = () => [{ kind: 'home', name: 'u', path: '/home/u' }]

function open(props, handlers) {
  const be = fakeBackend({ get_folder_roots: roots, ...handlers })
  setTransport(be)
  const w = mount(FolderBrowserDialog, { attachTo: document.body, props: { modelValue: true, ...props }, global: { plugins: [i18n] } })
  return { w, be }
}

describe('the page\'s own file dialog', () => {
  it('saves: lists the wanted files, adds the extension to a bare name, and answers what the back end admitted', async () => {
    setLocale('en-US')
    const { w, be } = open({ mode: 'save', extensions: ['zip'], defaultName: 'trip' }, {
      'plugin:dialog|browse': () => ({ folders: [{ name: 'Albums', path: '/home/u/Albums', has_images: false }], files: [{ name: 'old.zip', path: '/home/u/old.zip', size: 9 }] }),
      'plugin:dialog|choose': ({ path }) => path,
    })
    await flush()
    expect(be.calls.find((c) => c.name === 'plugin:dialog|browse').args).toEqual({ dir: '/home/u', extensions: ['zip'] })
    expect(w.findAll('[data-test="fb-file"]').map((b) => b.text())).toEqual(['old.zip'])
    expect(w.find('[data-test="fb-choose"]').text()).toBe('Save')
    await w.find('[data-test="fb-choose"]').trigger('click')
    await flush()
    expect(be.calls.find((c) => c.name === 'plugin:dialog|choose').args).toEqual({ kind: 'save', path: '/home/u/trip.zip', extensions: ['zip'] })
    expect(w.emitted('choose')).toEqual([[['/home/u/trip.zip']]])
    w.unmount()
  })

  it('opens: a click on a file chooses it; a refusal says why, in the page language', async () => {
    setLocale('en-US')
    const { w } = open({ mode: 'open', extensions: ['json', 'zip'] }, {
      'plugin:dialog|browse': ({ dir }) => {
        if (dir !== '/home/u') throw new KindError('out_of_scope', `路径不在允许的范围内: ${dir}`)
        return { folders: [], files: [{ name: 'a.json', path: '/home/u/a.json', size: 2 }] }
      },
      'plugin:dialog|choose': ({ path }) => path,
    })
    await flush()
    await w.find('[data-test="fb-file"]').trigger('click')
    await flush()
    expect(w.emitted('choose')).toEqual([[['/home/u/a.json']]])
    await w.vm.go('/etc')
    await flush()
    expect(w.find('[data-test="fb-error"]').text()).toBe('Only your home folder and mounted drives can be browsed here: /etc')
    w.unmount()
  })

  // Opening takes a file the dialog lists: no name field to type into, nothing to open before a
  // file is picked, and a file picked in one folder is not opened from another.
  it('opens only a listed file: no empty name field, and the pick shows and stays with its folder', async () => {
    setLocale('en-US')
    let admit = false
    const { w, be } = open({ mode: 'open', extensions: ['json'], defaultName: 'typed.json' }, {
      'plugin:dialog|browse': ({ dir }) => ({ folders: [], files: dir === '/home/u' ? [{ name: 'a.json', path: '/home/u/a.json', size: 2 }] : [] }),
      'plugin:dialog|choose': ({ path }) => {
        if (!admit) throw 'busy'
        return path
      },
    })
    await flush()
    const openButton = () => w.find('[data-test="fb-choose"]')
    expect([w.find('[data-test="fb-name"]').exists(), w.find('[data-test="fb-picked"]').exists(), openButton().attributes('disabled')]).toEqual([false, false, ''])
    await w.find('[data-test="fb-file"]').trigger('click')
    await flush()
    expect(w.emitted('choose')).toBeUndefined()
    expect([w.find('[data-test="fb-picked"]').text(), openButton().attributes('disabled')]).toEqual(['a.json', undefined])
    admit = true
    await openButton().trigger('click')
    await flush()
    expect(w.emitted('choose')).toEqual([[['/home/u/a.json']]])
    await w.vm.go('/home/u/other')
    await flush()
    expect([w.find('[data-test="fb-picked"]').exists(), openButton().attributes('disabled')]).toEqual([false, ''])
    expect(be.calls.filter((c) => c.name === 'plugin:dialog|choose').map((c) => c.args.path)).toEqual(['/home/u/a.json', '/home/u/a.json'])
    w.unmount()
  })
})
