// The Node example of README.md's "Calling GetHwid", run as written, and the
// TypeScript declarations checked against a program that uses them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { getHwidSync } from 'machprint';
import { packageDir, readmeExample } from './helpers.mjs';

function scratch(run) {
  // A program outside the package that finds it as node_modules/machprint.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'machprint-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(packageDir, path.join(dir, 'node_modules', 'machprint'), 'dir');
    return run(dir);
  } finally {
    fs.rmSync(dir, { recursive: true });
  }
}

test('the README example runs', () => {
  const example = readmeExample('js');
  assert.equal(example.trim().split('\n').length, 3);
  const output = scratch((dir) => {
    fs.writeFileSync(path.join(dir, 'example.mjs'), example);
    return execFileSync(process.execPath, [path.join(dir, 'example.mjs')], { encoding: 'utf8' });
  });
  assert.equal(output.split(' ')[0], getHwidSync().id);
});

test('the TypeScript declarations describe the API', () => {
  const tsc = path.join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');
  const program = `
    import { compareSnapshots, getHwid, getHwidSync, Identity, MachprintError, sameMachine, unmask } from 'machprint';
    import machprintCjs = require('machprint');
    const me: Identity = getHwidSync({ positions: [3, 11, 7, 14, 0, 9] });
    const later: Promise<Identity> = getHwid({ library: 'libmachprint.so.1' });
    const indicator: number | null = unmask(me.id, me.status);
    const changed: string[] = compareSnapshots('{}', '{}').changed;
    const same: boolean = sameMachine('{}', '{}', { minMatching: 3 });
    const error: MachprintError = new MachprintError('x');
    const flag: boolean = machprintCjs.getHwidSync().virtualMachine;
    const aliased: Promise<Identity> = machprintCjs.machineId();
    export { indicator, changed, same, error, flag, later, aliased };
  `;
  scratch((dir) => {
    fs.writeFileSync(path.join(dir, 'check.mts'), program.replace(/import machprintCjs.*\n/, "import machprintCjs from 'machprint';\n"));
    fs.writeFileSync(path.join(dir, 'check.cts'), program);
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { noEmit: true, strict: true, module: 'node16', moduleResolution: 'node16', types: [] },
      files: ['check.mts', 'check.cts'],
    }));
    try {
      execFileSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8', stdio: 'pipe' });
    } catch (error) {
      assert.fail(`tsc: ${error.stdout}${error.stderr}`);
    }
  });
});
