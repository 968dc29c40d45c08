import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { compareSnapshots, getHwidSync, loadSnapshot, MASK_POSITIONS, parseSnapshot, sameMachine, SnapshotError,
  unmask } from 'machprint';
import { cases, expandSnapshot, runTool } from './helpers.mjs';

test('unmask cases', () => {
  for (const c of cases.unmask) {
    const positions = c.positions || cases.default_mask_positions;
    assert.equal(unmask(c.id, c.status, positions), c.indicator, JSON.stringify(c));
    assert.equal(unmask(Buffer.from(c.id, 'hex'), Buffer.from(c.status, 'hex'), positions), c.indicator);
  }
});

test('the default positions are the build\'s', () => {
  assert.equal(new Set(MASK_POSITIONS).size, 6);
  const id = Buffer.from([...Array(16).keys()]);
  const [a, b, c, d, e, f] = MASK_POSITIONS;
  const status = Buffer.from([1 ^ ((id[a] + id[b]) & 0xff) ^ id[c], 4 ^ ((id[d] - id[e]) & 0xff) ^ id[f]]);
  assert.equal(unmask(id, status), 4);
});

for (const [id, status, positions] of [
  ['00'.repeat(15), '0807', [3, 11, 7, 14, 0, 9]],
  ['zz'.repeat(16), '0807', [3, 11, 7, 14, 0, 9]],
  [new Uint8Array(17), new Uint8Array(2), [3, 11, 7, 14, 0, 9]],
  ['00'.repeat(16), '08', [3, 11, 7, 14, 0, 9]],
  ['00'.repeat(16), '0807', [3, 11, 7, 14, 0]],
  ['00'.repeat(16), '0807', [3, 11, 7, 14, 0, 16]],
  ['00'.repeat(16), '0807', [3, 11, 7, 14, 0, 1.5]],
]) {
  test(`malformed unmask arguments throw (${JSON.stringify([id, status, positions])})`, () => {
    assert.throws(() => unmask(id, status, positions), RangeError);
  });
}

test('comparison cases', () => {
  for (const c of cases.snapshot_cases) {
    const before = expandSnapshot(c.before || cases.snapshot_before);
    const after = expandSnapshot(c.after);
    const result = compareSnapshots(before, JSON.stringify(after));
    assert.deepEqual(result.changes.map((x) => [x.component, x.change]), c.changes, c.name);
    for (const kind of ['changed', 'added', 'removed']) {
      assert.deepEqual(result[kind], c.changes.filter(([, change]) => change === kind).map(([name]) => name));
    }
    assert.equal(result.identifierChanged, after.identifier !== before.identifier);
    assert.equal(result.sameIdentifier, c.same_identifier, c.name);
    assert.equal(result.sameInstance, c.same_instance, c.name);
    assert.equal(sameMachine(before, after), c.same_machine, c.name);
  }
});

test('sameMachine takes the number of matches', () => {
  const before = expandSnapshot(cases.snapshot_before);
  const after = expandSnapshot(cases.snapshot_cases.find((c) => c.name === 'second disk replaced').after);
  assert.equal(sameMachine(before, after, { minMatching: 5 }), true);
  assert.equal(sameMachine(before, after, { minMatching: 6 }), false);
  assert.throws(() => sameMachine(before, after, { minMatching: 0 }), RangeError);
});

test('bad snapshots are refused', () => {
  for (const c of cases.bad_snapshots) {
    assert.throws(() => parseSnapshot(c.snapshot), SnapshotError, c.name);
  }
  for (const text of ['', 'not json', 'null']) assert.throws(() => parseSnapshot(text), SnapshotError);
});

test('snapshots of builds with other keys are not compared', () => {
  const before = expandSnapshot(cases.snapshot_before);
  const other = expandSnapshot(cases.snapshot_before, '3d');
  for (const compare of [compareSnapshots, sameMachine]) {
    assert.throws(() => compare(before, other), /different digest keys/);
  }
});

test('a snapshot of the tool', () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'machprint-')), 'snapshot.json');
  try {
    runTool('explain', '--save', file);
    const snapshot = loadSnapshot(file);
    assert.equal(snapshot.identifier, getHwidSync().id);
    const saved = JSON.parse(fs.readFileSync(file, 'utf8')).components;
    assert.deepEqual(snapshot.components.map((c) => c.name), saved.map((c) => c.name));
    assert.deepEqual(compareSnapshots(fs.readFileSync(file, 'utf8'), snapshot).changes, []);
    assert.equal(sameMachine(snapshot, snapshot), true);
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true });
  }
});
