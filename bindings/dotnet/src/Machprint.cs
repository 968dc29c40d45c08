// machprint for .NET: GetHwid of the machprint library through P/Invoke, and
// the status-pair unmasking for servers. Plain C# that builds for .NET
// Framework 4.5+, .NET and Mono (mcs).
//
// The native library is "machprint.dll" everywhere: on Windows the DLL of
// the win32 build in 32-bit processes, that of win64 in 64-bit ones (the
// package's runtimes/win-x86 and runtimes/win-x64); Mono on Linux maps the
// name to libmachprint.so.1 through MachprintNet.dll.config.
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading.Tasks;

namespace MachprintNet
{
    /// <summary>What GetHwid returned.</summary>
    public sealed class Identity
    {
        internal Identity(string id, string status, int indicator)
        {
            Id = id;
            Status = status;
            Indicator = indicator;
        }

        /// <summary>The identifier: 32 lowercase hex digits.</summary>
        public string Id { get; private set; }

        /// <summary>The masked status pair, 4 hex digits, as the client sends it to the server.</summary>
        public string Status { get; private set; }

        /// <summary>The unmasked virtual-machine indicator byte: 0 = no virtual machine indicated.</summary>
        public int Indicator { get; private set; }

        /// <summary>Whether the indicator is nonzero.</summary>
        public bool VirtualMachine { get { return Indicator != 0; } }
    }

    /// <summary>GetHwid could not give an identifier, or the library could not be used.</summary>
    public class MachprintException : Exception
    {
        public MachprintException(string message) : base(message) { }

        public MachprintException(string message, Exception inner) : base(message, inner) { }

        public MachprintException(string message, int indicator) : base(message)
        {
            Indicator = indicator;
        }

        /// <summary>The unmasked virtual-machine indicator a failed call reported, or null.</summary>
        public int? Indicator { get; private set; }
    }

    public static class Machprint
    {
        /// <summary>The version of the library this package was built with.</summary>
        public const string Version = BuildConfig.Version;

        // cdecl: the caller removes the arguments. The result is a one-byte
        // boolean: U1, not the 4-byte Win32 BOOL.
        [DllImport(NativeLoader.ImportName, EntryPoint = "GetHwid", CallingConvention = CallingConvention.Cdecl,
                   ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.U1)]
        private static extern bool NativeGetHwid([Out] byte[] status, [Out] byte[] id);

        // A method of its own: Mono binds a P/Invoke when it compiles the caller, which
        // must be after NativeLoader.Prepare() has loaded a library that MACHPRINT_LIBRARY names.
        [MethodImpl(MethodImplOptions.NoInlining)]
        private static bool CallGetHwid(byte[] status, byte[] id)
        {
            return NativeGetHwid(status, id);
        }

        /// <summary>An environment variable that names the library to load, when set.</summary>
        public const string LibraryEnvironmentVariable = "MACHPRINT_LIBRARY";

        private static string libraryPath;

        /// <summary>The native library file to load instead of the package's copy: set it
        /// before the first call; default: the MACHPRINT_LIBRARY environment variable.</summary>
        public static string LibraryPath
        {
            get { return libraryPath ?? Environment.GetEnvironmentVariable(LibraryEnvironmentVariable); }
            set { libraryPath = value; }
        }

        /// <summary>Calls GetHwid on a thread-pool thread (in the multithreaded COM
        /// apartment on Windows), so that the caller does not wait for WMI.</summary>
        public static Task<Identity> GetHwidAsync()
        {
            return GetHwidAsync(BuildConfig.MaskPositions);
        }

        /// <summary>GetHwidAsync with the mask positions of the build that made the library.</summary>
        public static Task<Identity> GetHwidAsync(int[] positions)
        {
            return Task.Run(() => GetHwid(positions));
        }

        /// <summary>The status-pair mask positions a..f of the build that made this package
        /// (generated from MACHPRINT_MASK_POSITIONS).</summary>
        public static int[] MaskPositions
        {
            get { return (int[])BuildConfig.MaskPositions.Clone(); }
        }

        /// <summary>Calls GetHwid: this machine's identity. .NET threads enter COM by
        /// themselves, which is all the library needs on Windows.</summary>
        /// <exception cref="MachprintException">The library cannot be loaded, GetHwid failed, or
        /// the status pair does not unmask with the build's positions.</exception>
        public static Identity GetHwid()
        {
            return GetHwid(BuildConfig.MaskPositions);
        }

        /// <summary>Calls GetHwid and unmasks the indicator with <paramref name="positions"/>,
        /// those of the build that made the library.</summary>
        public static Identity GetHwid(int[] positions)
        {
            var status = new byte[2];
            var id = new byte[16];
            bool ok;
            NativeLoader.Prepare();
            try
            {
                ok = CallGetHwid(status, id);
            }
            catch (DllNotFoundException e)
            {
                throw new MachprintException("cannot load the machprint library; " + NativeLoader.TriedSoFar() +
                                             "the runtime: " + e.Message, e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new MachprintException("the library does not export GetHwid, not a machprint library: " +
                                             e.Message, e);
            }
            if (!ok)
            {
                throw new MachprintException(
                    "GetHwid could not compute the identifier (no firmware or disk inventory)", status[1]);
            }
            int? indicator = Unmask(id, status, positions);
            if (indicator == null)
            {
                throw new MachprintException("the status pair " + Hex(status) +
                    " does not unmask with the mask positions " + string.Join(",", positions) +
                    ": the library was built with other positions");
            }
            return new Identity(Hex(id), Hex(status), indicator.Value);
        }

        /// <summary>Server side: unmasks a status pair that GetHwid returned with the
        /// identifier, with the build's mask positions. Returns the indicator byte (0: no
        /// virtual machine indicated), or null when the pair does not belong to the
        /// identifier, and for the all-zero identifier: what a failed call returns, whose pair
        /// is not masked (machprint unmask refuses it too). Only servers need this, and only
        /// this needs the positions.</summary>
        public static int? Unmask(string id, string status)
        {
            return Unmask(FromHex(id, 16, "identifier"), FromHex(status, 2, "status"), BuildConfig.MaskPositions);
        }

        public static int? Unmask(string id, string status, int[] positions)
        {
            return Unmask(FromHex(id, 16, "identifier"), FromHex(status, 2, "status"), positions);
        }

        public static int? Unmask(byte[] id, byte[] status, int[] positions)
        {
            if (id == null || id.Length != 16) throw new ArgumentException("the identifier must be 16 bytes", "id");
            if (status == null || status.Length != 2) throw new ArgumentException("the status pair must be 2 bytes", "status");
            if (positions == null || positions.Length != 6 || Array.Exists(positions, p => p < 0 || p > 15))
            {
                throw new ArgumentException("mask positions must be six identifier byte positions 0-15", "positions");
            }
            if (Array.TrueForAll(id, b => b == 0)) return null;  // the failure value
            int mask0 = ((id[positions[0]] + id[positions[1]]) & 0xFF) ^ id[positions[2]];
            int mask1 = ((id[positions[3]] - id[positions[4]]) & 0xFF) ^ id[positions[5]];
            if ((status[0] ^ mask0) != 1) return null;
            return status[1] ^ mask1;
        }

        /// <summary>What changed from snapshot <paramref name="before"/> to <paramref name="now"/>
        /// (JSON text of machprint explain --save).</summary>
        /// <exception cref="SnapshotException">A text is not a snapshot, or the two were made with
        /// different keys.</exception>
        public static SnapshotComparison CompareSnapshots(string before, string now)
        {
            return Snapshots.Compare(Snapshot.Parse(before), Snapshot.Parse(now));
        }

        /// <summary>What changed from snapshot <paramref name="before"/> to <paramref name="now"/>,
        /// as <see cref="Snapshot.Load"/> or <see cref="Snapshot.Parse(string)"/> gave them.</summary>
        /// <exception cref="SnapshotException">The two were made with different keys.</exception>
        public static SnapshotComparison CompareSnapshots(Snapshot before, Snapshot now)
        {
            if (before == null) throw new ArgumentNullException("before");
            if (now == null) throw new ArgumentNullException("now");
            return Snapshots.Compare(before, now);
        }

        /// <summary>Whether two snapshots (JSON text) are likely of the same machine; see
        /// <see cref="Snapshots.SameMachine(Snapshot, Snapshot, int, ComponentKind[])"/>.</summary>
        public static bool SameMachine(string before, string now)
        {
            return Snapshots.SameMachine(Snapshot.Parse(before), Snapshot.Parse(now), 2, Snapshots.StableKinds);
        }

        /// <summary>Whether two loaded snapshots are likely of the same machine; see
        /// <see cref="Snapshots.SameMachine(Snapshot, Snapshot, int, ComponentKind[])"/>.</summary>
        public static bool SameMachine(Snapshot before, Snapshot now)
        {
            if (before == null) throw new ArgumentNullException("before");
            if (now == null) throw new ArgumentNullException("now");
            return Snapshots.SameMachine(before, now, 2, Snapshots.StableKinds);
        }

        /// <summary>The weighted same-machine decision of two snapshots (JSON text): same
        /// machine, another machine or ask for proof; see
        /// <see cref="Matching.Weigh(Snapshot, Snapshot, int, bool?)"/>.</summary>
        public static MachineVerdict WeighSameMachine(string before, string now, int threshold = Matching.DefaultThreshold,
                                                      bool? anchor = null)
        {
            return Matching.Weigh(Snapshot.Parse(before), Snapshot.Parse(now), threshold, anchor);
        }

        /// <summary>The weighted same-machine decision of two loaded snapshots; see
        /// <see cref="Matching.Weigh(Snapshot, Snapshot, int, bool?)"/>.</summary>
        public static MachineVerdict WeighSameMachine(Snapshot before, Snapshot now, int threshold = Matching.DefaultThreshold,
                                                      bool? anchor = null)
        {
            if (before == null) throw new ArgumentNullException("before");
            if (now == null) throw new ArgumentNullException("now");
            return Matching.Weigh(before, now, threshold, anchor);
        }

        internal static string Hex(byte[] bytes)
        {
            return BitConverter.ToString(bytes).Replace("-", "").ToLowerInvariant();
        }

        internal static byte[] FromHex(string text, int length, string what)
        {
            if (text == null || text.Length != 2 * length)
                throw new ArgumentException(what + " must be " + (2 * length) + " hex digits");
            var bytes = new byte[length];
            for (int i = 0; i < length; ++i)
            {
                int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
                if (high < 0 || low < 0) throw new ArgumentException(what + " is not hexadecimal");
                bytes[i] = (byte)(high * 16 + low);
            }
            return bytes;
        }

        private static int HexDigit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }
    }
}
