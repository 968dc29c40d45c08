// The tables of bindings/README.md, as far as they concern this package:
// each name in the Node column exists, and each operation and error named
// there is called here over the shared cases (bindings/testing/cases.json, and
// verdicts.json for the weighted decision) through the names of the table.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import * as machprint from 'machprint';
import { cases, expandSnapshot, expandVerdictSnapshot, repository, requiredFile, verdicts } from './helpers.mjs';

const COLUMN = 2;  // Operation | Python | Node | .NET

// {key: [cells]} of every row of the tables that starts with a `key`.
const rows = {};
for (const line of fs.readFileSync(path.join(repository, 'bindings', 'README.md'), 'utf8').split('\n')) {
  if (!line.startsWith('| `')) continue;
  const cells = line.trim().replace(/^\||\|$/g, '').split('|').map((cell) => cell.trim());
  rows[cells[0].match(/`(\w+)`/)[1]] = cells;
}

// The names a cell gives, return types left out.
function names(cell) {
  return [...cell.replace(/→[^;]*/g, '').matchAll(/`([A-Za-z_][\w.]*)(\((.*?)\))?`/g)].map((m) => m[1]);
}

// The package's export of each name in the row's Node cell (all must exist).
function named(key) {
  const found = names(rows[key][COLUMN]).map((name) => {
    assert.ok(name in machprint, `bindings/README.md names ${name}, which the package does not export`);
    return machprint[name];
  });
  assert.ok(found.length > 0, `no Node name in the row ${key}`);
  return found;
}

// The error class (or the value) the errors table names for this package.
function error(key) {
  const [name] = names(rows[key][COLUMN]);
  if (name === 'null') return null;
  const found = machprint[name] ?? globalThis[name];
  assert.equal(typeof found, 'function', `${name} is no error class`);
  return found;
}

// The stand-in library answering as MACHPRINT_FAKE=mode says (undefined: the plain answer) until call settles.
async function withFake(mode, call) {
  const saved = process.env.MACHPRINT_FAKE;
  if (mode === undefined) delete process.env.MACHPRINT_FAKE;
  else process.env.MACHPRINT_FAKE = mode;
  try {
    return await call(requiredFile('MACHPRINT_FAKE_LIBRARY'));
  } finally {
    if (saved === undefined) delete process.env.MACHPRINT_FAKE;
    else process.env.MACHPRINT_FAKE = saved;
  }
}

const pairs = () => cases.snapshot_cases.map((c) => [c, expandSnapshot(c.before ?? cases.snapshot_before),
                                                     expandSnapshot(c.after)]);
// A case's arguments: its positions, or the cases' default ones (a build may have others).
const unmaskArguments = (c) => [c.id, c.status, c.positions ?? cases.default_mask_positions];
const IDENTIFIER = '000102030405060708090a0b0c0d0e0f';  // what the stand-in returns

const runners = {
  async get_hwid() {
    for (const getHwid of named('get_hwid')) {
      const result = await withFake(undefined, (library) => getHwid({ library }));
      assert.deepEqual([result.id, result.indicator, result.virtualMachine], [IDENTIFIER, 0, false]);
      // The stand-in masks with the build's positions.
      assert.equal(machprint.unmask(result.id, result.status, machprint.MASK_POSITIONS), 0);
    }
  },
  unmask() {
    for (const unmask of named('unmask')) {
      for (const c of cases.unmask) {
        assert.equal(unmask(...unmaskArguments(c)), c.indicator, JSON.stringify(c));
        const [, , ...rest] = unmaskArguments(c);
        assert.equal(unmask(Buffer.from(c.id, 'hex'), new Uint8Array(Buffer.from(c.status, 'hex')), ...rest), c.indicator);
      }
    }
  },
  parse_snapshot() {
    const before = expandSnapshot(cases.snapshot_before);
    for (const parse of named('parse_snapshot')) {
      for (const form of [before, JSON.stringify(before), new TextEncoder().encode(JSON.stringify(before))]) {
        assert.equal(parse(form).identifier, '11'.repeat(16));
      }
      for (const c of cases.bad_snapshots) assert.throws(() => parse(c.snapshot), error('not_a_snapshot'), c.name);
    }
  },
  load_snapshot() {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'machprint-parity-'));
    try {
      const file = path.join(directory, 'snapshot.json');
      fs.writeFileSync(file, JSON.stringify(expandSnapshot(cases.snapshot_before)));
      for (const load of named('load_snapshot')) {
        assert.equal(load(file).identifier, '11'.repeat(16));
        assert.throws(() => load(path.join(directory, 'missing.json')), error('not_a_snapshot'));
      }
    } finally {
      fs.rmSync(directory, { recursive: true, force: true });
    }
  },
  compare_snapshots() {
    for (const compare of named('compare_snapshots')) {
      for (const [c, before, after] of pairs()) {
        for (const [a, b] of [[before, after], [JSON.stringify(before), JSON.stringify(after)],
          [machprint.parseSnapshot(before), machprint.parseSnapshot(after)]]) {
          const result = compare(a, b);
          assert.deepEqual(result.changes.map((x) => [x.component, x.change]), c.changes, c.name);
          assert.deepEqual([result.sameIdentifier, result.sameInstance], [c.same_identifier, c.same_instance], c.name);
        }
      }
      const before = expandSnapshot(cases.snapshot_before);
      assert.throws(() => compare(before, expandSnapshot(cases.snapshot_before, '4d')), error('not_a_snapshot'));
    }
  },
  same_machine() {
    for (const sameMachine of named('same_machine')) {
      for (const [c, before, after] of pairs()) {
        assert.equal(sameMachine(before, after), c.same_machine, c.name);
        assert.equal(sameMachine(machprint.parseSnapshot(before), JSON.stringify(after)), c.same_machine, c.name);
      }
    }
  },
  weigh_same_machine() {
    for (const weigh of named('weigh_same_machine')) {
      for (const c of verdicts.cases) {
        const options = { anchor: c.anchor ?? null };
        if (c.threshold !== undefined) options.threshold = c.threshold;
        const before = expandVerdictSnapshot(c.before);
        const after = expandVerdictSnapshot(c.after);
        for (const [a, b] of [[before, after], [JSON.stringify(before), JSON.stringify(after)],
          [machprint.parseSnapshot(before), machprint.parseSnapshot(after)]]) {
          const verdict = weigh(a, b, options);
          assert.deepEqual([verdict.answer, verdict.score, verdict.weights], [c.answer, c.score, c.weights], c.name);
        }
      }
      const snapshot = expandVerdictSnapshot(verdicts.cases[0].before);
      assert.throws(() => weigh(snapshot, snapshot, { threshold: 0 }), error('malformed'));
      assert.throws(() => weigh(snapshot, { ...snapshot, key_fingerprint: '4d'.repeat(16) }), error('not_a_snapshot'));
    }
  },
  async mask_positions() {
    const me = await withFake(undefined, (library) => machprint.getHwidSync({ library }));
    for (const positions of named('mask_positions')) {
      assert.equal(new Set(positions).size, 6);
      assert.equal(machprint.unmask(me.id, me.status, positions), 0);
    }
  },
  async no_identifier() {
    await assert.rejects(withFake('fail', (library) => machprint.getHwidSync({ library })), error('no_identifier'));
    await assert.rejects(withFake('fail', (library) => machprint.getHwid({ library })), error('no_identifier'));
    assert.throws(() => machprint.getHwidSync({ library: path.join(os.tmpdir(), 'missing', 'libmachprint.so.1') }),
                  error('no_identifier'));
  },
  malformed() {
    const [{ id, status }] = cases.unmask;
    for (const args of [[id.slice(1), status], [id, '08x7'], [BigInt('0x' + id), status],
      [id, status, [0, 1, 2, 3, 4, 16]], [id, status, [0, 1, 2]]]) {
      assert.throws(() => machprint.unmask(...args), error('malformed'), JSON.stringify(String(args)));
    }
  },
  not_a_snapshot() {
    for (const text of ['', 'not json', '[]']) assert.throws(() => machprint.parseSnapshot(text), error('not_a_snapshot'));
    assert.ok(new (error('not_a_snapshot'))('x') instanceof error('no_identifier'));
  },
  refused() {
    const refused = cases.unmask.filter((c) => c.indicator === null);
    assert.ok(refused.length > 0);
    for (const c of refused) assert.equal(machprint.unmask(...unmaskArguments(c)), error('refused'));
  },
};

test('every row of the tables is called here', () => {
  assert.deepEqual(Object.keys(rows).sort(), Object.keys(runners).sort());
});

for (const [key, run] of Object.entries(runners)) {
  test(`${key} over the shared cases, by the names of bindings/README.md`, async () => { await run(); });
}
