import { availableParallelism } from 'node:os'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The page is served under a content security policy without inline scripts, so the build
// must emit external module scripts only (no module-preload polyfill, no inlined assets).
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1000,
    // Gzipping every chunk only to print its size costs each build a pass over the bundle.
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    environmentOptions: { jsdom: { pretendToBeVisual: true } },
    include: ['tests/**/*.test.js'],
    // Most files mount components and need jsdom; those that do not say so in their first line.
    // Vitest's default of one worker less than the cores leaves a two-core machine running the
    // files one at a time, while the main process mostly waits.
    maxWorkers: Math.max(2, availableParallelism() - 1),
    minWorkers: 1,
    // Mounting thousands of cards in jsdom is slow on a loaded two-core machine.
    testTimeout: 30000,
  },
})
