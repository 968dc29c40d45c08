// Reading and comparing the snapshots of `machprint explain --save` (JSON,
// format 1): which components changed, and the tolerant same-machine policy.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace MachprintNet
{
    /// <summary>The kinds of record components, numbered as in the snapshot.</summary>
    public enum ComponentKind
    {
        Firmware = 1,
        Disk = 2,
        DiskSize = 3,
        Memory = 4,
        ProcessorCount = 5,
        ProcessorIdentification = 6,
        Adapter = 7,
        ComputerName = 8,
        MachineSid = 9,
        VirtualMachineIndicator = 10,
        /// <summary>The TPM endorsement key (the anchor digest): not part of the record, so not
        /// of the identifier; listed where the tool reads the TPM.</summary>
        TpmEndorsementKey = 11,
        /// <summary>The VM generation ID (Windows): changes when a virtual machine is cloned or
        /// restored from a snapshot. Outside the identifier.</summary>
        VmGenerationId = 12,
        /// <summary>The container ID (Linux), where one is found. Outside the identifier.</summary>
        ContainerId = 13,
    }

    /// <summary>What the tool made of the environment a snapshot was taken in: a judgement from
    /// evidence, not a proof. Members the snapshot does not give as their type are null (the
    /// verdict and the machine-id state) or left out (the lists).</summary>
    public sealed class SnapshotEnvironment
    {
        internal SnapshotEnvironment(string verdict, IList<string> evidence, IList<string> alsoSeen, string machineId)
        {
            Verdict = verdict;
            Evidence = evidence;
            AlsoSeen = alsoSeen;
            MachineId = machineId;
        }

        /// <summary>"host", "virtual machine" or "container"; null when none is given.</summary>
        public string Verdict { get; private set; }

        /// <summary>The items that gave the verdict.</summary>
        public IList<string> Evidence { get; private set; }

        /// <summary>Items present that did not decide it.</summary>
        public IList<string> AlsoSeen { get; private set; }

        /// <summary>"missing", "empty", "uninitialized", "value" or "not read"; null when not given.</summary>
        public string MachineId { get; private set; }
    }

    /// <summary>A snapshot cannot be read, is damaged, or cannot be compared with another.</summary>
    public class SnapshotException : MachprintException
    {
        public SnapshotException(string message) : base(message) { }
    }

    public sealed class Component
    {
        internal Component(ComponentKind kind, int index, string digest)
        {
            Kind = kind;
            Index = index;
            Digest = digest;
        }

        public ComponentKind Kind { get; private set; }

        /// <summary>Which disk or adapter, from 0; 0 for the others.</summary>
        public int Index { get; private set; }

        /// <summary>32 hex digits, or null when the fact is absent.</summary>
        public string Digest { get; private set; }

        public bool Present { get { return Digest != null; } }

        /// <summary>"firmware", "disk 1", "disk 1 size", "adapter 2", ... as the tool names it.</summary>
        public string Name
        {
            get
            {
                string n = (Index + 1).ToString(CultureInfo.InvariantCulture);
                switch (Kind)
                {
                    case ComponentKind.Firmware: return "firmware";
                    case ComponentKind.Disk: return "disk " + n;
                    case ComponentKind.DiskSize: return "disk " + n + " size";
                    case ComponentKind.Memory: return "memory";
                    case ComponentKind.ProcessorCount: return "processor count";
                    case ComponentKind.ProcessorIdentification: return "processor identification";
                    case ComponentKind.Adapter: return Present ? "adapter " + n : "adapters";
                    case ComponentKind.ComputerName: return "computer name";
                    case ComponentKind.MachineSid: return "machine SID";
                    case ComponentKind.TpmEndorsementKey: return "TPM endorsement key";
                    case ComponentKind.VmGenerationId: return "VM generation ID";
                    case ComponentKind.ContainerId: return "container ID";
                    default: return "virtual-machine indicator";
                }
            }
        }
    }

    public sealed class Snapshot
    {
        /// <summary>The snapshot format this package reads.</summary>
        public const int Format = 1;

        /// <summary>The largest snapshot file or text read (1 MiB); a snapshot is a few kilobytes.</summary>
        public const int MaxBytes = 1 << 20;

        private const int MaxNesting = 16;  // arrays and objects inside one another; a snapshot has 4 levels
        private const int MaxNumberDigits = 15;  // whole numbers below 10^15: exact in every reader

        // How many components of a kind a record can hold, from its field sizes: each disk
        // takes at least its 5-byte marker "@DIS\n" of the 8192-byte text field, the adapter
        // table has 32 slots, and every other kind is there once.
        private const int TextFieldSize = 8192;
        private const int DiskMarkerSize = 5;
        private const int AdapterSlots = 32;

        private static long IndexLimit(ComponentKind kind)
        {
            switch (kind)
            {
                case ComponentKind.Disk:
                case ComponentKind.DiskSize: return TextFieldSize / DiskMarkerSize;
                case ComponentKind.Adapter: return AdapterSlots;
                default: return 1;
            }
        }

        private Snapshot() { }

        public string KeyFingerprint { get; private set; }
        public string Identifier { get; private set; }
        public IList<Component> Components { get; private set; }

        /// <summary>The environment the snapshot was taken in; null when the snapshot has none
        /// (a tool from before it was reported).</summary>
        public SnapshotEnvironment Environment { get; private set; }

        /// <summary>The names of the components the identifier rests on (in the identifier,
        /// present, not cleared on a virtual machine); null when the snapshot does not say.</summary>
        public IList<string> IdentifierRestsOn { get; private set; }

        /// <summary>The system the tool ran on ("linux" or "windows"); null when the snapshot
        /// does not say (a tool from before it was written) or says it with another type.</summary>
        public string Platform { get; private set; }

        private static SnapshotException NotASnapshot(string reason)
        {
            return new SnapshotException("not a machprint snapshot (" + reason + ")");
        }

        /// <summary>Reads a snapshot file written by machprint explain --save. Only a regular
        /// file is read, and only up to <see cref="MaxBytes"/>: on Linux a FIFO or a device is
        /// refused at once, not waited on (elsewhere a path that names one is refused before it
        /// is opened).</summary>
        /// <exception cref="SnapshotException">The file cannot be read (the reason is the
        /// system's), or it is not a snapshot of format 1, or it is damaged.</exception>
        public static Snapshot Load(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            return Parse(SnapshotFile.Read(path));
        }

        /// <summary>Reads a snapshot from its bytes: UTF-8 without a byte order mark.</summary>
        /// <exception cref="SnapshotException">Not a snapshot of format 1, or damaged.</exception>
        public static Snapshot Parse(byte[] utf8)
        {
            utf8 = utf8 ?? new byte[0];
            if (utf8.Length > MaxBytes) throw NotASnapshot("larger than 1 MiB");
            if (utf8.Length >= 3 && utf8[0] == 0xEF && utf8[1] == 0xBB && utf8[2] == 0xBF)
                throw NotASnapshot("starts with a byte order mark");
            string text;
            try
            {
                text = new UTF8Encoding(false, true).GetString(utf8);
            }
            catch (ArgumentException)  // DecoderFallbackException
            {
                throw NotASnapshot("not UTF-8");
            }
            return Parse(text);
        }

        /// <summary>Reads a snapshot from its JSON text, by the rules of the snapshot format:
        /// at most 1 MiB as UTF-8, nesting at most 16 deep, whole numbers in plain digits,
        /// component indices a record can have.</summary>
        /// <exception cref="SnapshotException">Not a snapshot of format 1, or damaged.</exception>
        public static Snapshot Parse(string json)
        {
            json = json ?? "";
            if (json.Length > MaxBytes || Encoding.UTF8.GetByteCount(json) > MaxBytes) throw NotASnapshot("larger than 1 MiB");
            if (json.Length > 0 && json[0] == '\uFEFF') throw NotASnapshot("starts with a byte order mark");
            string refused = CheckText(json);
            if (refused != null) throw NotASnapshot(refused);
            object parsed;
            try
            {
                parsed = new JsonReader(json).ReadDocument();
            }
            catch (FormatException e)
            {
                throw NotASnapshot(e.Message == JsonReader.NotUnicode ? "not UTF-8: an unpaired surrogate" : "not valid JSON");
            }
            var doc = parsed as Dictionary<string, object>;
            if (doc == null) throw new SnapshotException("not a machprint snapshot (not a JSON object)");
            object format = Member(doc, "format");
            if (!(format is long)) throw new SnapshotException("not a machprint snapshot (no format version)");
            if ((long)format != Format)
            {
                throw new SnapshotException("snapshot format " + format + " is not supported (this package reads format " +
                                            Format + ")");
            }
            var snapshot = new Snapshot();
            snapshot.KeyFingerprint = Digest(Member(doc, "key_fingerprint"), "key_fingerprint");
            snapshot.Identifier = Digest(Member(doc, "identifier"), "identifier");
            var items = Member(doc, "components") as List<object>;
            if (items == null) throw new SnapshotException("snapshot is damaged (no component list)");
            var components = new List<Component>();
            foreach (object item in items) components.Add(ParseComponent(item));
            snapshot.Components = components.AsReadOnly();
            // Read leniently, as the tool reads them: these members never refuse a snapshot.
            var environment = Member(doc, "environment") as Dictionary<string, object>;
            if (environment != null)
            {
                snapshot.Environment = new SnapshotEnvironment(
                    Member(environment, "verdict") as string, Strings(Member(environment, "evidence")),
                    Strings(Member(environment, "also_seen")), Member(environment, "machine_id") as string);
            }
            if (Member(doc, "identifier_rests_on") is List<object>)
                snapshot.IdentifierRestsOn = Strings(Member(doc, "identifier_rests_on"));
            snapshot.Platform = Member(doc, "platform") as string;
            return snapshot;
        }

        // The strings of a list; none for anything else.
        private static IList<string> Strings(object value)
        {
            var strings = new List<string>();
            var list = value as List<object>;
            if (list != null)
            {
                foreach (object item in list)
                {
                    var text = item as string;
                    if (text != null) strings.Add(text);
                }
            }
            return strings.AsReadOnly();
        }

        private static Component ParseComponent(object item)
        {
            var entry = item as Dictionary<string, object>;
            object kind = entry == null ? null : Member(entry, "kind");
            object index = entry == null ? null : Member(entry, "index");
            object present = entry == null ? null : Member(entry, "present");
            if (!(kind is long) || (long)kind < 1 || (long)kind > (long)ComponentKind.ContainerId ||
                !(index is long) || (long)index < 0 || (long)index >= IndexLimit((ComponentKind)(long)kind) ||
                !(present is bool))
            {
                throw new SnapshotException("snapshot is damaged (bad component entry)");
            }
            var component = new Component((ComponentKind)(long)kind, (int)(long)index, "");
            if (!(bool)present) return new Component(component.Kind, component.Index, null);
            return new Component(component.Kind, component.Index,
                                 Digest(Member(entry, "digest"), "digest of " + component.Name));
        }

        // The rules of the text before it is parsed (as the tool's reader): no zero character,
        // nesting at most 16 deep (brackets inside strings do not count), every number a whole
        // number of at most 15 plain digits (no sign, fraction or exponent). Returns the reason
        // for refusing the text, or null.
        private static string CheckText(string text)
        {
            int depth = 0;
            bool inString = false;
            for (int i = 0; i < text.Length; ++i)
            {
                char c = text[i];
                if (inString)
                {
                    if (c == '\\') ++i;
                    else if (c == '"') inString = false;
                }
                else if (c == '"') inString = true;
                else if (c == '\0') return "not valid JSON: a zero byte";
                else if (c == '[' || c == '{')
                {
                    if (++depth > MaxNesting) return "arrays and objects nested more than " + MaxNesting + " deep";
                }
                else if ((c == ']' || c == '}') && depth > 0) --depth;
                else if (c == '-' || (c >= '0' && c <= '9'))
                {
                    int end = i;
                    while (end < text.Length && "0123456789+-.eE".IndexOf(text[end]) >= 0) ++end;
                    bool plain = end - i <= MaxNumberDigits && !(end - i > 1 && c == '0');
                    for (int j = i; j < end && plain; ++j) plain = text[j] >= '0' && text[j] <= '9';
                    if (!plain) return "a number that is not a whole number of at most " + MaxNumberDigits + " plain digits";
                    i = end - 1;
                }
            }
            return null;
        }

        private static object Member(Dictionary<string, object> doc, string name)
        {
            object value;
            return doc.TryGetValue(name, out value) ? value : null;
        }

        private static string Digest(object value, string what)
        {
            var text = value as string;
            if (text == null || text.Length != 32) throw new SnapshotException("snapshot is damaged (bad " + what + ")");
            try
            {
                Machprint.FromHex(text, 16, what);
            }
            catch (ArgumentException)
            {
                throw new SnapshotException("snapshot is damaged (bad " + what + ")");
            }
            return text.ToLowerInvariant();
        }
    }

    /// <summary>One difference: the component's name (in the newer snapshot, the older one for
    /// a removed component) and "changed", "added" or "removed".</summary>
    public sealed class Change
    {
        internal Change(string component, string kind)
        {
            Component = component;
            Kind = kind;
        }

        public string Component { get; private set; }
        public string Kind { get; private set; }
    }

    public sealed class SnapshotComparison
    {
        internal SnapshotComparison(string before, string now, IList<Change> changes, bool sameInstance)
        {
            IdentifierBefore = before;
            IdentifierNow = now;
            Changes = changes;
            SameInstance = sameInstance;
        }

        public string IdentifierBefore { get; private set; }
        public string IdentifierNow { get; private set; }
        public bool IdentifierChanged { get { return IdentifierBefore != IdentifierNow; } }

        /// <summary>The identifiers are equal.</summary>
        public bool SameIdentifier { get { return IdentifierBefore == IdentifierNow; } }

        /// <summary>The same identifier, and every instance component (VM generation ID,
        /// container ID) that both snapshots list has the same presence and digest. False for
        /// two running copies of one image: a clone.</summary>
        public bool SameInstance { get; private set; }
        public IList<Change> Changes { get; private set; }
        public IList<string> Changed { get { return Named("changed"); } }
        public IList<string> Added { get { return Named("added"); } }
        public IList<string> Removed { get { return Named("removed"); } }

        private IList<string> Named(string kind)
        {
            var names = new List<string>();
            foreach (Change change in Changes)
                if (change.Kind == kind) names.Add(change.Component);
            return names;
        }
    }

    public static class Snapshots
    {
        /// <summary>The components SameMachine counts by default: bound to the hardware or the
        /// installation, rarely changed, and telling machines apart (firmware with its serial
        /// number, disks, network adapters, the machine SID).</summary>
        public static readonly ComponentKind[] StableKinds =
        {
            ComponentKind.Firmware, ComponentKind.Disk, ComponentKind.Adapter, ComponentKind.MachineSid,
        };

        /// <summary>The instance kinds: outside the identifier, they tell running copies of one
        /// image apart.</summary>
        public static readonly ComponentKind[] InstanceKinds = { ComponentKind.VmGenerationId, ComponentKind.ContainerId };

        /// <summary>What changed from <paramref name="before"/> to <paramref name="now"/>, as
        /// machprint explain --against reports it: single components by kind; disks, disk sizes
        /// and adapters matched by digest first (a reordering is no change), the rest paired in
        /// order as changed, what is left added or removed. The TPM endorsement key, the VM
        /// generation ID and the container ID, outside the identifier, are compared only when
        /// both snapshots list them. SameIdentifier and SameInstance tell a clone (the same
        /// identifier, another instance) from the same running machine.</summary>
        public static SnapshotComparison Compare(Snapshot before, Snapshot now)
        {
            CheckComparable(before, now);
            var changes = new List<Change>();
            var kinds = new SortedSet<ComponentKind>();
            foreach (Component c in before.Components) kinds.Add(c.Kind);
            foreach (Component c in now.Components) kinds.Add(c.Kind);
            foreach (ComponentKind kind in kinds)
            {
                // Outside the identifier: compared only when both snapshots list it (a snapshot
                // from before it was recorded, or from another system, has no entry).
                if (kind >= ComponentKind.TpmEndorsementKey && !(Listed(before, kind) && Listed(now, kind))) continue;
                List<Component> old = Present(before, kind), fresh = Present(now, kind);
                if (kind != ComponentKind.Disk && kind != ComponentKind.DiskSize && kind != ComponentKind.Adapter)
                {
                    if (old.Count == 0 && fresh.Count > 0) changes.Add(new Change(fresh[0].Name, "added"));
                    else if (old.Count > 0 && fresh.Count == 0) changes.Add(new Change(old[0].Name, "removed"));
                    else if (old.Count > 0 && old[0].Digest != fresh[0].Digest) changes.Add(new Change(fresh[0].Name, "changed"));
                    continue;
                }
                PairByDigest(old, fresh);
                int paired = Math.Min(old.Count, fresh.Count);
                for (int i = 0; i < paired; ++i) changes.Add(new Change(fresh[i].Name, "changed"));
                for (int i = paired; i < fresh.Count; ++i) changes.Add(new Change(fresh[i].Name, "added"));
                for (int i = paired; i < old.Count; ++i) changes.Add(new Change(old[i].Name, "removed"));
            }
            return new SnapshotComparison(before.Identifier, now.Identifier, changes.AsReadOnly(), SameInstance(before, now));
        }

        // The same identifier, and every instance kind listed by both with the same presence and
        // digest; a kind listed by one side only says nothing.
        private static bool SameInstance(Snapshot before, Snapshot now)
        {
            if (before.Identifier != now.Identifier) return false;
            foreach (ComponentKind kind in InstanceKinds)
            {
                if (!Listed(before, kind) || !Listed(now, kind)) continue;
                var digests = new List<string>();
                foreach (Component c in before.Components)
                    if (c.Kind == kind) digests.Add(c.Digest);
                int i = 0;
                foreach (Component c in now.Components)
                {
                    if (c.Kind != kind) continue;
                    if (i >= digests.Count || digests[i] != c.Digest) return false;
                    ++i;
                }
                if (i != digests.Count) return false;
            }
            return true;
        }

        /// <summary>Whether two snapshots are likely of the same machine, tolerating a replaced
        /// part. True when the identifiers are equal; otherwise the stable components
        /// (<paramref name="stableKinds"/>) present in each are matched by kind and digest, one
        /// to one, and the snapshots are of the same machine when at least
        /// <paramref name="minMatching"/> match and the matches are more than half of the stable
        /// components of the snapshot that has more.</summary>
        public static bool SameMachine(Snapshot before, Snapshot now, int minMatching, ComponentKind[] stableKinds)
        {
            if (minMatching < 1) throw new ArgumentOutOfRangeException("minMatching", "must be at least 1");
            CheckComparable(before, now);
            if (before.Identifier == now.Identifier) return true;
            int matching = 0, totalBefore = 0, totalNow = 0;
            foreach (ComponentKind kind in new HashSet<ComponentKind>(stableKinds))
            {
                List<Component> old = Present(before, kind), fresh = Present(now, kind);
                totalBefore += old.Count;
                totalNow += fresh.Count;
                matching += PairByDigest(old, fresh);
            }
            return matching >= minMatching && 2 * matching > Math.Max(totalBefore, totalNow);
        }

        public static bool SameMachine(Snapshot before, Snapshot now)
        {
            return SameMachine(before, now, 2, StableKinds);
        }

        internal static void CheckComparable(Snapshot before, Snapshot now)
        {
            if (before.KeyFingerprint != now.KeyFingerprint)
            {
                throw new SnapshotException("the snapshots were made by builds with different digest keys; their " +
                                            "identifiers and digests cannot be compared");
            }
        }

        internal static bool Listed(Snapshot snapshot, ComponentKind kind)
        {
            foreach (Component c in snapshot.Components)
            {
                if (c.Kind == kind) return true;
            }
            return false;
        }

        internal static List<Component> Present(Snapshot snapshot, ComponentKind kind)
        {
            var found = new List<Component>();
            foreach (Component c in snapshot.Components)
                if (c.Kind == kind && c.Present) found.Add(c);
            return found;
        }

        // Removes the components with equal digests from both lists, one to one, whatever
        // their positions; returns how many pairs there were
        // (each old one takes the first new one with its digest). Linear in the lengths.
        internal static int PairByDigest(List<Component> old, List<Component> now)
        {
            var unmatched = new Dictionary<string, Queue<int>>(StringComparer.Ordinal);
            for (int i = 0; i < now.Count; ++i)
            {
                Queue<int> waiting;
                if (!unmatched.TryGetValue(now[i].Digest, out waiting)) unmatched[now[i].Digest] = waiting = new Queue<int>();
                waiting.Enqueue(i);
            }
            var taken = new bool[now.Count];
            var oldLeft = new List<Component>();
            foreach (Component component in old)
            {
                Queue<int> waiting;
                if (unmatched.TryGetValue(component.Digest, out waiting) && waiting.Count > 0) taken[waiting.Dequeue()] = true;
                else oldLeft.Add(component);
            }
            int pairs = old.Count - oldLeft.Count;
            var nowLeft = new List<Component>();
            for (int i = 0; i < now.Count; ++i)
                if (!taken[i]) nowLeft.Add(now[i]);
            old.Clear();
            old.AddRange(oldLeft);
            now.Clear();
            now.AddRange(nowLeft);
            return pairs;
        }
    }

    // Reading a snapshot file: a regular file only, of at most Snapshot.MaxBytes. On Linux
    // the file is opened without waiting (an ordinary open of a FIFO blocks until a writer
    // comes) and judged by what was opened (statx), through the C library; plain .NET has no
    // way to ask for either. Elsewhere the path is checked before it is opened: Windows has
    // no FIFOs, and .NET Framework refuses to open devices as files.
    internal static class SnapshotFile
    {
        private const int ONonblock = 0x800, ONoctty = 0x100, OCloexec = 0x80000;  // Linux, all but a few old architectures
        private const int AtEmptyPath = 0x1000, StatxType = 0x1, StatxSize = 0x200;
        private const int ModeOffset = 28, SizeOffset = 40;  // in struct statx, the same on every architecture
        private const int TypeMask = 0xF000, Regular = 0x8000, Directory = 0x4000;
        private const int EIntr = 4;

        [DllImport("libc", SetLastError = true)]
        private static extern int open(string path, int flags);
        [DllImport("libc", SetLastError = true)]
        private static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);
        [DllImport("libc", SetLastError = true)]
        private static extern IntPtr read(int fd, byte[] buffer, IntPtr count);
        [DllImport("libc")]
        private static extern int close(int fd);
        [DllImport("libc")]
        private static extern IntPtr strerror(int code);
        [DllImport("libc")]
        private static extern int uname(byte[] buffer);

        private static bool? linux;

        private static bool IsLinux()
        {
            if (linux == null)
            {
                bool found = false;
                if (Environment.OSVersion.Platform == PlatformID.Unix)
                {
                    try
                    {
                        var name = new byte[8192];  // struct utsname; the system's name comes first
                        found = uname(name) == 0 && Encoding.ASCII.GetString(name, 0, 6) == "Linux\0";
                    }
                    catch (DllNotFoundException) { }
                    catch (EntryPointNotFoundException) { }
                }
                linux = found;
            }
            return linux.Value;
        }

        private static SnapshotException Cannot(string reason)
        {
            return new SnapshotException("cannot read the snapshot: " + reason);
        }

        private static SnapshotException TooLarge()
        {
            return new SnapshotException("not a machprint snapshot (larger than 1 MiB)");
        }

        private static string Reason(int code)
        {
            return Marshal.PtrToStringAnsi(strerror(code)) ?? ("error " + code);
        }

        internal static byte[] Read(string path)
        {
            return IsLinux() ? ReadLinux(path) : ReadManaged(path);
        }

        private static byte[] ReadLinux(string path)
        {
            int fd = open(path, ONonblock | ONoctty | OCloexec);
            if (fd < 0) throw Cannot(Reason(Marshal.GetLastWin32Error()));
            try
            {
                var info = new byte[256];
                if (statx(fd, "", AtEmptyPath, StatxType | StatxSize, info) != 0) throw Cannot(Reason(Marshal.GetLastWin32Error()));
                int type = BitConverter.ToUInt16(info, ModeOffset) & TypeMask;
                if (type == Directory) throw Cannot("Is a directory");
                if (type != Regular) throw Cannot("not a regular file");
                if (BitConverter.ToUInt64(info, SizeOffset) > (ulong)Snapshot.MaxBytes) throw TooLarge();
                var content = new MemoryStream();
                var chunk = new byte[65536];
                while (true)  // counted while reading too: files in /proc report size 0
                {
                    long got = read(fd, chunk, (IntPtr)chunk.Length).ToInt64();
                    if (got < 0)
                    {
                        int code = Marshal.GetLastWin32Error();
                        if (code == EIntr) continue;
                        throw Cannot(Reason(code));
                    }
                    if (got == 0) break;
                    if (content.Length + got > Snapshot.MaxBytes) throw TooLarge();
                    content.Write(chunk, 0, (int)got);
                }
                return content.ToArray();
            }
            finally
            {
                close(fd);
            }
        }

        private static byte[] ReadManaged(string path)
        {
            try
            {
                if (System.IO.Directory.Exists(path)) throw Cannot("Is a directory");
                var info = new FileInfo(path);
                if (!info.Exists) throw Cannot("No such file");
                if (info.Length > Snapshot.MaxBytes) throw TooLarge();
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
                {
                    var content = new MemoryStream();
                    var chunk = new byte[65536];
                    int got;
                    while ((got = file.Read(chunk, 0, chunk.Length)) > 0)
                    {
                        if (content.Length + got > Snapshot.MaxBytes) throw TooLarge();
                        content.Write(chunk, 0, got);
                    }
                    return content.ToArray();
                }
            }
            catch (IOException e)
            {
                throw Cannot(e.Message);
            }
            catch (UnauthorizedAccessException e)
            {
                throw Cannot(e.Message);
            }
            catch (NotSupportedException e)  // a device path on .NET Framework
            {
                throw Cannot(e.Message);
            }
            catch (ArgumentException e)  // a path with characters no file name has
            {
                throw Cannot(e.Message);
            }
        }
    }

    // A small JSON reader (RFC 8259): objects become Dictionary<string, object>,
    // arrays List<object>, integers long, other numbers double, and true, false,
    // null, strings as they are. It keeps the package free of serializer
    // assemblies that not every runtime carries. Throws FormatException.
    internal sealed class JsonReader
    {
        internal const string NotUnicode = "an unpaired surrogate";
        private const int MaxDepth = 64;
        private readonly string text;
        private int at;

        internal JsonReader(string text)
        {
            this.text = text ?? "";
        }

        internal object ReadDocument()
        {
            object value = ReadValue(0);
            SkipSpace();
            if (at != text.Length) throw new FormatException("text after the JSON value");
            return value;
        }

        private object ReadValue(int depth)
        {
            if (depth > MaxDepth) throw new FormatException("nested too deeply");
            SkipSpace();
            if (at >= text.Length) throw new FormatException("unexpected end");
            char c = text[at];
            if (c == '{') return ReadObject(depth);
            if (c == '[') return ReadArray(depth);
            if (c == '"') return ReadString();
            if (Literal("true")) return true;
            if (Literal("false")) return false;
            if (Literal("null")) return null;
            return ReadNumber();
        }

        private Dictionary<string, object> ReadObject(int depth)
        {
            var result = new Dictionary<string, object>();
            ++at;
            SkipSpace();
            if (Peek('}')) return result;
            while (true)
            {
                SkipSpace();
                if (at >= text.Length || text[at] != '"') throw new FormatException("expected a member name");
                string name = ReadString();
                SkipSpace();
                Expect(':');
                result[name] = ReadValue(depth + 1);
                SkipSpace();
                if (Peek('}')) return result;
                Expect(',');
            }
        }

        private List<object> ReadArray(int depth)
        {
            var result = new List<object>();
            ++at;
            SkipSpace();
            if (Peek(']')) return result;
            while (true)
            {
                result.Add(ReadValue(depth + 1));
                SkipSpace();
                if (Peek(']')) return result;
                Expect(',');
            }
        }

        private string ReadString()
        {
            var result = new StringBuilder();
            ++at;
            while (true)
            {
                if (at >= text.Length) throw new FormatException("unterminated string");
                char c = text[at++];
                if (c == '"') return WellFormed(result.ToString());
                if (c < ' ') throw new FormatException("control character in a string");
                if (c != '\\')
                {
                    result.Append(c);
                    continue;
                }
                if (at >= text.Length) throw new FormatException("unterminated string");
                char e = text[at++];
                switch (e)
                {
                    case '"': case '\\': case '/': result.Append(e); break;
                    case 'b': result.Append('\b'); break;
                    case 'f': result.Append('\f'); break;
                    case 'n': result.Append('\n'); break;
                    case 'r': result.Append('\r'); break;
                    case 't': result.Append('\t'); break;
                    case 'u':
                        if (at + 4 > text.Length) throw new FormatException("short \\u escape");
                        result.Append((char)int.Parse(text.Substring(at, 4), NumberStyles.AllowHexSpecifier,
                                                      CultureInfo.InvariantCulture));
                        at += 4;
                        break;
                    default: throw new FormatException("bad escape");
                }
            }
        }

        // Strings are Unicode text: no surrogate without its pair, written or escaped (\ud800).
        private static string WellFormed(string value)
        {
            for (int i = 0; i < value.Length; ++i)
            {
                if (char.IsHighSurrogate(value[i]) && i + 1 < value.Length && char.IsLowSurrogate(value[i + 1])) ++i;
                else if (char.IsSurrogate(value[i])) throw new FormatException(NotUnicode);
            }
            return value;
        }

        private object ReadNumber()
        {
            int start = at;
            if (Peek('-')) { }
            int digits = at;
            while (at < text.Length && IsDigit(text[at])) ++at;
            if (at == digits || (text[digits] == '0' && at - digits > 1)) throw new FormatException("bad number");
            bool integer = true;
            if (Peek('.'))
            {
                integer = false;
                int fraction = at;
                while (at < text.Length && IsDigit(text[at])) ++at;
                if (at == fraction) throw new FormatException("bad number");
            }
            if (at < text.Length && (text[at] == 'e' || text[at] == 'E'))
            {
                integer = false;
                ++at;
                if (!Peek('+')) Peek('-');
                int exponent = at;
                while (at < text.Length && IsDigit(text[at])) ++at;
                if (at == exponent) throw new FormatException("bad number");
            }
            string token = text.Substring(start, at - start);
            long whole;
            if (integer && long.TryParse(token, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out whole))
                return whole;
            return double.Parse(token, NumberStyles.Float, CultureInfo.InvariantCulture);
        }

        private static bool IsDigit(char c)
        {
            return c >= '0' && c <= '9';
        }

        private bool Literal(string word)
        {
            if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0) return false;
            at += word.Length;
            return true;
        }

        private bool Peek(char c)
        {
            if (at < text.Length && text[at] == c)
            {
                ++at;
                return true;
            }
            return false;
        }

        private void Expect(char c)
        {
            if (!Peek(c)) throw new FormatException("expected '" + c + "'");
        }

        private void SkipSpace()
        {
            while (at < text.Length && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
        }
    }
}
