import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import * as machprint from 'machprint';
import { packageDir, requiredFile, runTool } from './helpers.mjs';

const IDENTIFIER = Buffer.from([...Array(16).keys()]).toString('hex');  // what the stand-in returns

async function withFakeAsync(mode, call) {
  const saved = process.env.MACHPRINT_FAKE;
  process.env.MACHPRINT_FAKE = mode;
  try {
    return await call(requiredFile('MACHPRINT_FAKE_LIBRARY'));
  } finally {
    if (saved === undefined) delete process.env.MACHPRINT_FAKE;
    else process.env.MACHPRINT_FAKE = saved;
  }
}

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

test('the identity is the one the tool prints, by either call', async () => {
  const tool = JSON.parse(runTool('--json'));
  const expected = { id: tool.id, status: tool.status, indicator: tool.indicator, virtualMachine: tool.virtual_machine };
  assert.deepEqual(machprint.getHwidSync(), expected);
  const pending = machprint.getHwid();
  assert.ok(pending instanceof Promise);
  assert.deepEqual(await pending, expected);
  // Several calls at once are served in turn.
  assert.deepEqual(await Promise.all([machprint.getHwid(), machprint.machineId()]), [expected, expected]);
  assert.deepEqual(machprint.machineIdSync(), expected);
});

test('the asynchronous call does not block the event loop', async () => {
  let ticks = 0;
  const timer = setInterval(() => { ticks += 1; }, 1);
  try {
    // The stand-in library sleeps in GetHwid when asked: the main thread keeps running meanwhile.
    await withFakeAsync('slow', (library) => machprint.getHwid({ library }));
  } finally {
    clearInterval(timer);
  }
  assert.ok(ticks > 0, 'no timer ran while GetHwid was under way');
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
  test(`results of the stand-in library (${mode || 'default'})`, async () => {
    const identity = withFake(mode, (library) => machprint.getHwidSync({ library }));
    assert.deepEqual(await withFakeAsync(mode, (library) => machprint.getHwid({ library })), identity);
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
  test(`failure of the stand-in library (${mode})`, async () => {
    const expected = (error) => {
      assert.ok(error instanceof machprint.MachprintError);
      assert.match(error.message, message);
      assert.equal(error.indicator, indicator);
      return true;
    };
    assert.throws(() => withFake(mode, (library) => machprint.getHwidSync({ library })), expected);
    await assert.rejects(withFakeAsync(mode, (library) => machprint.getHwid({ library })), expected);
  });
}

test('other positions can be given', () => {
  const identity = withFake('other-mask', (library) => machprint.getHwidSync({ library, positions: [0, 1, 2, 3, 4, 5] }));
  assert.equal(identity.indicator, 0);
});

// The Windows copies come from the release zips (bindings/release-natives puts them in).
const windowsCopies = fs.existsSync(path.join(packageDir, 'native', 'win32-x64', 'machprint.dll'));
const noWindowsCopies = !windowsCopies && 'the package carries no Windows DLLs: run bindings/release-natives';

for (const [library, message, skip] of [
  ['/nonexistent/libmachprint.so.1', /tried \/nonexistent\/libmachprint.so.1: no such file/],
  ['libc.so.6', /tried libc.so.6 \(the system's search\): does not export GetHwid/],
  [path.join(packageDir, 'native', 'win32-x64', 'machprint.dll'), /machprint.dll: cannot be loaded: /, noWindowsCopies],
]) {
  test(`an unusable library throws (${path.basename(library)})`, { skip }, async () => {
    assert.throws(() => machprint.getHwidSync({ library }), message);
    await assert.rejects(machprint.getHwid({ library }), message);
  });
}

test('without MACHPRINT_LIBRARY the package copy comes first, then the system search', () => {
  const saved = process.env.MACHPRINT_LIBRARY;
  delete process.env.MACHPRINT_LIBRARY;
  try {
    assert.deepEqual(machprint.libraryCandidates(), [machprint.bundledLibrary(), 'libmachprint.so.1']);
    assert.deepEqual(machprint.libraryCandidates('/x/lib.so'), ['/x/lib.so']);
  } finally {
    if (saved !== undefined) process.env.MACHPRINT_LIBRARY = saved;
  }
});

test('the package picks the copy of each platform it carries', { skip: noWindowsCopies }, () => {
  // The platform stubbed: which file each Node would load, and that the package holds it.
  for (const [platform, arch, file, machine] of [
    ['win32', 'ia32', 'native/win32-ia32/machprint.dll', 'Intel 80386'],
    ['win32', 'x64', 'native/win32-x64/machprint.dll', 'x86-64'],
    ['linux', 'x64', 'native/linux-x64/libmachprint.so.1', 'x86-64'],
    ['linux', 'arm64', 'native/linux-arm64/libmachprint.so.1', 'ARM aarch64'],
  ]) {
    const found = machprint.bundledLibrary(platform, arch);
    assert.equal(found, path.join(packageDir, ...file.split('/')));
    assert.ok(fs.existsSync(found), `the package lacks ${file}`);
    assert.match(execFileSync('file', ['-b', found], { encoding: 'utf8' }), new RegExp(machine));
  }
  // cdecl on every platform, 32-bit Windows included, and a one-byte result.
  assert.match(machprint.GET_HWID_PROTOTYPE, /^bool __cdecl GetHwid\(/);
});
