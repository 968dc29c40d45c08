// The weighted same-machine decision: a score against a threshold, with three
// answers (the Python package's machprint.matching, the same table of weights
// and the same verdicts: bindings/testing/verdicts.json).
using System;
using System.Collections.Generic;

namespace MachprintNet
{
    /// <summary>The answer of <see cref="Matching.Weigh(Snapshot, Snapshot, int, bool?)"/>.</summary>
    public sealed class MachineVerdict
    {
        internal MachineVerdict(string answer, int? score, string weights, string reason)
        {
            Answer = answer;
            Score = score;
            Weights = weights;
            Reason = reason;
        }

        /// <summary><see cref="Matching.SameMachine"/>, <see cref="Matching.AnotherMachine"/> or
        /// <see cref="Matching.AskForProof"/>.</summary>
        public string Answer { get; private set; }

        /// <summary>The score in bits; null when the anchor or an instance component decided.</summary>
        public int? Score { get; private set; }

        /// <summary>The column of <see cref="Matching.Weights"/> used ("linux/host", ...).</summary>
        public string Weights { get; private set; }

        /// <summary>A line for people.</summary>
        public string Reason { get; private set; }
    }

    public static class Matching
    {
        public const string SameMachine = "same machine";
        public const string AnotherMachine = "another machine";
        public const string AskForProof = "ask for proof";

        /// <summary>The default threshold (bits): one more than the highest score of two
        /// distinct hosts in the training fleets (docs/MATCHING.md).</summary>
        public const int DefaultThreshold = 12;

        // {agree, disagree} weights in whole bits per column "platform/environment", for the
        // kinds 1 to 9 (firmware, disk, disk size, memory, processor count, processor
        // identification, adapter, computer name, machine SID) in order, learnt from generated
        // fleets (bindings/testing/fleet.py); docs/MATCHING.md gives the reasons.
        private static readonly Dictionary<string, int[][]> Table =
            new Dictionary<string, int[][]>(StringComparer.Ordinal)
        {
            { "any/container", Row(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 3, 0, 0) },
            { "any/host", Row(1, 2, 12, 4, 1, 3, 1, 2, 0, 6, 0, 6, 12, 3, 6, 3, 5, 3) },
            { "any/virtual machine", Row(0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 4, 3) },
            { "linux/container", Row(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 3, 0, 0) },
            { "linux/host", Row(1, 2, 12, 4, 1, 3, 1, 2, 1, 6, 0, 6, 12, 3, 6, 3, 5, 3) },
            { "linux/virtual machine", Row(0, 0, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 2, 6, 3) },
            { "windows/host", Row(0, 1, 12, 3, 0, 1, 0, 1, 0, 6, 0, 6, 12, 3, 6, 3, 5, 3) },
            { "windows/virtual machine", Row(0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 4, 3) },
        };

        // Nine {agree, disagree} pairs from eighteen numbers.
        private static int[][] Row(params int[] weights)
        {
            var row = new int[weights.Length / 2][];
            for (int i = 0; i < row.Length; ++i) row[i] = new[] { weights[2 * i], weights[2 * i + 1] };
            return row;
        }

        /// <summary>A copy of the weights: per column, for the kinds 1 to 9, {agree, disagree}.</summary>
        public static Dictionary<string, int[][]> Weights
        {
            get
            {
                var copy = new Dictionary<string, int[][]>(StringComparer.Ordinal);
                foreach (KeyValuePair<string, int[][]> column in Table)
                {
                    var rows = new int[column.Value.Length][];
                    for (int i = 0; i < rows.Length; ++i) rows[i] = (int[])column.Value[i].Clone();
                    copy[column.Key] = rows;
                }
                return copy;
            }
        }

        // Memory and processor count listed, both absent: a virtual machine's record clears
        // them (a host always has both), whatever tool wrote it.
        private static bool Cleared(Snapshot snapshot)
        {
            return Snapshots.Listed(snapshot, ComponentKind.Memory) &&
                   Snapshots.Present(snapshot, ComponentKind.Memory).Count == 0 &&
                   Snapshots.Listed(snapshot, ComponentKind.ProcessorCount) &&
                   Snapshots.Present(snapshot, ComponentKind.ProcessorCount).Count == 0;
        }

        /// <summary>The column of <see cref="Weights"/> that judges two snapshots: their platform
        /// when both name the same one ("linux" or "windows"), otherwise "any"; their
        /// environment "container" when either environment verdict says so, else "virtual
        /// machine" when either says so or either record has its memory and processor count
        /// cleared, else "host".</summary>
        public static string Column(Snapshot before, Snapshot now)
        {
            string platform = before.Platform == now.Platform && (before.Platform == "linux" || before.Platform == "windows")
                                  ? before.Platform : "any";
            var verdicts = new HashSet<string>(StringComparer.Ordinal);
            foreach (Snapshot s in new[] { before, now })
                if (s.Environment != null && s.Environment.Verdict != null) verdicts.Add(s.Environment.Verdict);
            if (Cleared(before) || Cleared(now)) verdicts.Add("virtual machine");
            string environment = verdicts.Contains("container") ? "container"
                                 : verdicts.Contains("virtual machine") ? "virtual machine" : "host";
            string column = platform + "/" + environment;
            return Table.ContainsKey(column) ? column : "any/" + environment;
        }

        private static List<string> InstanceDigests(Snapshot snapshot, ComponentKind kind)
        {
            var digests = new List<string>();
            foreach (Component c in Snapshots.Present(snapshot, kind)) digests.Add(c.Digest);
            digests.Sort(StringComparer.Ordinal);
            return digests;
        }

        /// <summary>Whether <paramref name="now"/> is of the machine <paramref name="before"/> was
        /// taken on. In order: <paramref name="anchor"/>, what the verifier proved with the TPM
        /// (true the same TPM: the same machine; false another; null nothing, and the TPM
        /// endorsement key digests the snapshots claim count for nothing); the instance
        /// components (both present with other digests: another running instance; the same:
        /// the same instance); the score against <paramref name="threshold"/>: below 0 another
        /// machine, below the threshold ask for proof, else the same machine on a host where a
        /// disk or an adapter matched (on virtual hardware or with none matched, still ask for
        /// proof: a golden image on identical hardware looks the same).</summary>
        public static MachineVerdict Weigh(Snapshot before, Snapshot now, int threshold, bool? anchor)
        {
            if (threshold < 1) throw new ArgumentOutOfRangeException("threshold", "must be at least 1");
            Snapshots.CheckComparable(before, now);
            string column = Column(before, now);
            if (anchor == true) return new MachineVerdict(SameMachine, null, column, "the verifier proved the same TPM");
            if (anchor == false) return new MachineVerdict(AnotherMachine, null, column, "the verifier proved another TPM");
            bool sameInstance = false;
            foreach (ComponentKind kind in new[] { ComponentKind.VmGenerationId, ComponentKind.ContainerId })
            {
                if (!Snapshots.Listed(before, kind) || !Snapshots.Listed(now, kind)) continue;
                List<string> old = InstanceDigests(before, kind), fresh = InstanceDigests(now, kind);
                if (old.Count == 0 || fresh.Count == 0) continue;
                if (string.Join(",", old) != string.Join(",", fresh))
                {
                    return new MachineVerdict(AnotherMachine, null, column, "another running instance (another " +
                                              (kind == ComponentKind.VmGenerationId ? "VM generation ID" : "container ID") + ")");
                }
                sameInstance = true;
            }
            if (sameInstance) return new MachineVerdict(SameMachine, null, column, "the same running instance");
            int[][] weights = Table[column];
            int score = 0;
            bool unitMatched = false;
            for (int kind = 1; kind <= 9; ++kind)
            {
                List<Component> old = Snapshots.Present(before, (ComponentKind)kind), fresh = Snapshots.Present(now, (ComponentKind)kind);
                int matched = Snapshots.PairByDigest(old, fresh);
                score += matched * weights[kind - 1][0] - Math.Max(old.Count, fresh.Count) * weights[kind - 1][1];
                if (matched > 0 && ((ComponentKind)kind == ComponentKind.Disk || (ComponentKind)kind == ComponentKind.Adapter))
                    unitMatched = true;
            }
            if (score < 0) return new MachineVerdict(AnotherMachine, score, column, "score " + score + ", below 0");
            if (score < threshold)
                return new MachineVerdict(AskForProof, score, column, "score " + score + ", below the threshold " + threshold);
            if (!column.EndsWith("/host", StringComparison.Ordinal))
            {
                return new MachineVerdict(AskForProof, score, column, "score " + score + ", but on virtual hardware only an " +
                                          "instance component or the anchor proves the same machine");
            }
            if (!unitMatched)
            {
                return new MachineVerdict(AskForProof, score, column, "score " + score + ", but no disk or adapter matched: " +
                                          "a golden image on identical hardware looks the same");
            }
            return new MachineVerdict(SameMachine, score, column, "score " + score + ", at least the threshold " + threshold);
        }

        /// <summary><see cref="Weigh(Snapshot, Snapshot, int, bool?)"/> at the default threshold,
        /// nothing proven.</summary>
        public static MachineVerdict Weigh(Snapshot before, Snapshot now)
        {
            return Weigh(before, now, DefaultThreshold, null);
        }
    }
}
