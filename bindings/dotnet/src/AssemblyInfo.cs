using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("MachprintNet")]
[assembly: AssemblyDescription("A stable, keyed 16-byte identifier of the machine: GetHwid of the machprint library")]
[assembly: AssemblyVersion(MachprintNet.BuildConfig.Version + ".0")]
// The tests read their JSON cases with the package's own reader.
[assembly: InternalsVisibleTo("MachprintNet.Tests")]
