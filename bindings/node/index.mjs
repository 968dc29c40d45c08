// The ES module of machprint: the same API as the CommonJS module (index.cjs).
import machprint from './index.cjs';

export const {
  VERSION,
  MASK_POSITIONS,
  LIBRARY_ENVIRONMENT_VARIABLE,
  SNAPSHOT_FORMAT,
  STABLE_KINDS,
  ComponentKind,
  MachprintError,
  SnapshotError,
  findLibrary,
  getHwid,
  unmask,
  parseSnapshot,
  loadSnapshot,
  compareSnapshots,
  sameMachine,
} = machprint;
export default machprint;
