// Which native library DllImport("machprint.dll") binds to.
//
// .NET (Core) 3.0 and later: this assembly resolves the name itself
// (NativeLibrary.SetDllImportResolver, reached by reflection: the assembly
// targets netstandard2.0 and net45, which do not have it), so that
// applications need no code of their own. It tries, in order:
//   1. the file named by MACHPRINT_LIBRARY (or Machprint.LibraryPath), alone
//      when set;
//   2. the package's copy: machprint.dll on Windows, libmachprint.so.1 on
//      Linux, in each directory the host lists for native assets (the NuGet
//      package's runtimes/<rid>/native/) and in the application's directory;
//   3. the runtime's own search for the plain name.
// .NET Framework and Mono: MACHPRINT_LIBRARY is loaded ahead of the call, so
// that DllImport finds it already loaded (by name on Windows, by its soname
// through the .config's dllmap on Linux); otherwise the runtime's search.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace MachprintNet
{
    internal static class NativeLoader
    {
        internal const string ImportName = "machprint.dll";

        private static readonly object Gate = new object();
        private static readonly List<string> Tried = new List<string>();
        private static bool registered;
        private static string preloaded;
        private static MethodInfo loadMethod;

        internal static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        internal static string LibraryFileName
        {
            get { return IsWindows ? "machprint.dll" : "libmachprint.so.1"; }
        }

        /// <summary>What was tried and why it failed, for the error message.</summary>
        internal static string TriedSoFar()
        {
            lock (Gate)
            {
                return Tried.Count == 0 ? "" : "tried " + string.Join("; ", Tried.ToArray()) + "; ";
            }
        }

        /// <summary>Called before every call of GetHwid: registers the resolver once, or on
        /// the .NET Framework and Mono loads the named library ahead.</summary>
        internal static void Prepare()
        {
            lock (Gate)
            {
                if (!registered)
                {
                    registered = true;
                    Register();
                }
                if (loadMethod != null) return;  // the resolver does the rest
                string named = Machprint.LibraryPath;
                if (string.IsNullOrEmpty(named) || named == preloaded) return;
                Tried.Clear();
                string reason = Preload(named);
                if (reason != null)
                {
                    Tried.Add(named + ": " + reason);
                    throw new MachprintException("cannot load the machprint library; " + TriedSoFar().TrimEnd(' ', ';'));
                }
                preloaded = named;
            }
        }

        private static void Register()
        {
            // Mono has the type but does not ask the resolver: its .config maps the name.
            if (Type.GetType("Mono.Runtime") != null) return;
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (nativeLibrary == null || resolverType == null) return;
            MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                                                     new[] { typeof(Assembly), resolverType });
            MethodInfo load = nativeLibrary.GetMethod("Load", new[] { typeof(string) });
            if (set == null || load == null) return;
            Delegate resolver = Delegate.CreateDelegate(resolverType,
                typeof(NativeLoader).GetMethod("Resolve", BindingFlags.NonPublic | BindingFlags.Static));
            try
            {
                set.Invoke(null, new object[] { typeof(NativeLoader).Assembly, resolver });
                loadMethod = load;
            }
            catch (TargetInvocationException)
            {
                // A resolver is set already (by the application): it decides.
            }
        }

        // The DllImportResolver: a handle, or IntPtr.Zero for the runtime's own search.
        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != ImportName) return IntPtr.Zero;
            lock (Gate)
            {
                Tried.Clear();
                string named = Machprint.LibraryPath;
                if (!string.IsNullOrEmpty(named))
                {
                    IntPtr handle = TryLoad(named);
                    if (handle != IntPtr.Zero) return handle;
                    throw new DllNotFoundException("no usable library where " + Machprint.LibraryEnvironmentVariable +
                                                   " points");
                }
                foreach (string directory in Candidates())
                {
                    IntPtr handle = TryLoad(Path.Combine(directory, LibraryFileName));
                    if (handle != IntPtr.Zero) return handle;
                }
                Tried.Add(LibraryFileName + " (the runtime's search)");
                return IntPtr.Zero;
            }
        }

        private static IEnumerable<string> Candidates()
        {
            var seen = new HashSet<string>();
            var directories = new List<string>();
            object listed = AppDomain.CurrentDomain.GetData("NATIVE_DLL_SEARCH_DIRECTORIES");
            if (listed is string)
            {
                directories.AddRange(((string)listed).Split(new[] { Path.PathSeparator },
                                                            StringSplitOptions.RemoveEmptyEntries));
            }
            directories.Add(AppDomain.CurrentDomain.BaseDirectory);
            foreach (string directory in directories)
            {
                string full = Path.GetFullPath(directory);
                if (seen.Add(full.TrimEnd(Path.DirectorySeparatorChar))) yield return full;
            }
        }

        private static IntPtr TryLoad(string path)
        {
            if (!File.Exists(path))
            {
                Tried.Add(path + ": no such file");
                return IntPtr.Zero;
            }
            try
            {
                return (IntPtr)loadMethod.Invoke(null, new object[] { path });
            }
            catch (TargetInvocationException e)
            {
                // Another architecture or platform, or a missing dependency: the loader says which.
                Tried.Add(path + ": cannot be loaded: " + e.InnerException.Message);
                return IntPtr.Zero;
            }
        }

        // ---- .NET Framework and Mono ----------------------------------------

        [DllImport("kernel32", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibrary(string path);

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        private static extern IntPtr DlOpen(string path, int flags);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        private static extern IntPtr DlError();

        private static string Preload(string path)
        {
            if (!File.Exists(path)) return "no such file";
            if (IsWindows)
            {
                if (LoadLibrary(Path.GetFullPath(path)) != IntPtr.Zero) return null;
                return "cannot be loaded: Windows error " + Marshal.GetLastWin32Error();
            }
            const int RtldNow = 2;
            if (DlOpen(Path.GetFullPath(path), RtldNow) != IntPtr.Zero) return null;
            return "cannot be loaded: " + Marshal.PtrToStringAnsi(DlError());
        }
    }
}
