import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ASK_FOR_PROOF, DEFAULT_THRESHOLD, MATCH_WEIGHTS, parseSnapshot, sameMachine, SnapshotError,
         weighSameMachine } from 'machprint';
import { expandVerdictSnapshot as expand, verdicts } from './helpers.mjs';

test('the shared verdict table', () => {
  const wrong = [];
  for (const c of verdicts.cases) {
    const options = { anchor: c.anchor === undefined ? null : c.anchor };
    if (c.threshold !== undefined) options.threshold = c.threshold;
    const got = weighSameMachine(expand(c.before), expand(c.after), options);
    const picked = { answer: got.answer, score: got.score, weights: got.weights };
    const expected = { answer: c.answer, score: c.score, weights: c.weights };
    if (JSON.stringify(picked) !== JSON.stringify(expected)) wrong.push([c.name, picked]);
    // The same from the JSON text.
    const fromText = weighSameMachine(JSON.stringify(expand(c.before)), JSON.stringify(expand(c.after)), options);
    assert.equal(fromText.answer, got.answer, c.name);
  }
  assert.deepEqual(wrong, []);
});

test('the table holds the package\'s weights and threshold', () => {
  assert.equal(verdicts.default_threshold, DEFAULT_THRESHOLD);
  assert.deepEqual(JSON.parse(JSON.stringify(MATCH_WEIGHTS)), verdicts.weights);
});

test('sameMachine keeps its meaning beside weighSameMachine', () => {
  const c = verdicts.cases.find((x) => x.name.startsWith('a Linux virtual machine seen again'));
  assert.equal(sameMachine(expand(c.before), expand(c.after)), true);
  assert.equal(weighSameMachine(expand(c.before), expand(c.after)).answer, ASK_FOR_PROOF);
});

test('a threshold that is not a whole number of at least 1, or an anchor that is not a boolean, is refused', () => {
  const snapshot = expand(verdicts.cases[0].before);
  for (const threshold of [0, -1, 1.5, '12', true]) {
    assert.throws(() => weighSameMachine(snapshot, snapshot, { threshold }), RangeError);
  }
  for (const anchor of ['yes', 1, {}]) assert.throws(() => weighSameMachine(snapshot, snapshot, { anchor }), TypeError);
  const other = { ...snapshot, key_fingerprint: '3d'.repeat(16) };
  assert.throws(() => weighSameMachine(snapshot, other), SnapshotError);
});

test('the platform member is read leniently', () => {
  const snapshot = expand(verdicts.cases[0].before);
  for (const [value, read] of [['linux', 'linux'], ['beos', 'beos'], [7, null], [null, null], [[], null]]) {
    assert.equal(parseSnapshot({ ...snapshot, platform: value }).platform, read);
  }
  const { platform, ...old } = snapshot;  // eslint-disable-line no-unused-vars
  assert.equal(parseSnapshot(old).platform, null);
});
