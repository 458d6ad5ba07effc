// Automatically generated compile configuration for a self-contained single-file build.
// JavaScript and CSS are inlined into dist/index.html and BrowserRouter becomes HashRouter.
// Image upload to the CDN happens after the build, outside Vite.
import { defineConfig } from 'vite'
__REACT_IMPORT__
__TAILWIND_IMPORT__
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// Routes must work without a server: the page is served from one address
// (or from an iframe's srcdoc), so every BrowserRouter becomes a HashRouter.
function kestrelHashRouter() {
  return {
    name: 'kestrel-hash-router',
    apply: 'build',
    transform(code, id) {
      if (id.includes('node_modules')) return null
      if (!/\.(tsx?|jsx?|mjs)$/.test(id)) return null
      if (!code.includes('BrowserRouter')) return null
      return { code: code.replace(/BrowserRouter/g, 'HashRouter'), map: null }
    },
  }
}

// The value of a quoted attribute inside one tag, or null when the
// attribute is missing or unquoted.
function quotedAttr(tag, name) {
  const match = tag.match(new RegExp('\\s' + name + '=("([^"]*)"|\'([^\']*)\')', 'i'))
  if (!match) return null
  return match[2] !== undefined ? match[2] : match[3]
}

// "./assets/x.js" and "/assets/x.js" name the same bundle as "assets/x.js".
function stripLeadingDot(value) {
  if (value.startsWith('./')) return value.slice(2)
  if (value.startsWith('/')) return value.slice(1)
  return value
}

// Replaces the first <script src=...> element that loads `key` by the
// bundle's own text; the page unchanged when none matches.
function inlineScript(html, key, source) {
  let from = 0
  for (;;) {
    const start = html.indexOf('<script', from)
    if (start < 0) return html
    const tagEnd = html.indexOf('>', start)
    if (tagEnd < 0) return html
    const tag = html.slice(start, tagEnd + 1)
    const src = quotedAttr(tag, 'src')
    if (src !== null && stripLeadingDot(src) === key) {
      const close = html.indexOf('</script>', tagEnd + 1)
      if (close < 0) return html
      const type = quotedAttr(tag, 'type')
      const open = type !== null ? '<script type="' + type + '">' : '<script>'
      const element = open + '/* ' + key + ' */\n' + source + '\n</script>'
      return html.slice(0, start) + element + html.slice(close + '</script>'.length)
    }
    from = tagEnd + 1
  }
}

// Replaces the first stylesheet <link href=...> of `key` by a <style>
// element holding the sheet; the page unchanged when none matches.
function inlineStyle(html, key, source) {
  let from = 0
  for (;;) {
    const start = html.indexOf('<link', from)
    if (start < 0) return html
    const tagEnd = html.indexOf('>', start)
    if (tagEnd < 0) return html
    const tag = html.slice(start, tagEnd + 1)
    const href = quotedAttr(tag, 'href')
    if (tag.includes('stylesheet') && href !== null && stripLeadingDot(href) === key) {
      const element = '<style>/* ' + key + ' */\n' + source + '\n</style>'
      return html.slice(0, start) + element + html.slice(tagEnd + 1)
    }
    from = tagEnd + 1
  }
}

// React Router 7 builds URLs against location, which is about:srcdoc inside
// an iframe given by srcdoc; such a base cannot be parsed, so about: bases
// resolve against http://localhost instead.
const SRCDOC_URL_POLYFILL = `<script>/* srcdoc iframe polyfill for React Router v7 */
(function () {
  if (typeof URL === 'undefined') return
  var NativeURL = URL
  function PatchedURL(url, base) {
    if (typeof base === 'string' && (base === 'about:srcdoc' || base.indexOf('about:') === 0)) {
      try {
        return new NativeURL(url, 'http://localhost')
      } catch (e) {
        // fall through to the native behaviour
      }
    }
    return base === undefined ? new NativeURL(url) : new NativeURL(url, base)
  }
  PatchedURL.prototype = NativeURL.prototype
  PatchedURL.createObjectURL = NativeURL.createObjectURL
  PatchedURL.revokeObjectURL = NativeURL.revokeObjectURL
  PatchedURL.canParse = NativeURL.canParse
  window.URL = PatchedURL
})()
</script>`

// Once the bundle is written: every script and style sheet of dist/assets
// goes into dist/index.html, then the polyfill precedes the first script.
function kestrelInline() {
  return {
    name: 'kestrel-inline',
    apply: 'build',
    closeBundle() {
      const distDir = join(process.cwd(), 'dist')
      const htmlPath = join(distDir, 'index.html')
      if (!existsSync(htmlPath)) return
      const assetsDir = join(distDir, 'assets')
      const assets = existsSync(assetsDir) ? readdirSync(assetsDir) : []
      let html = readFileSync(htmlPath, 'utf-8')
      let changed = false

      for (const file of assets) {
        if (!file.endsWith('.js')) continue
        const key = 'assets/' + file
        const next = inlineScript(html, key, readFileSync(join(assetsDir, file), 'utf-8'))
        if (next !== html) {
          html = next
          changed = true
        }
      }
      for (const file of assets) {
        if (!file.endsWith('.css')) continue
        const key = 'assets/' + file
        const next = inlineStyle(html, key, readFileSync(join(assetsDir, file), 'utf-8'))
        if (next !== html) {
          html = next
          changed = true
        }
      }
      if (changed) writeFileSync(htmlPath, html, 'utf-8')

      const page = readFileSync(htmlPath, 'utf-8')
      const first = page.indexOf('<script')
      if (first >= 0) {
        const patched = page.slice(0, first) + SRCDOC_URL_POLYFILL + '\n' + page.slice(first)
        writeFileSync(htmlPath, patched, 'utf-8')
      }
    },
  }
}

export default defineConfig({
  // Relative asset paths: the page is opened from wherever it is stored.
  base: './',
  resolve: {
    alias: {
      '@': join(process.cwd(), 'src'),
    },
  },
  plugins: [
__REACT_PLUGIN__
    kestrelHashRouter(),
    kestrelInline(),
__TAILWIND_PLUGIN__
  ],
  define: {
    'process.env.NODE_ENV': JSON.stringify('production'),
    __DEV__: false,
  },
  build: {
    outDir: 'dist',
    // Images stay files: publishing uploads them and rewrites the references.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    minify: 'esbuild',
    sourcemap: false,
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      treeshake: 'recommended',
    },
  },
  esbuild: {
    legalComments: 'none',
    drop: ['console', 'debugger'],
    minifyIdentifiers: true,
    minifySyntax: true,
    minifyWhitespace: true,
    target: 'es2020',
  },
})
