// Reading and comparing the snapshots of `machprint explain --save` (JSON,
// format 1): which components changed, and the tolerant same-machine policy.
using System;
using System.Collections.Generic;
using System.Globalization;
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
                    default: return "virtual-machine indicator";
                }
            }
        }
    }

    public sealed class Snapshot
    {
        /// <summary>The snapshot format this package reads.</summary>
        public const int Format = 1;

        private const long MaxIndex = 1024;  // more disks or adapters than any record holds

        private Snapshot() { }

        public string KeyFingerprint { get; private set; }
        public string Identifier { get; private set; }
        public IList<Component> Components { get; private set; }

        /// <summary>Reads a snapshot from its JSON text.</summary>
        /// <exception cref="SnapshotException">Not a snapshot of format 1, or damaged.</exception>
        public static Snapshot Parse(string json)
        {
            object parsed;
            try
            {
                parsed = new JsonReader(json).ReadDocument();
            }
            catch (FormatException)
            {
                throw new SnapshotException("not a machprint snapshot (not JSON)");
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
            return snapshot;
        }

        private static Component ParseComponent(object item)
        {
            var entry = item as Dictionary<string, object>;
            object kind = entry == null ? null : Member(entry, "kind");
            object index = entry == null ? null : Member(entry, "index");
            object present = entry == null ? null : Member(entry, "present");
            if (!(kind is long) || (long)kind < 1 || (long)kind > (long)ComponentKind.VirtualMachineIndicator ||
                !(index is long) || (long)index < 0 || (long)index > MaxIndex || !(present is bool))
            {
                throw new SnapshotException("snapshot is damaged (bad component entry)");
            }
            var component = new Component((ComponentKind)(long)kind, (int)(long)index, "");
            if (!(bool)present) return new Component(component.Kind, component.Index, null);
            return new Component(component.Kind, component.Index,
                                 Digest(Member(entry, "digest"), "digest of " + component.Name));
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
        internal SnapshotComparison(string before, string now, IList<Change> changes)
        {
            IdentifierBefore = before;
            IdentifierNow = now;
            Changes = changes;
        }

        public string IdentifierBefore { get; private set; }
        public string IdentifierNow { get; private set; }
        public bool IdentifierChanged { get { return IdentifierBefore != IdentifierNow; } }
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

        /// <summary>What changed from <paramref name="before"/> to <paramref name="now"/>, as
        /// machprint explain --against reports it: single components by kind; disks, disk sizes
        /// and adapters matched by digest first (a reordering is no change), the rest paired in
        /// order as changed, what is left added or removed.</summary>
        public static SnapshotComparison Compare(Snapshot before, Snapshot now)
        {
            CheckComparable(before, now);
            var changes = new List<Change>();
            var kinds = new SortedSet<ComponentKind>();
            foreach (Component c in before.Components) kinds.Add(c.Kind);
            foreach (Component c in now.Components) kinds.Add(c.Kind);
            foreach (ComponentKind kind in kinds)
            {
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
            return new SnapshotComparison(before.Identifier, now.Identifier, changes.AsReadOnly());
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

        private static void CheckComparable(Snapshot before, Snapshot now)
        {
            if (before.KeyFingerprint != now.KeyFingerprint)
            {
                throw new SnapshotException("the snapshots were made by builds with different digest keys; their " +
                                            "identifiers and digests cannot be compared");
            }
        }

        private static List<Component> Present(Snapshot snapshot, ComponentKind kind)
        {
            var found = new List<Component>();
            foreach (Component c in snapshot.Components)
                if (c.Kind == kind && c.Present) found.Add(c);
            return found;
        }

        // Removes the components with equal digests from both lists, one to one, whatever
        // their positions; returns how many pairs there were.
        private static int PairByDigest(List<Component> old, List<Component> now)
        {
            int pairs = 0;
            foreach (Component component in old.ToArray())
            {
                int match = now.FindIndex(c => c.Digest == component.Digest);
                if (match < 0) continue;
                now.RemoveAt(match);
                old.Remove(component);
                ++pairs;
            }
            return pairs;
        }
    }

    // A small JSON reader (RFC 8259): objects become Dictionary<string, object>,
    // arrays List<object>, integers long, other numbers double, and true, false,
    // null, strings as they are. It keeps the package free of serializer
    // assemblies that not every runtime carries. Throws FormatException.
    internal sealed class JsonReader
    {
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
                if (c == '"') return result.ToString();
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
