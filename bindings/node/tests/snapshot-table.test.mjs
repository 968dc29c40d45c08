import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { compareSnapshots, loadSnapshot, MAX_SNAPSHOT_BYTES, parseSnapshot, SnapshotError } from 'machprint';
import { caseContent, snapshotTable } from './helpers.mjs';

function verdict(read) {
  try {
    read();
    return 'accepted';
  } catch (error) {
    if (!(error instanceof SnapshotError)) throw error;  // every refusal is the package's own error
    return 'refused';
  }
}

test('the shared table of snapshot texts', () => {
  assert.equal(snapshotTable.max_bytes, MAX_SNAPSHOT_BYTES);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'machprint-'));
  try {
    const file = path.join(dir, 'snapshot.json');
    const wrong = [];
    for (const c of snapshotTable.cases) {
      const content = caseContent(c);
      fs.writeFileSync(file, content);
      const verdicts = new Set([verdict(() => loadSnapshot(file)), verdict(() => parseSnapshot(content))]);
      if (c.text !== undefined) verdicts.add(verdict(() => parseSnapshot(c.text)));
      if (verdicts.size !== 1 || !verdicts.has(c.verdict)) wrong.push([c.name, [...verdicts]]);
    }
    assert.deepEqual(wrong, []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the environment and identifier_rests_on are read as the table says', () => {
  for (const c of snapshotTable.cases.filter((x) => x.read !== undefined)) {
    const snapshot = parseSnapshot(c.text);
    const environment = snapshot.environment && {
      verdict: snapshot.environment.verdict, evidence: snapshot.environment.evidence,
      also_seen: snapshot.environment.alsoSeen, machine_id: snapshot.environment.machineId,
    };
    assert.deepEqual({ environment, identifier_rests_on: snapshot.identifierRestsOn }, c.read, c.name);
  }
});

test('only regular files are read, without waiting on a FIFO', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'machprint-'));
  try {
    const fifo = path.join(dir, 'fifo');
    execFileSync('mkfifo', [fifo]);  // nobody writes: an ordinary open would wait for ever
    for (const [file, reason] of [[fifo, /not a regular file/], ['/dev/zero', /not a regular file/],
                                  [dir, /directory/], [path.join(dir, 'missing'), /no such file/i]]) {
      assert.throws(() => loadSnapshot(file), (error) => error instanceof SnapshotError && reason.test(error.message));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('equal digests pair in order, the rest by position', () => {
  const snapshot = (digests) => ({
    format: 1, key_fingerprint: '3c'.repeat(16), identifier: '11'.repeat(16),
    components: digests.map((d, index) => ({ kind: 2, index, present: true, digest: d.repeat(16) })),
  });
  const comparison = compareSnapshots(snapshot(['a1', 'a2', 'a1', 'b1']), snapshot(['a1', 'c1', 'a1', 'a1']));
  assert.deepEqual(comparison.changes.map((c) => [c.component, c.change]), [['disk 2', 'changed'], ['disk 4', 'changed']]);
});
