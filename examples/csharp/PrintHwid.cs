// Calls GetHwid from C# through P/Invoke and unmasks the status pair.
//
//   csc /platform:x86 PrintHwid.cs      (machprint.dll is 32-bit: build x86)
//   dotnet: <PlatformTarget>x86</PlatformTarget> in the project
//   PrintHwid.exe [--positions a,b,c,d,e,f]   (another build's mask positions)
//
// Put machprint.dll beside the program. .NET threads enter COM on their own:
// the main thread of a console program is in an apartment ([STAThread] or
// the default MTA), which is all the library needs.
//
// Linux with Mono: `mcs PrintHwid.cs`, and beside PrintHwid.exe a
// PrintHwid.exe.config that maps the DLL name to the shared library, so the
// declaration below stays as it is on Windows:
//   <configuration>
//     <dllmap dll="machprint.dll" target="libmachprint.so.1"/>
//   </configuration>
using System;
using System.Runtime.InteropServices;

static class Machprint
{
    // cdecl: the caller removes the arguments. The result is a one-byte
    // boolean, so it must be marshalled as U1, not as the 4-byte Win32 BOOL.
    [DllImport("machprint.dll", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
    [return: MarshalAs(UnmanagedType.U1)]
    private static extern bool GetHwid([Out] byte[] status, [Out] byte[] id);

    // The build's mask positions a, b, c, d, e, f (MACHPRINT_MASK_POSITIONS).
    static readonly int[] MaskPositions = { 3, 11, 7, 14, 0, 9 };

    // Server side: returns the indicator byte, or null when the pair does not
    // belong to the identifier.
    static int? Unmask(byte[] id, byte[] status, int[] p)
    {
        int mask0 = ((id[p[0]] + id[p[1]]) & 0xFF) ^ id[p[2]];
        int mask1 = ((id[p[3]] - id[p[4]]) & 0xFF) ^ id[p[5]];
        if ((status[0] ^ mask0) != 1) return null;
        return status[1] ^ mask1;
    }

    [STAThread]
    static int Main(string[] args)
    {
        int[] positions = MaskPositions;
        if (args.Length == 2 && args[0] == "--positions")
            positions = Array.ConvertAll(args[1].Split(','), int.Parse);

        var status = new byte[2];
        var id = new byte[16];
        if (!GetHwid(status, id))
        {
            Console.Error.WriteLine("GetHwid failed");
            return 1;
        }
        Console.WriteLine("id     " + BitConverter.ToString(id).Replace("-", "").ToLowerInvariant());
        Console.WriteLine("status " + BitConverter.ToString(status).Replace("-", "").ToLowerInvariant());
        int? indicator = Unmask(id, status, positions);
        if (indicator == null)
        {
            Console.Error.WriteLine("the status pair does not unmask (other mask positions?)");
            return 1;
        }
        Console.WriteLine("virtual machine indicated: " + (indicator != 0 ? "yes" : "no") +
                          " (indicator " + indicator + ")");
        return 0;
    }
}
