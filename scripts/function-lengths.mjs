#!/usr/bin/env node
// The length limits of the code (not the tests): every function longer than the function limit
// and every module longer than the module limit, longest first, in the UI (declarations, arrows,
// methods, setup closures) and in the C++ sources (see cpp-function-spans.mjs). A function's
// lines run from its first to its last line, its nested functions included, so a setup closure
// counts whole. The three message catalogues are listed apart: they are long by nature.
//
// Usage: node scripts/function-lengths.mjs [--function-lines N] [--module-lines N]
//        [--report-only DIR]... [DIR...]   (defaults: 80, 400, src and ui/src)
// Exits 1 when anything is over a limit, except what lies under a --report-only folder: that
// is listed as well, marked, and passes. Exits 2 when a file could not be read.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

import { functionSpans } from './cpp-function-spans.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
// The parsers come with the UI's own dependencies (Vue's compiler carries Babel's parser).
const uiRequire = createRequire(join(root, 'ui', 'package.json'))
const { parse: parseJs } = uiRequire('@babel/parser')
const { parse: parseSfc } = uiRequire('@vue/compiler-sfc')

// The three message catalogues, under ui/src/i18n/.
const CATALOGUES = new Set(['en-US.js', 'zh-CN.js', 'zh-TW.js'])
const FUNCTION_TYPES = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression', 'ObjectMethod', 'ClassMethod', 'ClassPrivateMethod'])

function options(argv) {
  const o = { functionLines: 80, moduleLines: 400, dirs: [], reportOnly: [] }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--function-lines') o.functionLines = Number(argv[++i])
    else if (argv[i] === '--module-lines') o.moduleLines = Number(argv[++i])
    else if (argv[i] === '--report-only') o.reportOnly.push(resolve(argv[++i]))
    else if (argv[i] === '--help' || argv[i] === '-h') o.help = true
    else o.dirs.push(resolve(argv[i]))
  }
  if (!o.dirs.length) o.dirs.push(join(root, 'src'), join(root, 'ui', 'src'))
  return o
}

function sourceFiles(dir) {
  const out = []
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name.startsWith('.')) continue
    const path = join(dir, name)
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path))
    else if (/\.(m?js|vue|cpp|hpp|h|cc|c)$/.test(name)) out.push(path)
  }
  return out
}

// The script blocks of a file with the line each starts on (a .vue file may hold two).
function scriptBlocks(path, text) {
  if (!path.endsWith('.vue')) return [{ code: text, line: 1 }]
  const { descriptor } = parseSfc(text, { filename: path })
  return [descriptor.script, descriptor.scriptSetup].filter(Boolean).map((b) => ({ code: b.content, line: b.loc.start.line }))
}

function keyName(key) {
  if (!key) return ''
  if (key.type === 'Identifier' || key.type === 'PrivateName') return key.name ?? key.id?.name
  if (key.type === 'StringLiteral' || key.type === 'NumericLiteral') return String(key.value)
  return '[computed]'
}

// What a reader calls a function: its own name, the name it is bound to, or the call it is handed to.
function functionName(node, parent, grand) {
  if (node.id?.name) return node.id.name
  if (node.type === 'ObjectMethod' || node.type === 'ClassMethod' || node.type === 'ClassPrivateMethod') return keyName(node.key)
  if (parent?.type === 'VariableDeclarator') return keyName(parent.id)
  if (parent?.type === 'ObjectProperty') return keyName(parent.key)
  if (parent?.type === 'AssignmentExpression') return parent.left.type === 'MemberExpression' ? keyName(parent.left.property) : keyName(parent.left)
  if (parent?.type === 'CallExpression') {
    const callee = parent.callee.type === 'MemberExpression' ? keyName(parent.callee.property) : keyName(parent.callee)
    const first = parent.arguments[0]
    const label = first?.type === 'StringLiteral' ? `('${first.value}')` : '()'
    const owner = grand?.type === 'VariableDeclarator' ? `${keyName(grand.id)} = ` : ''
    return `${owner}${callee}${label} callback`
  }
  return '(anonymous)'
}

function longFunctions(ast, lineOffset, limit) {
  const found = []
  const walk = (node, parent, grand) => {
    if (!node || typeof node.type !== 'string') return
    if (FUNCTION_TYPES.has(node.type)) {
      const lines = node.loc.end.line - node.loc.start.line + 1
      if (lines > limit) found.push({ name: functionName(node, parent, grand), line: node.loc.start.line + lineOffset - 1, lines })
    }
    for (const [key, value] of Object.entries(node)) {
      if (key === 'loc' || key === 'leadingComments' || key === 'trailingComments' || key === 'innerComments') continue
      if (Array.isArray(value)) for (const child of value) walk(child, node, parent)
      else if (value && typeof value === 'object') walk(value, node, parent)
    }
  }
  walk(ast.program, null, null)
  return found
}

// The functions of one file longer than `limit`, each { name, line, lines }.
function fileFunctions(path, text, limit) {
  if (/\.(cpp|hpp|h|cc|c)$/.test(path)) return functionSpans(text).filter((f) => f.lines > limit)
  const found = []
  for (const block of scriptBlocks(path, text)) {
    const ast = parseJs(block.code, { sourceType: 'module', plugins: ['jsx', 'typescript'], errorRecovery: true })
    found.push(...longFunctions(ast, block.line, limit))
  }
  return found
}

const isCatalogue = (path) => CATALOGUES.has(relative(join(root, 'ui', 'src', 'i18n'), path))

function measure(o) {
  const functions = []
  const modules = []
  const catalogues = []
  const failures = []
  for (const dir of o.dirs)
    for (const path of sourceFiles(dir)) {
      const text = readFileSync(path, 'utf8')
      const name = relative(root, path)
      const reportOnly = o.reportOnly.some((d) => path === d || path.startsWith(d + '/'))
      const lines = text.split('\n').length - (text.endsWith('\n') ? 1 : 0)
      if (isCatalogue(path)) catalogues.push({ name, lines })
      else if (lines > o.moduleLines) modules.push({ name, lines, reportOnly })
      try {
        for (const f of fileFunctions(path, text, o.functionLines)) functions.push({ ...f, name: `${name}:${f.line} ${f.name}`, reportOnly })
      } catch (e) {
        failures.push(`${name}: ${e.message}`)
      }
    }
  return { functions, modules, catalogues, failures }
}

// Prints what is over the limits; the exit code (0, 1 over a limit, 2 not read).
function report(o) {
  const { functions, modules, catalogues, failures } = measure(o)
  const byLength = (a, b) => b.lines - a.lines || a.name.localeCompare(b.name)
  const row = (x) => `  ${String(x.lines).padStart(5)}  ${x.name}${x.reportOnly ? '  (reported only)' : ''}`
  console.log(`Functions over ${o.functionLines} lines: ${functions.length}`)
  for (const f of functions.sort(byLength)) console.log(row(f))
  console.log(`Modules over ${o.moduleLines} lines: ${modules.length}`)
  for (const m of modules.sort(byLength)) console.log(row(m))
  if (catalogues.length) console.log(`Message catalogues (no module limit): ${catalogues.sort(byLength).map((c) => `${c.name} ${c.lines}`).join(', ')}`)
  for (const f of failures) console.log(`Not read: ${f}`)
  if (failures.length) return 2
  return [...functions, ...modules].some((x) => !x.reportOnly) ? 1 : 0
}

const o = options(process.argv.slice(2))
if (o.help) console.log('node scripts/function-lengths.mjs [--function-lines N] [--module-lines N] [--report-only DIR]... [DIR...]')
else process.exitCode = report(o)
