// Shared by the tests: the cases of bindings/testing/cases.json and verdicts.json,
// the stand-in library and the tool of the build under test.
//
// The CMake build stages the package with tests/build-paths.json and
// tests/cases.json, so that `npm ci && npm test` there needs no settings.
// The environment overrides them (scripts/checks/packages sets it):
//   MACHPRINT_LIBRARY        the library under test (unset: the package's own copy)
//   MACHPRINT_FAKE_LIBRARY   the stand-in library (bindings/testing/fake_machprint.c)
//   MACHPRINT_TOOL           the machprint tool of the same build
//   MACHPRINT_SOURCE_DIR     the repository, when the tests do not lie inside it
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const packageDir = path.resolve(here, '..');
const staged = fs.existsSync(path.join(here, 'build-paths.json'))
  ? JSON.parse(fs.readFileSync(path.join(here, 'build-paths.json'), 'utf8')) : {};
const fromBuild = { MACHPRINT_TOOL: staged.tool, MACHPRINT_FAKE_LIBRARY: staged.fakeLibrary };
export const repository = process.env.MACHPRINT_SOURCE_DIR || staged.sourceDir || path.resolve(packageDir, '..', '..');
const casesFile = fs.existsSync(path.join(here, 'cases.json'))
  ? path.join(here, 'cases.json') : path.join(repository, 'bindings', 'testing', 'cases.json');
export const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));

export function requiredFile(variable) {
  const value = process.env[variable] || fromBuild[variable];
  if (!value || !fs.existsSync(value)) {
    throw new Error(`${variable} must name a file of the build under test (the staged package's ` +
                    'tests/build-paths.json names it)');
  }
  return value;
}

export function runTool(...args) {
  return execFileSync(requiredFile('MACHPRINT_TOOL'), args, { encoding: 'utf8' });
}

// The short form of cases.json as the snapshot JSON the tool writes.
export function expandSnapshot(short, key = '3c') {
  return {
    format: 1,
    key_fingerprint: key.repeat(16),
    identifier: short.identifier.repeat(16),
    components: short.components.map(([kind, index, digest]) => ({
      kind, index, present: digest !== null, digest: digest === null ? null : digest.repeat(16), warnings: [],
    })),
    warnings: [],
  };
}

// The weighted same-machine verdicts every package gives alike (bindings/testing/verdicts.json).
export const verdicts = JSON.parse(fs.readFileSync(path.join(repository, 'bindings', 'testing', 'verdicts.json'), 'utf8'));

// The short form of verdicts.json as the snapshot JSON the tool writes.
export function expandVerdictSnapshot(short) {
  const snapshot = {
    format: 1,
    key_fingerprint: '3c'.repeat(16),
    identifier: short.identifier.repeat(16),
    components: short.components.map(([kind, index, digest]) => ({
      kind, index, present: digest !== null, digest: digest === null ? null : digest.repeat(16),
    })),
  };
  if (short.platform !== undefined) snapshot.platform = short.platform;
  if (short.environment !== undefined) snapshot.environment = { verdict: short.environment };
  return snapshot;
}

// The example of README.md's "Calling GetHwid" in `language`.
export function readmeExample(language) {
  const readme = fs.readFileSync(path.join(repository, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('\n## Calling GetHwid'));
  return section.match(new RegExp('```' + language + '\\n([\\s\\S]*?)```'))[1];
}

// The table of snapshot texts every reader must judge alike (bindings/testing/snapshots.json).
export const snapshotTable = JSON.parse(fs.readFileSync(path.join(repository, 'bindings', 'testing', 'snapshots.json'),
                                                        'utf8'));

// A case's file content: `text` (UTF-8), `hex` or `pieces` ([text, count] each).
export function caseContent(c) {
  if (c.text !== undefined) return Buffer.from(c.text, 'utf8');
  if (c.hex !== undefined) return Buffer.from(c.hex, 'hex');
  return Buffer.concat(c.pieces.map(([text, count]) => Buffer.from(text.repeat(count), 'utf8')));
}
