import { defineConfig } from 'vite';
import { readFileSync } from 'node:fs';

// One version for the program: the CMake project's, which the backend reports and stores too.
const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
const version = /^project\(\s*varnel\s+VERSION\s+([0-9][0-9.]*)/m.exec(cmake)?.[1];
if (!version) throw new Error('no project version in CMakeLists.txt');

// The pages are served by the backend's bridge from inside the executable, under a strict
// content-security policy: everything is bundled, nothing is inlined.
export default defineConfig({
  base: '/',
  define: {
    __APP_VERSION__: JSON.stringify(version),
  },
  oxc: {
    jsx: { runtime: 'automatic' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
  },
});
