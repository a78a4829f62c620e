// cpp-function-spans: the functions a C++ source defines, each with the lines it spans from the
// first line of its declaration (its template line included) to its closing brace, lambdas and
// local classes inside it counted as its own lines. Read from tokens, not compiled: comments,
// string and character literals and preprocessor lines are blanked first, then every brace at
// namespace or class scope is told apart as a namespace, a class, a function body or an
// initializer. A lambda bound at namespace scope counts as a function; initializer tables do not.
//
// functionSpans(text) -> [{ name, line, lines }]

// The text with comments, literals and preprocessor lines turned to spaces (newlines kept, so
// lines still count) and every string or character literal left as an empty "".
function blank(text) {
  let out = ''
  let i = 0
  let lineStart = true
  const n = text.length
  while (i < n) {
    const c = text[i]
    if (lineStart && (c === ' ' || c === '\t')) { out += c; i++; continue }
    if (lineStart && c === '#') {
      while (i < n && text[i] !== '\n') {
        if (text[i] === '\\' && text[i + 1] === '\n') { out += ' \n'; i += 2; continue }
        out += ' '; i++
      }
      continue
    }
    lineStart = c === '\n'
    if (c === '/' && text[i + 1] === '/') {
      while (i < n && text[i] !== '\n') { out += ' '; i++ }
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2)
      const stop = end < 0 ? n : end + 2
      out += text.slice(i, stop).replace(/[^\n]/g, ' ')
      i = stop
    } else if (c === 'R' && text[i + 1] === '"' && !/[\w]/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2)
      const delimiter = text.slice(i + 2, open)
      const close = text.indexOf(`)${delimiter}"`, open)
      const stop = close < 0 ? n : close + delimiter.length + 2
      out += '""' + text.slice(i + 2, stop).replace(/[^\n]/g, ' ')
      i = stop
    } else if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      let j = i + 1
      while (j < n && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1
      out += '""' + text.slice(i + 2, j + 1).replace(/[^\n]/g, ' ')
      i = j + 1
    } else {
      out += c
      i++
    }
  }
  return out
}

function tokens(text) {
  const out = []
  let line = 1
  const re = /\n|[A-Za-z_]\w*|::|\S/g
  for (const m of text.matchAll(re)) {
    if (m[0] === '\n') line++
    else out.push({ t: m[0], line })
  }
  return out
}

// The index after the balanced run of `open`..`close` tokens that starts at i.
function pastBalanced(head, i, open, close) {
  let depth = 0
  for (; i < head.length; i++) {
    if (head[i].t === open) depth++
    else if (head[i].t === close && --depth === 0) return i + 1
  }
  return i
}

// A declaration's tokens without its leading template parameter lists and attributes.
function withoutPrefixes(head) {
  let i = 0
  for (;;) {
    const t = head[i]?.t
    if (t === 'template' && head[i + 1]?.t === '<') i = pastBalanced(head, i + 1, '<', '>')
    else if ((t === '__attribute__' || t === 'alignas') && head[i + 1]?.t === '(') i = pastBalanced(head, i + 1, '(', ')')
    else if (t === '[' && head[i + 1]?.t === '[') i = pastBalanced(head, i, '[', ']')
    else return head.slice(i)
  }
}

const CLASS_KEYS = new Set(['class', 'struct', 'union', 'enum'])
const OPERATOR_MARKS = new Set(['operator', '=', '!', '<', '>', '+', '-', '*', '/', '%', '&', '|', '^'])

// The name a declaration's tokens give its function: the qualified name before its parameters,
// or for a lambda the name it is bound to.
function functionName(h, paren, assign) {
  if (assign >= 0) return `${h[assign - 1]?.t ?? ''} (lambda)`
  let start = paren - 1
  while (start > 0 && h[start].t !== 'operator' && (OPERATOR_MARKS.has(h[start].t) || '()[]'.includes(h[start].t))) start--
  while (start > 1 && h[start - 1].t === '::') start -= 2
  if (start > 0 && h[start - 1].t === '~') start--
  return h.slice(Math.max(0, start), paren).map((x) => x.t).join('') || '(anonymous)'
}

// What a brace opened after `head` at namespace or class scope opens: { kind, name }.
function classify(head) {
  const h = withoutPrefixes(head)
  if (!h.length) return { kind: 'other' }
  if (h[0].t === 'namespace' || h[0].t === 'extern') return { kind: 'namespace' }
  let depth = 0
  let paren = -1
  let assign = -1
  let initList = false
  for (let i = 0; i < h.length; i++) {
    const t = h[i].t
    if (t === '(') {
      // `operator()` names the call operator; its parameters come after.
      if (depth === 0 && paren < 0 && !(h[i - 1]?.t === 'operator' && h[i + 1]?.t === ')')) paren = i
      depth++
    } else if (t === ')') depth--
    else if (depth > 0) continue
    else if (CLASS_KEYS.has(t) && paren < 0) return { kind: 'class' }
    else if (t === '=' && assign < 0 && !OPERATOR_MARKS.has(h[i - 1]?.t) && h[i + 1]?.t !== '=') assign = i
    else if (t === ':' && paren >= 0) initList = true
  }
  const last = h[h.length - 1].t
  if (assign >= 0) {
    const lambda = /^[\])]$|^(mutable|constexpr|noexcept)$/.test(last) || h.some((x, i) => i > assign && x.t === ']' && h[i + 1]?.t === '(')
    return lambda ? { kind: 'function', name: functionName(h, paren, assign) } : { kind: 'other' }
  }
  if (paren < 0) return { kind: 'other' }
  // Inside a constructor's initializer list a brace after a member's name initializes it.
  if (initList && /^[A-Za-z_>]/.test(last) && !/^(const|noexcept|override|final|try)$/.test(last)) return { kind: 'member-init' }
  return { kind: 'function', name: functionName(h, paren, -1) }
}

export function functionSpans(text) {
  const found = []
  const scopes = [{ kind: 'namespace', head: [] }]
  for (const tok of tokens(blank(text))) {
    const top = scopes[scopes.length - 1]
    const open = top.kind === 'namespace' || top.kind === 'class'
    if (tok.t === '{') {
      const { kind, name } = open ? classify(top.head) : { kind: 'other' }
      scopes.push({ kind, name, head: [], start: top.head[0]?.line ?? tok.line })
      if (open && kind !== 'member-init') top.head = []
    } else if (tok.t === '}') {
      const closed = scopes.length > 1 ? scopes.pop() : null
      if (closed?.kind === 'function') found.push({ name: closed.name, line: closed.start, lines: tok.line - closed.start + 1 })
      const parent = scopes[scopes.length - 1]
      if (closed?.kind === 'member-init') parent.head.push({ t: '}', line: tok.line })
      else if (closed?.kind !== 'class' && closed?.kind !== 'other') parent.head = []
    } else if (open) {
      if (tok.t === ';') top.head = []
      else if (top.kind === 'class' && tok.t === ':' && /^(public|private|protected)$/.test(top.head[top.head.length - 1]?.t) && top.head.length === 1) top.head = []
      else top.head.push(tok)
    }
  }
  return found
}
