#!/usr/bin/env python3
"""Holds every #include "..." of the tree to the module declarations.

The declarations are the vantora_module(), vantora_tests() and vantora_bench()
calls of the CMakeLists.txt files, the ones the build makes its targets from.
Fails, naming file:line, when
  - a module's code includes a module it does not declare in DEPS, a module of
    a higher layer, or test support;
  - a file named as test support (*_for_test.h, *_testing.h, test_fixture.h)
    sits in a production module rather than in a testing one;
  - a test (or test support) includes a module its test program does not link;
  - a declared dependency names no module, points to a higher layer, or closes
    a cycle;
  - a file defines a namespace other than its module's (module_namespace()) or
    one nested in it.
  --graph prints the modules layer by layer with what each uses.
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
LAYERS = ['kit', 'base', 'contracts', 'access', 'framework', 'service', 'programs']
SKIP_DIRS = {'.git', 'testdata', 'corpus', 'compat'}
TEST_SIDE = re.compile(r'_test\.cc$')
# Names that only test support takes; such a file lives in a testing module.
SUPPORT_NAME = re.compile(r'(_for_test\.(h|cc)|_testing\.h|test_fixture\.h)$')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
CALL = re.compile(r'\b(vantora_module|vantora_tests|vantora_bench)\s*\(([^)]*)\)', re.S)
KEYWORDS = {'LAYER', 'DIRS', 'DEPS', 'LIBS', 'TESTING', 'NAME', 'PLAIN'}

# Uses that still close a cycle, each to be broken; the check lets them pass
# and says so.
KNOWN_CYCLE_EDGES = set()

errors = []


def error(where, text):
    errors.append(f'{where}: {text}')


def walk(top):
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, ROOT)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith('build'))
        for name in sorted(filenames):
            yield ('' if rel == '.' else rel + '/') + name


def parse_args(tokens):
    args = {'_': []}
    key = '_'
    for tok in tokens:
        if tok in KEYWORDS:
            key = tok
            args.setdefault(key, [])
        else:
            args[key].append(tok)
    return args


class Module:
    def __init__(self, path, args, where, cmake_dir):
        self.path = path
        self.layer = (args.get('LAYER') or [''])[0]
        self.dirs = [path] + args.get('DIRS', [])
        self.deps = args.get('DEPS', [])
        self.testing = 'TESTING' in args
        self.where = where
        self.cmake_dir = cmake_dir


def read_declarations():
    modules, tests, benches = {}, {}, {}
    for rel in walk(ROOT):
        if os.path.basename(rel) != 'CMakeLists.txt':
            continue
        text = open(os.path.join(ROOT, rel)).read()
        text = re.sub(r'#[^\n]*', lambda m: ' ' * len(m.group(0)), text)
        cmake_dir = os.path.dirname(rel)
        for m in CALL.finditer(text):
            where = f'{rel}:{text.count(chr(10), 0, m.start()) + 1}'
            args = parse_args(m.group(2).split())
            if m.group(1) == 'vantora_module':
                path = args['_'][0]
                if path in modules:
                    error(where, f'module {path} declared twice')
                modules[path] = Module(path, args, where, cmake_dir)
                if modules[path].layer not in LAYERS:
                    error(where, f'module {path}: LAYER must be one of {" ".join(LAYERS)}')
            elif m.group(1) == 'vantora_tests':
                tests[cmake_dir] = (args.get('DEPS', []), where)
            else:
                source = os.path.join(cmake_dir, args['_'][1])
                benches[source] = (args.get('DEPS', []), where)
    return modules, tests, benches


def closure(modules, start):
    seen, todo = set(), list(start)
    while todo:
        path = todo.pop()
        if path in seen or path not in modules:
            continue
        seen.add(path)
        todo.extend(modules[path].deps)
    return seen


def check_graph(modules, tests, benches):
    for mod in modules.values():
        for dep in mod.deps:
            if dep not in modules:
                error(mod.where, f'{mod.path} uses {dep}, which is no module')
            elif not mod.testing and modules[dep].testing:
                error(mod.where, f'{mod.path} uses test support {dep}')
            elif not mod.testing and LAYERS.index(modules[dep].layer) > LAYERS.index(mod.layer):
                error(mod.where, f'{mod.path} ({mod.layer}) uses {dep} of the higher layer '
                      f'{modules[dep].layer}')
    for deps, where in list(tests.values()) + list(benches.values()):
        for dep in deps:
            if dep not in modules:
                error(where, f'{dep} is no module')
    for a, b in sorted(KNOWN_CYCLE_EDGES):
        if a not in modules or b not in modules[a].deps:
            error('scripts/check-modules.py', f'{a} -> {b} is no longer declared: take it '
                  'out of KNOWN_CYCLE_EDGES')
    # Depth-first search for a cycle among the declared uses.
    state = {}

    def visit(path, stack):
        state[path] = 1
        stack.append(path)
        for dep in modules[path].deps:
            if dep not in modules or (path, dep) in KNOWN_CYCLE_EDGES:
                continue
            if state.get(dep) == 1:
                cycle = stack[stack.index(dep):] + [dep]
                error(modules[path].where, 'cycle: ' + ' -> '.join(cycle))
            elif dep not in state:
                visit(dep, stack)
        stack.pop()
        state[path] = 2

    for path in sorted(modules):
        if path not in state:
            visit(path, [])


def check_includes(modules, tests, benches):
    dir_module = {}
    for mod in modules.values():
        for d in mod.dirs:
            dir_module[d] = mod.path
    tops = {p.split('/')[0] for p in dir_module}
    for rel in walk(ROOT):
        if not rel.endswith(('.h', '.cc')):
            continue
        folder = os.path.dirname(rel)
        owner = dir_module.get(folder)
        if rel in benches:
            allowed = closure(modules, benches[rel][0])
            kind = 'the benchmark'
        elif owner is None:
            error(rel, f'{folder} belongs to no module: declare it or join it to one')
            continue
        elif SUPPORT_NAME.search(rel) and not modules[owner].testing:
            error(rel, f'test support in the production module {owner}: move it to a testing '
                  'module beside it')
            continue
        elif TEST_SIDE.search(rel) or modules[owner].testing:
            deps, _ = tests.get(modules[owner].cmake_dir, ([], None))
            declared = [m.path for m in modules.values()
                        if m.cmake_dir == modules[owner].cmake_dir]
            allowed = closure(modules, declared + deps)
            kind = 'its test program'
        else:
            allowed = None
        with open(os.path.join(ROOT, rel), errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or '/' not in m.group(1):
                    continue
                used = dir_module.get(os.path.dirname(m.group(1)))
                where = f'{rel}:{number}'
                if used is None:
                    if m.group(1).split('/')[0] in tops:
                        error(where, f'{m.group(1)} is in no module')
                    continue
                if used == owner:
                    continue
                if allowed is not None:
                    if used not in allowed:
                        error(where, f'includes {used}, which {kind} does not link')
                    continue
                mod, dep = modules[owner], modules[used]
                if dep.testing:
                    error(where, f'{owner} includes test support {used}')
                elif used not in mod.deps:
                    error(where, f'{owner} includes {used}, which it does not declare')
                elif LAYERS.index(dep.layer) > LAYERS.index(mod.layer):
                    error(where, f'{owner} ({mod.layer}) includes {used} of the higher layer '
                          f'{dep.layer}')


# Namespaces follow folders. A module's namespace is vantora:: and its folder
# path with the layer's prefix shortened: commons/[pkg/][utils/|sysenv/]X is
# vantora::X, internal/app/[features/]X is vantora::app::X,
# base-application/X is vantora::baseapp::X, every other folder keeps its path
# (accessclient/utils/join is vantora::accessclient::utils::join, tests/system
# vantora::tests::system); a testing module is its neighbour's ::testing. Inside
# its namespace a module may nest others (a folder it joins, a detail one), none
# another module's. The runtime kit (commons/pkg/core) is vantora itself, base-application/baseapp the
# framework's vantora::baseapp; cmd/vantora is vantora::cmd.
NAMESPACE_EXCEPTIONS = {
    'commons/pkg/core': 'vantora',
    'base-application/baseapp': 'vantora::baseapp',
    'cmd/vantora': 'vantora::cmd',
}


def module_namespace(path):
    if path in NAMESPACE_EXCEPTIONS:
        return NAMESPACE_EXCEPTIONS[path]
    if path.endswith('/testing') and path != 'commons/testing':
        return module_namespace(path[:-len('/testing')]) + '::testing'
    parts = path.split('/')
    if parts[0] == 'commons':
        parts = parts[-1:]
    elif parts[:2] == ['internal', 'app']:
        parts = ['app'] + parts[3 if parts[2:3] == ['features'] else 2:]
    elif parts[0] == 'base-application':
        parts = ['baseapp'] + parts[1:]
    return '::'.join(['vantora'] + [p.replace('-', '_') for p in parts])


TOKEN = re.compile(r"""
  (?P<ws>\s+)
| (?P<comment>//[^\n]*|/\*.*?\*/)
| (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
| (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
| (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
| (?P<num>\.?\d(?:[eEpP][+-]|[\w.']|)*)
| (?P<id>[A-Za-z_]\w*)
| (?P<scope>::)
| (?P<punct>.)
""", re.S | re.X)


def tokens(text):
    """(kind, text, start, end) of each token of C++ text, comments and space left out."""
    out = []
    for m in TOKEN.finditer(text):
        kind = 'raw' if m.lastgroup == 'delim' else m.lastgroup
        if kind in ('ws', 'comment'):
            continue
        out.append((kind, m.group(0), m.start(), m.end()))
    return out


def namespace_blocks(toks):
    """Each named namespace definition: (token index of 'namespace', index past its
    name, the enclosing namespace as a tuple, its own name as a tuple). An anonymous
    namespace adds nothing to the name; a namespace alias or a using-directive is
    no definition."""
    out = []
    stack = []
    i = 0
    n = len(toks)
    while i < n:
        kind, text = toks[i][0], toks[i][1]
        if kind == 'id' and text == 'namespace' and not (i and toks[i - 1][1] == 'using'):
            j = i + 1
            name = []
            while j < n and (toks[j][0] == 'id' or toks[j][1] == '::'):
                if toks[j][0] == 'id' and toks[j][1] != 'inline':
                    name.append(toks[j][1])
                j += 1
            if j < n and toks[j][1] == '{':
                enclosing = tuple(x for entry in stack if entry for x in entry)
                if name:
                    out.append((i, j, enclosing, tuple(name)))
                stack.append(tuple(name))
                i = j + 1
                continue
            i = j
            continue
        if text == '{':
            stack.append(None)
        elif text == '}' and stack:
            stack.pop()
        i += 1
    return out


def check_namespaces(modules):
    """Every file of a module defines only its module's namespace, or one inside it
    that is no other module's."""
    dir_module = {}
    for mod in modules.values():
        for d in mod.dirs:
            dir_module[d] = mod
    roots = {tuple(module_namespace(m.path).split('::')): m.path for m in modules.values()}
    for rel in walk(ROOT):
        if not rel.endswith(('.h', '.cc')):
            continue
        mod = dir_module.get(os.path.dirname(rel))
        if mod is None:
            continue
        own = tuple(module_namespace(mod.path).split('::'))
        text = open(os.path.join(ROOT, rel), errors='replace').read()
        toks = tokens(text)
        for start, _, enclosing, name in namespace_blocks(toks):
            full = enclosing + name
            if full[0] != 'vantora':
                continue
            inside = full[:len(own)] == own
            if inside:
                # Not a deeper module's namespace (the kit's own is vantora).
                for k in range(len(own) + 1, len(full) + 1):
                    if roots.get(full[:k], mod.path) != mod.path:
                        inside = False
            if not inside:
                line = text.count('\n', 0, toks[start][2]) + 1
                error(f'{rel}:{line}', f'namespace {"::".join(full)} in {mod.path}, '
                      f'whose namespace is {"::".join(own)}')


def print_graph(modules):
    production = [m for m in modules.values() if not m.testing]
    used = {d for m in production for d in m.deps}
    edges = sum(len(m.deps) for m in production)
    print(f'{len(production)} modules in {len(LAYERS)} layers, {edges} uses '
          f'(and {len(modules) - len(production)} test-support modules)')
    for layer in reversed(LAYERS):
        mods = sorted((m for m in production if m.layer == layer), key=lambda m: m.path)
        print(f'\n[{layer}] {len(mods)} modules')
        for m in mods:
            print(f'  {m.path}' + (' <- unused' if m.path not in used and layer != 'programs'
                                   else ''))
            if m.deps:
                print('      uses ' + ' '.join(sorted(m.deps)))


def main():
    modules, tests, benches = read_declarations()
    check_graph(modules, tests, benches)
    check_includes(modules, tests, benches)
    check_namespaces(modules)
    if '--graph' in sys.argv[1:]:
        print_graph(modules)
    for a, b in sorted(KNOWN_CYCLE_EDGES):
        print(f'note: {a} -> {b} still closes a cycle', file=sys.stderr)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f'check-modules: {len(errors)} faults', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
