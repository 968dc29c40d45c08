// Types of the machprint package (CommonJS index.cjs and ES module index.mjs).

/** What GetHwid returned. */
export interface Identity {
  /** The identifier: 32 lowercase hex digits. */
  id: string;
  /** The masked status pair, 4 hex digits, as the client sends it to the server. */
  status: string;
  /** The unmasked virtual-machine indicator byte: 0 = no virtual machine indicated. */
  indicator: number;
  /** Whether the indicator is nonzero. */
  virtualMachine: boolean;
}

export interface GetHwidOptions {
  /** The library file; default: MACHPRINT_LIBRARY, the package's own copy, then the system's search. */
  library?: string;
  /** The mask positions of the build that made the library (default MASK_POSITIONS). */
  positions?: readonly number[];
}

export declare class MachprintError extends Error {
  constructor(message: string, indicator?: number | null);
  /** The unmasked virtual-machine indicator a failed call reported, or null. */
  readonly indicator: number | null;
}

export declare class SnapshotError extends MachprintError {
  constructor(message: string);
}

export declare const VERSION: string;
/** The status-pair mask positions a..f of the build that made this package. */
export declare const MASK_POSITIONS: readonly number[];
export declare const LIBRARY_ENVIRONMENT_VARIABLE: 'MACHPRINT_LIBRARY';
export declare const SNAPSHOT_FORMAT: 1;
/** The largest snapshot file or text read: 1 MiB. */
export declare const MAX_SNAPSHOT_BYTES: number;

export declare const ComponentKind: Readonly<{
  FIRMWARE: 1;
  DISK: 2;
  DISK_SIZE: 3;
  MEMORY: 4;
  PROCESSOR_COUNT: 5;
  PROCESSOR_IDENTIFICATION: 6;
  ADAPTER: 7;
  COMPUTER_NAME: 8;
  MACHINE_SID: 9;
  VIRTUAL_MACHINE_INDICATOR: 10;
  TPM_ENDORSEMENT_KEY: 11;
  VM_GENERATION_ID: 12;
  CONTAINER_ID: 13;
}>;
export type ComponentKindNumber = (typeof ComponentKind)[keyof typeof ComponentKind];

/** The components sameMachine counts by default. */
export declare const STABLE_KINDS: readonly ComponentKindNumber[];
/** The instance kinds (VM generation ID, container ID): outside the identifier, they tell clones apart. */
export declare const INSTANCE_KINDS: readonly ComponentKindNumber[];

export interface Component {
  kind: ComponentKindNumber;
  /** Which disk or adapter, from 0; 0 for the others. */
  index: number;
  present: boolean;
  /** "firmware", "disk 1", "disk 1 size", "adapter 2", ... as the tool names it. */
  name: string;
  /** 32 hex digits, or null when the fact is absent. */
  digest: string | null;
  warnings: string[];
}

/** What the tool made of the environment: a judgement from evidence, not a proof. */
export interface Environment {
  /** "host", "virtual machine" or "container"; null when the snapshot gives none. */
  verdict: string | null;
  /** The items that gave the verdict. */
  evidence: string[];
  /** Items present that did not decide it. */
  alsoSeen: string[];
  /** "missing", "empty", "uninitialized", "value" or "not read"; null when not given. */
  machineId: string | null;
}

export interface Snapshot {
  keyFingerprint: string;
  identifier: string;
  components: Component[];
  warnings: string[];
  /** null when the snapshot has none (a tool from before it was reported). */
  environment: Environment | null;
  /** The components the identifier rests on; null when the snapshot does not say. */
  identifierRestsOn: string[] | null;
  /** "linux" or "windows"; null when the snapshot does not say. */
  platform: string | null;
}

/** A snapshot: JSON text, its parsed object, or what parseSnapshot returned. */
export type SnapshotLike = string | Uint8Array | object;

export interface Change {
  component: string;
  change: 'changed' | 'added' | 'removed';
}

export interface SnapshotComparison {
  identifierBefore: string;
  identifierNow: string;
  identifierChanged: boolean;
  /** The identifiers are equal. */
  sameIdentifier: boolean;
  /** The same identifier and the same instance components where both list them; false for a clone. */
  sameInstance: boolean;
  changes: Change[];
  changed: string[];
  added: string[];
  removed: string[];
}

export interface SameMachineOptions {
  /** At least this many stable components must match (default 2). */
  minMatching?: number;
  /** The component kinds that count (default STABLE_KINDS). */
  stableKinds?: readonly ComponentKindNumber[];
}

/** The prototype the package declares GetHwid with: cdecl, a one-byte result. */
export declare const GET_HWID_PROTOTYPE: string;
/** The package's own copy of the library for a platform and architecture (default: this process's). */
export declare function bundledLibrary(platform?: string, arch?: string): string;
/** The files getHwid tries, in order. */
export declare function libraryCandidates(library?: string): string[];
/** Which library getHwid loads first. */
export declare function findLibrary(library?: string): string;
/** Calls GetHwid off the main thread; rejects with MachprintError on failure. */
export declare function getHwid(options?: GetHwidOptions): Promise<Identity>;
/** Calls GetHwid on the calling thread (blocks it); throws MachprintError on failure. */
export declare function getHwidSync(options?: GetHwidOptions): Identity;
/** The same as getHwid. */
export declare function machineId(options?: GetHwidOptions): Promise<Identity>;
/** The same as getHwidSync. */
export declare function machineIdSync(options?: GetHwidOptions): Identity;
/** The indicator of a masked status pair, or null when it does not belong to the identifier
 *  (or the identifier is all zeros, what a failed call returns). */
export declare function unmask(id: string | Uint8Array, status: string | Uint8Array,
                               positions?: readonly number[]): number | null;
export declare function parseSnapshot(snapshot: SnapshotLike): Snapshot;
/** Reads a regular file of at most 1 MiB (a FIFO or device is refused at once). */
export declare function loadSnapshot(file: string): Snapshot;
export declare function compareSnapshots(a: SnapshotLike, b: SnapshotLike): SnapshotComparison;
export declare function sameMachine(a: SnapshotLike, b: SnapshotLike, options?: SameMachineOptions): boolean;

export declare const SAME_MACHINE: 'same machine';
export declare const ANOTHER_MACHINE: 'another machine';
export declare const ASK_FOR_PROOF: 'ask for proof';
/** The default threshold of weighSameMachine, in bits. */
export declare const DEFAULT_THRESHOLD: number;
/** [agree, disagree] weights per column "platform/environment", for the kinds 1 to 9. */
export declare const MATCH_WEIGHTS: Readonly<Record<string, ReadonlyArray<readonly [number, number]>>>;

export interface WeighSameMachineOptions {
  /** A whole number of at least 1 (default DEFAULT_THRESHOLD). */
  threshold?: number;
  /** What the verifier proved with the TPM: true the same, false another; null or absent nothing. */
  anchor?: boolean | null;
}

export interface MachineVerdict {
  answer: 'same machine' | 'another machine' | 'ask for proof';
  /** The score in bits; null when the anchor or an instance component decided. */
  score: number | null;
  /** The column of MATCH_WEIGHTS used. */
  weights: string;
  reason: string;
}

/** The weighted same-machine decision: same machine, another machine, or ask for proof. */
export declare function weighSameMachine(a: SnapshotLike, b: SnapshotLike,
                                         options?: WeighSameMachineOptions): MachineVerdict;
