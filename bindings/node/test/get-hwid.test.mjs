import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import * as machprint from 'machprint';
import { packageDir, requiredFile, runTool } from './helpers.mjs';

const IDENTIFIER = Buffer.from([...Array(16).keys()]).toString('hex');  // what the stand-in returns

function withFake(mode, call) {
  const saved = process.env.MACHPRINT_FAKE;
  process.env.MACHPRINT_FAKE = mode;
  try {
    return call(requiredFile('MACHPRINT_FAKE_LIBRARY'));
  } finally {
    if (saved === undefined) delete process.env.MACHPRINT_FAKE;
    else process.env.MACHPRINT_FAKE = saved;
  }
}

test('the identity is the one the tool prints', () => {
  const tool = JSON.parse(runTool('--json'));
  assert.deepEqual(machprint.getHwid(), {
    id: tool.id, status: tool.status, indicator: tool.indicator, virtualMachine: tool.virtual_machine,
  });
});

test('the library comes from the environment or the package', () => {
  const found = machprint.findLibrary();
  if (process.env.MACHPRINT_LIBRARY) {
    assert.equal(found, process.env.MACHPRINT_LIBRARY);
  } else {
    assert.equal(path.dirname(path.dirname(found)), path.join(packageDir, 'native'));
  }
  assert.ok(fs.existsSync(found));
});

test('CommonJS and the ES module are one package', () => {
  const cjs = createRequire(import.meta.url)('machprint');
  assert.equal(cjs.getHwid, machprint.getHwid);
  assert.deepEqual(Object.keys(cjs).sort(), Object.keys(machprint).filter((k) => k !== 'default').sort());
  const pkg = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  assert.equal(machprint.VERSION, pkg.version);
});

for (const [mode, indicator] of [['', 0], ['vm', 3]]) {
  test(`results of the stand-in library (${mode || 'default'})`, () => {
    const identity = withFake(mode, (library) => machprint.getHwid({ library }));
    assert.deepEqual(identity, {
      id: IDENTIFIER, status: identity.status, indicator, virtualMachine: indicator !== 0,
    });
    assert.equal(machprint.unmask(identity.id, identity.status), indicator);
  });
}

for (const [mode, message, indicator] of [
  ['fail', /could not compute/, 5],
  // 0x100 in the result register: the one-byte result is false.
  ['wide-false', /could not compute/, 5],
  ['other-mask', /other positions/, null],
]) {
  test(`failure of the stand-in library (${mode})`, () => {
    assert.throws(() => withFake(mode, (library) => machprint.getHwid({ library })), (error) => {
      assert.ok(error instanceof machprint.MachprintError);
      assert.match(error.message, message);
      assert.equal(error.indicator, indicator);
      return true;
    });
  });
}

test('other positions can be given', () => {
  const identity = withFake('other-mask', (library) => machprint.getHwid({ library, positions: [0, 1, 2, 3, 4, 5] }));
  assert.equal(identity.indicator, 0);
});

for (const [library, message] of [['/nonexistent/libmachprint.so.1', /cannot load/], ['libc.so.6', /does not export GetHwid/]]) {
  test(`an unusable library throws (${library})`, () => {
    assert.throws(() => machprint.getHwid({ library }), message);
  });
}
