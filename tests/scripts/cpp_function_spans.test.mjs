// The C++ functions the length check measures, read from small sources.
import assert from 'node:assert/strict'
import { test } from 'node:test'

import { functionSpans } from '../../scripts/cpp-function-spans.mjs'

const body = (n) => Array.from({ length: n }, (_, i) => `    x += ${i};`).join('\n')

test('functions and what is no function', () => {
  const cases = [
    // source, the functions as name:first line:lines, why
    [`int f(int a) {\n${body(3)}\n}\n`, ['f:1:5'], 'a free function'],
    [`namespace a {\nnamespace {\nvoid g() {\n}\n}  // namespace\n}\n`, ['g:3:2'], 'inside namespaces'],
    [`struct S {\n    int m() const { return 1; }\n    int v{3};\n};\n`, ['m:2:1'], 'a method in a class; a member initializer is none'],
    [`template <class T>\nT h(T t) {\n    return t;\n}\n`, ['h:1:4'], 'a template counts from its template line'],
    [`template <class T>\nclass C {\n    void k() {}\n};\n`, ['k:3:1'], 'a class template is a class'],
    [`A::A(int v)\n    : a_{v}, b_(v) {\n    go();\n}\n`, ['A::A:1:4'], 'a constructor with brace initializers'],
    [`const std::map<int, int> kTable = {\n    {1, 2},\n    {3, 4},\n};\n`, [], 'an initializer table'],
    [`const auto run = [](int x) {\n    return x;\n};\n`, ['run (lambda):1:3'], 'a lambda at namespace scope'],
    [`void p() {\n    auto l = [] {\n        return 1;\n    };\n}\n`, ['p:1:5'], 'a lambda inside counts to its function'],
    [`void q() {\n    const char* s = "}{";\n    char c = '{';\n    // }\n    /* { */\n}\n`, ['q:1:6'], 'braces in literals and comments'],
    [`auto r = R"x(\n}\n)x";\nvoid t() {\n}\n`, ['t:4:2'], 'a raw string'],
    [`#define M(x) {\nvoid u() {\n}\n`, ['u:2:2'], 'a preprocessor line'],
    [`__attribute__((target("avx2"))) inline void w() {\n}\n`, ['w:1:2'], 'an attribute before a function'],
    [`bool operator==(const A& a, const A& b) {\n    return true;\n}\n`, ['operator==:1:3'], 'an operator'],
    [`struct F {\n    int operator()(int v) const {\n        return v;\n    }\n    ~F() {}\n};\n`, ['operator():2:3', '~F:5:1'], 'a call operator and a destructor'],
    [`enum class E : int {\n    a,\n};\nint n = 1'000'000;\nvoid z() {\n}\n`, ['z:5:2'], 'an enum and digit separators'],
    [`class D : public B {\npublic:\n    D() : B() {}\nprivate:\n    void y() {\n    }\n};\n`, ['D:3:1', 'y:5:2'], 'access labels'],
  ]
  for (const [source, expected, why] of cases) {
    const got = functionSpans(source).map((f) => `${f.name}:${f.line}:${f.lines}`)
    assert.deepEqual(got, expected, why)
  }
})

test('a long function spans every line', () => {
  const [f] = functionSpans(`// head\nvoid big()\n{\n${body(90)}\n}\n`)
  assert.equal(f.lines, 93)
  assert.equal(f.line, 2)
})
