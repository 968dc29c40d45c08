// Tests of MachprintNet under Mono, against the real library or the stand-in
// (bindings/testing/fake_machprint.c); prints "N passed, N failed".
//
//   mono MachprintNet.Tests.exe            the real library (libmachprint.so.1 on LD_LIBRARY_PATH)
//   mono MachprintNet.Tests.exe --fake     the stand-in library on LD_LIBRARY_PATH (also the
//                                          tables of bindings/README.md: Parity)
//   mono MachprintNet.Tests.exe --missing  no library to be found
//   mono MachprintNet.Tests.exe --named    no library on LD_LIBRARY_PATH, MACHPRINT_LIBRARY names it
//
// Environment: MACHPRINT_SOURCE_DIR (the repository, for the shared cases),
// MACHPRINT_TOOL (the machprint tool of the same build).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using MachprintNet;

static class Tests
{
    static int passed, failed;

    static void Run(string name, Action test)
    {
        try
        {
            test();
            ++passed;
        }
        catch (Exception e)
        {
            ++failed;
            Console.Error.WriteLine("FAILED " + name + ": " + e);
        }
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    static E Throws<E>(Action action, string what) where E : Exception
    {
        try
        {
            action();
        }
        catch (E e)
        {
            return e;
        }
        throw new Exception(what + ": " + typeof(E).Name + " expected");
    }

    static string Environment(string name)
    {
        string value = System.Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(value)) throw new Exception(name + " must be set (scripts/checks/packages sets it)");
        return value;
    }

    static string RunTool(params string[] args)
    {
        var start = new ProcessStartInfo(Environment("MACHPRINT_TOOL"), string.Join(" ", args))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        using (Process process = Process.Start(start))
        {
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            Equal(0, process.ExitCode, "machprint " + string.Join(" ", args));
            return output;
        }
    }

    static Dictionary<string, object> Json(string text)
    {
        return (Dictionary<string, object>)new JsonReader(text).ReadDocument();
    }

    static string Repeat16(object token)
    {
        return string.Concat(Enumerable.Repeat((string)token, 16));
    }

    // The short form of cases.json as the snapshot JSON the tool writes.
    static string Expand(object shortForm, string key = "3c")
    {
        var form = (Dictionary<string, object>)shortForm;
        var components = new List<string>();
        foreach (List<object> c in ((List<object>)form["components"]).Cast<List<object>>())
        {
            string digest = c[2] == null ? "null" : "\"" + Repeat16(c[2]) + "\"";
            components.Add("{\"kind\":" + c[0] + ",\"index\":" + c[1] + ",\"present\":" +
                           (c[2] == null ? "false" : "true") + ",\"digest\":" + digest + ",\"warnings\":[]}");
        }
        return "{\"format\":1,\"key_fingerprint\":\"" + Repeat16(key) + "\",\"identifier\":\"" +
               Repeat16(form["identifier"]) + "\",\"components\":[" + string.Join(",", components) + "],\"warnings\":[]}";
    }

    static void RealLibraryTests()
    {
        var cases = Json(File.ReadAllText(Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "testing", "cases.json")));
        int[] defaults = ((List<object>)cases["default_mask_positions"]).Select(p => (int)(long)p).ToArray();

        Run("the identity is the one the tool prints", () =>
        {
            var tool = Json(RunTool("--json"));
            Identity me = Machprint.GetHwid();
            Equal((string)tool["id"], me.Id, "id");
            Equal((string)tool["status"], me.Status, "status");
            Equal((long)tool["indicator"], (long)me.Indicator, "indicator");
            Equal((bool)tool["virtual_machine"], me.VirtualMachine, "virtual machine");
            Identity later = Machprint.GetHwidAsync().Result;
            Equal(me.Id, later.Id, "GetHwidAsync id");
            Equal(me.Status, later.Status, "GetHwidAsync status");
        });

        Run("unmask cases", () =>
        {
            foreach (Dictionary<string, object> c in ((List<object>)cases["unmask"]).Cast<Dictionary<string, object>>())
            {
                int[] positions = c["positions"] == null ? defaults
                                  : ((List<object>)c["positions"]).Select(p => (int)(long)p).ToArray();
                int? expected = c["indicator"] == null ? (int?)null : (int)(long)c["indicator"];
                Equal(expected, Machprint.Unmask((string)c["id"], (string)c["status"], positions), (string)c["id"]);
            }
        });

        Run("the default positions are the build's", () =>
        {
            int[] p = Machprint.MaskPositions;
            Equal(6, p.Distinct().Count(), "distinct positions");
            byte[] id = Enumerable.Range(0, 16).Select(i => (byte)i).ToArray();
            var status = new byte[] { (byte)(1 ^ ((id[p[0]] + id[p[1]]) & 0xFF) ^ id[p[2]]),
                                      (byte)(4 ^ ((id[p[3]] - id[p[4]]) & 0xFF) ^ id[p[5]]) };
            Equal((int?)4, Machprint.Unmask(Machprint.Hex(id), Machprint.Hex(status)), "indicator");
        });

        Run("malformed unmask arguments throw", () =>
        {
            var valid = new[] { 3, 11, 7, 14, 0, 9 };
            Throws<ArgumentException>(() => Machprint.Unmask(new string('0', 30), "0807", valid), "15 bytes");
            Throws<ArgumentException>(() => Machprint.Unmask(new string('z', 32), "0807", valid), "not hex");
            Throws<ArgumentException>(() => Machprint.Unmask(new byte[17], new byte[2], valid), "17 bytes");
            Throws<ArgumentException>(() => Machprint.Unmask(new string('0', 32), "08", valid), "one status byte");
            Throws<ArgumentException>(() => Machprint.Unmask(new string('0', 32), "0807", new[] { 3, 11, 7, 14, 0 }), "five");
            Throws<ArgumentException>(() => Machprint.Unmask(new string('0', 32), "0807", new[] { 3, 11, 7, 14, 0, 16 }), "16");
        });

        string before = Expand(cases["snapshot_before"]);
        Run("comparison cases", () =>
        {
            foreach (Dictionary<string, object> c in ((List<object>)cases["snapshot_cases"]).Cast<Dictionary<string, object>>())
            {
                string name = (string)c["name"];
                string caseBefore = c.ContainsKey("before") ? Expand(c["before"]) : before;
                string after = Expand(c["after"]);
                SnapshotComparison result = Machprint.CompareSnapshots(caseBefore, after);
                Equal((bool)c["same_identifier"], result.SameIdentifier, name + " same identifier");
                Equal((bool)c["same_instance"], result.SameInstance, name + " same instance");
                var expected = ((List<object>)c["changes"]).Cast<List<object>>().Select(x => x[0] + ":" + x[1]);
                Equal(string.Join(", ", expected), string.Join(", ", result.Changes.Select(x => x.Component + ":" + x.Kind)), name);
                Equal(string.Join(", ", ((List<object>)c["changes"]).Cast<List<object>>().Where(x => (string)x[1] == "removed")
                                        .Select(x => x[0])), string.Join(", ", result.Removed), name + " removed");
                Equal((bool)c["same_machine"], Machprint.SameMachine(caseBefore, after), name + " same machine");
            }
        });

        Run("SameMachine takes the number of matches", () =>
        {
            var replaced = ((List<object>)cases["snapshot_cases"]).Cast<Dictionary<string, object>>()
                           .First(c => (string)c["name"] == "second disk replaced");
            Snapshot a = Snapshot.Parse(before), b = Snapshot.Parse(Expand(replaced["after"]));
            Equal(true, Snapshots.SameMachine(a, b, 5, Snapshots.StableKinds), "5 of 6");
            Equal(false, Snapshots.SameMachine(a, b, 6, Snapshots.StableKinds), "6 of 6");
            Throws<ArgumentOutOfRangeException>(() => Snapshots.SameMachine(a, b, 0, Snapshots.StableKinds), "0");
        });

        Run("bad snapshots are refused", () =>
        {
            foreach (Dictionary<string, object> c in ((List<object>)cases["bad_snapshots"]).Cast<Dictionary<string, object>>())
            {
                string text = JsonText(c["snapshot"]);
                Throws<SnapshotException>(() => Snapshot.Parse(text), (string)c["name"]);
            }
            foreach (string text in new[] { "", "not json", "{\"format\":1,}", "{\"format\":01}", "\"\\u12\"", null })
                Throws<SnapshotException>(() => Snapshot.Parse(text), "text " + text);
        });

        Run("snapshots of builds with other keys are not compared", () =>
        {
            string other = Expand(cases["snapshot_before"], "3d");
            Throws<SnapshotException>(() => Machprint.CompareSnapshots(before, other), "compare");
            Throws<SnapshotException>(() => Machprint.SameMachine(before, other), "same machine");
        });

        SnapshotTableTests();
        VerdictTableTests();

        Run("a snapshot of the tool", () =>
        {
            string file = Path.GetTempFileName();
            try
            {
                RunTool("explain", "--save", file);
                string text = File.ReadAllText(file);
                Snapshot snapshot = Snapshot.Parse(text);
                Equal(Machprint.GetHwid().Id, snapshot.Identifier, "identifier");
                var names = ((List<object>)Json(text)["components"]).Cast<Dictionary<string, object>>().Select(c => (string)c["name"]);
                Equal(string.Join(", ", names), string.Join(", ", snapshot.Components.Select(c => c.Name)), "names");
                Equal(0, Machprint.CompareSnapshots(text, text).Changes.Count, "changes");
            }
            finally
            {
                File.Delete(file);
            }
        });
    }

    // A case of snapshots.json: its file content, `text` (UTF-8), `hex` or `pieces`.
    static byte[] CaseContent(Dictionary<string, object> c)
    {
        if (c.ContainsKey("text")) return Encoding.UTF8.GetBytes((string)c["text"]);
        if (c.ContainsKey("hex"))
        {
            string hex = (string)c["hex"];
            return Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
        }
        var text = new StringBuilder();
        foreach (List<object> piece in ((List<object>)c["pieces"]).Cast<List<object>>())
            text.Insert(text.Length, (string)piece[0], (int)(long)piece[1]);
        return Encoding.UTF8.GetBytes(text.ToString());
    }

    static string Verdict(Action read)
    {
        try
        {
            read();
            return "accepted";
        }
        catch (SnapshotException)  // every refusal is the package's own exception
        {
            return "refused";
        }
    }

    // The short form of verdicts.json: that of cases.json, with platform and environment
    // where given.
    static string ExpandVerdictSnapshot(object shortForm)
    {
        var form = (Dictionary<string, object>)shortForm;
        string json = Expand(form);
        string extra = "";
        if (form.ContainsKey("platform")) extra += ",\"platform\":\"" + form["platform"] + "\"";
        if (form.ContainsKey("environment")) extra += ",\"environment\":{\"verdict\":\"" + form["environment"] + "\"}";
        return json.Substring(0, json.Length - 1) + extra + "}";
    }

    static void VerdictTableTests()
    {
        var table = Json(File.ReadAllText(Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "testing", "verdicts.json")));
        var cases = ((List<object>)table["cases"]).Cast<Dictionary<string, object>>().ToList();

        Run("the shared verdict table", () =>
        {
            var wrong = new List<string>();
            foreach (Dictionary<string, object> c in cases)
            {
                int threshold = c.ContainsKey("threshold") ? (int)(long)c["threshold"] : Matching.DefaultThreshold;
                bool? anchor = c.ContainsKey("anchor") ? (bool?)(bool)c["anchor"] : null;
                MachineVerdict got = Machprint.WeighSameMachine(ExpandVerdictSnapshot(c["before"]),
                                                                ExpandVerdictSnapshot(c["after"]), threshold, anchor);
                string expected = c["answer"] + " / " + (c["score"] == null ? "null" : c["score"].ToString()) + " / " + c["weights"];
                string actual = got.Answer + " / " + (got.Score.HasValue ? got.Score.Value.ToString() : "null") + " / " + got.Weights;
                if (expected != actual) wrong.Add((string)c["name"] + ": " + actual);
            }
            Equal("", string.Join("; ", wrong), "verdicts given otherwise");
        });

        Run("the verdict table holds the package's weights and threshold", () =>
        {
            Equal((long)Matching.DefaultThreshold, (long)table["default_threshold"], "default threshold");
            var expected = (Dictionary<string, object>)table["weights"];
            Dictionary<string, int[][]> weights = Matching.Weights;
            Func<IEnumerable<IEnumerable<long>>, string> text = rows => string.Join(" ", rows.Select(r => string.Join(",", r)));
            Equal(string.Join("|", expected.Keys.OrderBy(k => k, StringComparer.Ordinal)),
                  string.Join("|", weights.Keys.OrderBy(k => k, StringComparer.Ordinal)), "columns");
            foreach (KeyValuePair<string, object> column in expected)
            {
                Equal(text(((List<object>)column.Value).Select(r => ((List<object>)r).Select(x => (long)x))),
                      text(weights[column.Key].Select(r => r.Select(x => (long)x))), column.Key);
            }
        });

        Run("SameMachine keeps its meaning beside WeighSameMachine", () =>
        {
            var c = cases.First(x => ((string)x["name"]).StartsWith("a Linux virtual machine seen again"));
            string before = ExpandVerdictSnapshot(c["before"]), now = ExpandVerdictSnapshot(c["after"]);
            Equal(true, Machprint.SameMachine(before, now), "SameMachine");
            Equal(Matching.AskForProof, Machprint.WeighSameMachine(before, now).Answer, "WeighSameMachine");
        });

        Run("a threshold below 1 is refused", () =>
        {
            string snapshot = ExpandVerdictSnapshot(cases[0]["before"]);
            Throws<ArgumentOutOfRangeException>(() => Machprint.WeighSameMachine(snapshot, snapshot, 0), "threshold 0");
        });

        Run("the platform member is read leniently", () =>
        {
            string snapshot = Expand(cases[0]["before"]);
            string body = snapshot.Substring(0, snapshot.Length - 1);
            Equal(null, Snapshot.Parse(snapshot).Platform, "absent");
            Equal("linux", Snapshot.Parse(body + ",\"platform\":\"linux\"}").Platform, "linux");
            Equal("beos", Snapshot.Parse(body + ",\"platform\":\"beos\"}").Platform, "another string");
            Equal(null, Snapshot.Parse(body + ",\"platform\":7}").Platform, "a number");
            Equal(null, Snapshot.Parse(body + ",\"platform\":[]}").Platform, "a list");
        });
    }

    static void SnapshotTableTests()
    {
        var table = Json(File.ReadAllText(Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "testing", "snapshots.json")));

        Run("the shared table of snapshot texts", () =>
        {
            Equal((long)Snapshot.MaxBytes, (long)table["max_bytes"], "max_bytes");
            string dir = Path.Combine(Path.GetTempPath(), "machprint-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            try
            {
                string file = Path.Combine(dir, "snapshot.json");
                var wrong = new List<string>();
                foreach (Dictionary<string, object> c in ((List<object>)table["cases"]).Cast<Dictionary<string, object>>())
                {
                    byte[] content = CaseContent(c);
                    File.WriteAllBytes(file, content);
                    var verdicts = new HashSet<string> { Verdict(() => Snapshot.Load(file)), Verdict(() => Snapshot.Parse(content)) };
                    if (c.ContainsKey("text")) verdicts.Add(Verdict(() => Snapshot.Parse((string)c["text"])));
                    if (verdicts.Count != 1 || !verdicts.Contains((string)c["verdict"]))
                        wrong.Add((string)c["name"] + ": " + string.Join("/", verdicts));
                }
                Equal("", string.Join("; ", wrong), "cases judged otherwise");
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        });

        Run("the environment and identifier_rests_on are read as the table says", () =>
        {
            Func<IEnumerable<object>, string> list = items => items == null ? "null"
                : "[" + string.Join(",", items.Select(x => x == null ? "null" : (string)x)) + "]";
            Func<object, string> text = x => x == null ? "null" : (string)x;
            foreach (Dictionary<string, object> c in ((List<object>)table["cases"]).Cast<Dictionary<string, object>>()
                         .Where(c => c.ContainsKey("read")))
            {
                var read = (Dictionary<string, object>)c["read"];
                var env = read["environment"] as Dictionary<string, object>;
                string expected = (env == null ? "null" : text(env["verdict"]) + " " + list((List<object>)env["evidence"]) + " " +
                                   list((List<object>)env["also_seen"]) + " " + text(env["machine_id"])) +
                                  " / " + list((List<object>)read["identifier_rests_on"]);
                Snapshot snapshot = Snapshot.Parse((string)c["text"]);
                SnapshotEnvironment got = snapshot.Environment;
                string actual = (got == null ? "null" : text(got.Verdict) + " " + list(got.Evidence) + " " +
                                 list(got.AlsoSeen) + " " + text(got.MachineId)) +
                                " / " + list(snapshot.IdentifierRestsOn);
                Equal(expected, actual, (string)c["name"]);
            }
        });

        Run("only regular files are read, without waiting on a FIFO", () =>
        {
            string dir = Path.Combine(Path.GetTempPath(), "machprint-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            try
            {
                string fifo = Path.Combine(dir, "fifo");
                using (Process mkfifo = Process.Start(new ProcessStartInfo("mkfifo", fifo) { UseShellExecute = false }))
                    mkfifo.WaitForExit();
                // Nobody writes to the FIFO: an ordinary open would wait for ever.
                foreach (var c in new[] { Tuple.Create(fifo, "not a regular file"), Tuple.Create("/dev/zero", "not a regular file"),
                                          Tuple.Create(dir, "directory"), Tuple.Create(Path.Combine(dir, "missing"), "No such file") })
                {
                    var e = Throws<SnapshotException>(() => Snapshot.Load(c.Item1), c.Item1);
                    Equal(true, e.Message.Contains(c.Item2), e.Message);
                }
            }
            finally
            {
                Directory.Delete(dir, true);
            }
        });

        Run("equal digests pair in order, the rest by position", () =>
        {
            Func<string[], Snapshot> snapshot = digests => Snapshot.Parse(
                "{\"format\":1,\"key_fingerprint\":\"" + Repeat16("3c") + "\",\"identifier\":\"" + Repeat16("11") +
                "\",\"components\":[" + string.Join(",", digests.Select((d, i) => "{\"kind\":2,\"index\":" + i +
                                                                             ",\"present\":true,\"digest\":\"" + Repeat16(d) + "\"}")) + "]}");
            var changes = Snapshots.Compare(snapshot(new[] { "a1", "a2", "a1", "b1" }), snapshot(new[] { "a1", "c1", "a1", "a1" })).Changes;
            Equal("disk 2 changed, disk 4 changed", string.Join(", ", changes.Select(c => c.Component + " " + c.Kind)), "changes");
        });
    }

    // The cases file holds bad snapshots as JSON values: written back as text.
    static string JsonText(object value)
    {
        if (value == null) return "null";
        if (value is bool) return (bool)value ? "true" : "false";
        if (value is string) return "\"" + ((string)value).Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        if (value is long) return value.ToString();
        if (value is double) return ((double)value).ToString("R", System.Globalization.CultureInfo.InvariantCulture);
        var list = value as List<object>;
        if (list != null) return "[" + string.Join(",", list.Select(JsonText)) + "]";
        var members = ((Dictionary<string, object>)value).Select(m => JsonText(m.Key) + ":" + JsonText(m.Value));
        return "{" + string.Join(",", members) + "}";
    }

    static void FakeLibraryTests()
    {
        string identifier = Machprint.Hex(Enumerable.Range(0, 16).Select(i => (byte)i).ToArray());
        // The stand-in reads MACHPRINT_FAKE at each call; Mono passes the process
        // environment through to native code.
        Action<string> mode = m => System.Environment.SetEnvironmentVariable("MACHPRINT_FAKE", m);
        foreach (var c in new[] { Tuple.Create("", 0), Tuple.Create("vm", 3) })
        {
            Run("results of the stand-in library (" + c.Item1 + ")", () =>
            {
                mode(c.Item1);
                Identity me = Machprint.GetHwid();
                Equal(identifier, me.Id, "id");
                Equal(c.Item2, me.Indicator, "indicator");
                Equal(c.Item2 != 0, me.VirtualMachine, "virtual machine");
                Equal((int?)c.Item2, Machprint.Unmask(me.Id, me.Status), "unmasked");
            });
        }
        // wide-false: 0x100 in the result register; the one-byte result is false.
        foreach (string m in new[] { "fail", "wide-false" })
        {
            Run("failure of the stand-in library (" + m + ")", () =>
            {
                mode(m);
                var e = Throws<MachprintException>(() => Machprint.GetHwid(), m);
                Equal((int?)5, e.Indicator, "indicator");
            });
        }
        Run("a pair masked with other positions", () =>
        {
            mode("other-mask");
            var e = Throws<MachprintException>(() => Machprint.GetHwid(), "default positions");
            if (!e.Message.Contains("other positions")) throw new Exception(e.Message);
            Equal(0, Machprint.GetHwid(new[] { 0, 1, 2, 3, 4, 5 }).Indicator, "explicit positions");
        });
    }

    // ---- The tables of bindings/README.md ----------------------------------------
    // Each name in the .NET column exists with the parameter types written there,
    // and each operation and error named there is called here over the shared
    // cases through the names of the table. Run with the stand-in library.

    const int NetColumn = 3;  // Operation | Python | Node | .NET

    static Dictionary<string, string[]> TableRows()
    {
        var rows = new Dictionary<string, string[]>();
        string readme = Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "README.md");
        foreach (string line in File.ReadAllLines(readme))
        {
            if (!line.StartsWith("| `")) continue;
            string[] cells = line.Trim().Trim('|').Split('|').Select(c => c.Trim()).ToArray();
            rows[System.Text.RegularExpressions.Regex.Match(cells[0], "`(\\w+)`").Groups[1].Value] = cells;
        }
        return rows;
    }

    // The names of a cell, return types left out: (Type.Member, parameter types or null).
    static List<Tuple<string, string>> TableNames(string cell)
    {
        cell = System.Text.RegularExpressions.Regex.Replace(cell, "→[^;]*", "");
        return System.Text.RegularExpressions.Regex.Matches(cell, "`([A-Za-z_][\\w.]*)(\\((.*?)\\))?`")
            .Cast<System.Text.RegularExpressions.Match>()
            .Select(m => Tuple.Create(m.Groups[1].Value, m.Groups[2].Success ? m.Groups[3].Value : null)).ToList();
    }

    // A parameter type as the table writes it: C#'s keywords, T[], T?.
    static string WrittenName(Type type)
    {
        Type underlying = Nullable.GetUnderlyingType(type);
        if (underlying != null) return WrittenName(underlying) + "?";
        if (type.IsArray) return WrittenName(type.GetElementType()) + "[]";
        var keywords = new Dictionary<Type, string> { { typeof(string), "string" }, { typeof(int), "int" },
                                                      { typeof(byte), "byte" }, { typeof(bool), "bool" } };
        return keywords.ContainsKey(type) ? keywords[type] : type.Name;
    }

    // The members the row's .NET cell names: methods with exactly the parameter types
    // written, or a property.
    static List<System.Reflection.MemberInfo> Named(Dictionary<string, string[]> rows, string key)
    {
        var found = new List<System.Reflection.MemberInfo>();
        foreach (var name in TableNames(rows[key][NetColumn]))
        {
            int dot = name.Item1.LastIndexOf('.');
            Type type = typeof(Machprint).Assembly.GetType("MachprintNet." + name.Item1.Substring(0, dot));
            if (type == null) throw new Exception("bindings/README.md names the type of " + name.Item1 + ", which does not exist");
            string member = name.Item1.Substring(dot + 1);
            if (name.Item2 == null)
            {
                System.Reflection.PropertyInfo property = type.GetProperty(member);
                if (property == null) throw new Exception("no property " + name.Item1);
                found.Add(property);
                continue;
            }
            string[] written = name.Item2.Split(new[] { ',' }, StringSplitOptions.RemoveEmptyEntries)
                               .Select(p => p.Trim()).ToArray();
            System.Reflection.MethodInfo method = type.GetMethods().FirstOrDefault(
                m => m.IsStatic && m.Name == member && m.GetParameters().Select(p => WrittenName(p.ParameterType)).SequenceEqual(written));
            if (method == null) throw new Exception("bindings/README.md names " + name.Item1 + "(" + name.Item2 + "), which does not exist");
            found.Add(method);
        }
        if (found.Count == 0) throw new Exception("no .NET name in the row " + key);
        return found;
    }

    static object Call(System.Reflection.MemberInfo member, params object[] arguments)
    {
        var property = member as System.Reflection.PropertyInfo;
        if (property != null) return property.GetValue(null, null);
        try
        {
            object result = ((System.Reflection.MethodInfo)member).Invoke(null, arguments);
            var task = result as System.Threading.Tasks.Task<Identity>;
            return task != null ? task.Result : result;
        }
        catch (System.Reflection.TargetInvocationException e)
        {
            throw e.InnerException;
        }
    }

    static Type[] ParameterTypes(System.Reflection.MemberInfo member)
    {
        return ((System.Reflection.MethodInfo)member).GetParameters().Select(p => p.ParameterType).ToArray();
    }

    // The error type (or null, the value) the errors table names.
    static Type ErrorType(Dictionary<string, string[]> rows, string key)
    {
        string name = TableNames(rows[key][NetColumn]).Single().Item1;
        if (name == "null") return null;
        Type type = typeof(Machprint).Assembly.GetType("MachprintNet." + name) ?? typeof(ArgumentException).Assembly.GetType("System." + name);
        if (type == null || !typeof(Exception).IsAssignableFrom(type)) throw new Exception(name + " is no exception type");
        return type;
    }

    static void ThrowsType(Type expected, Action action, string what)
    {
        try
        {
            action();
        }
        catch (Exception e)
        {
            if (expected.IsInstanceOfType(e)) return;
            throw new Exception(what + ": " + expected.Name + " expected, got " + e.GetType().Name + ": " + e.Message);
        }
        throw new Exception(what + ": " + expected.Name + " expected");
    }

    static byte[] FromHex(string hex)
    {
        return Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
    }

    static void Parity()
    {
        var rows = TableRows();
        var cases = Json(File.ReadAllText(Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "testing", "cases.json")));
        int[] defaults = ((List<object>)cases["default_mask_positions"]).Select(p => (int)(long)p).ToArray();
        var unmaskCases = ((List<object>)cases["unmask"]).Cast<Dictionary<string, object>>().ToList();
        var snapshotCases = ((List<object>)cases["snapshot_cases"]).Cast<Dictionary<string, object>>().ToList();
        string before = Expand(cases["snapshot_before"]);
        var verdicts = Json(File.ReadAllText(Path.Combine(Environment("MACHPRINT_SOURCE_DIR"), "bindings", "testing", "verdicts.json")));
        var verdictCases = ((List<object>)verdicts["cases"]).Cast<Dictionary<string, object>>().ToList();
        Func<Dictionary<string, object>, int[]> positionsOf =
            c => c["positions"] == null ? null : ((List<object>)c["positions"]).Select(p => (int)(long)p).ToArray();
        Func<Dictionary<string, object>, int?> indicatorOf = c => c["indicator"] == null ? (int?)null : (int)(long)c["indicator"];
        // A snapshot argument in the form the parameter takes: text, or a loaded Snapshot.
        Func<Type, string, object> snapshotAs = (type, text) => type == typeof(string) ? (object)text : Snapshot.Parse(text);
        Action<string> mode = m => System.Environment.SetEnvironmentVariable("MACHPRINT_FAKE", m);
        string identifier = Machprint.Hex(Enumerable.Range(0, 16).Select(i => (byte)i).ToArray());

        var runners = new Dictionary<string, Action>
        {
            { "get_hwid", () =>
                {
                    mode("");
                    foreach (var member in Named(rows, "get_hwid"))
                    {
                        object[] arguments = ParameterTypes(member).Length == 0 ? new object[0] : new object[] { Machprint.MaskPositions };
                        var me = (Identity)Call(member, arguments);
                        Equal(identifier + " 0 False", me.Id + " " + me.Indicator + " " + me.VirtualMachine, member.ToString());
                        Equal((int?)0, Machprint.Unmask(me.Id, me.Status, Machprint.MaskPositions), "masked with the build's positions");
                    }
                } },
            { "unmask", () =>
                {
                    foreach (var member in Named(rows, "unmask"))
                    {
                        Type[] types = ParameterTypes(member);
                        foreach (var c in unmaskCases)
                        {
                            int[] positions = positionsOf(c);
                            // Without positions: the build's, which the cases' default ones may not be.
                            if (types.Length == 2 && (positions != null || !defaults.SequenceEqual(Machprint.MaskPositions))) continue;
                            object id = types[0] == typeof(string) ? (object)c["id"] : FromHex((string)c["id"]);
                            object status = types[1] == typeof(string) ? (object)c["status"] : FromHex((string)c["status"]);
                            object[] arguments = types.Length == 2 ? new[] { id, status } : new[] { id, status, positions ?? defaults };
                            Equal(indicatorOf(c), (int?)Call(member, arguments), member + " " + c["id"] + " " + c["status"]);
                        }
                    }
                } },
            { "parse_snapshot", () =>
                {
                    foreach (var member in Named(rows, "parse_snapshot"))
                    {
                        Func<string, object> form = text => ParameterTypes(member)[0] == typeof(string) ? (object)text : Encoding.UTF8.GetBytes(text);
                        Equal(Repeat16("11"), ((Snapshot)Call(member, form(before))).Identifier, member.ToString());
                        foreach (Dictionary<string, object> c in ((List<object>)cases["bad_snapshots"]).Cast<Dictionary<string, object>>())
                            ThrowsType(ErrorType(rows, "not_a_snapshot"), () => Call(member, form(JsonText(c["snapshot"]))), (string)c["name"]);
                    }
                } },
            { "load_snapshot", () =>
                {
                    string file = Path.GetTempFileName();
                    try
                    {
                        File.WriteAllText(file, before);
                        foreach (var member in Named(rows, "load_snapshot"))
                        {
                            Equal(Repeat16("11"), ((Snapshot)Call(member, file)).Identifier, member.ToString());
                            ThrowsType(ErrorType(rows, "not_a_snapshot"), () => Call(member, file + ".missing"), "missing file");
                        }
                    }
                    finally
                    {
                        File.Delete(file);
                    }
                } },
            { "compare_snapshots", () =>
                {
                    foreach (var member in Named(rows, "compare_snapshots"))
                    {
                        Type[] types = ParameterTypes(member);
                        foreach (var c in snapshotCases)
                        {
                            string a = c.ContainsKey("before") ? Expand(c["before"]) : before, b = Expand(c["after"]);
                            var result = (SnapshotComparison)Call(member, snapshotAs(types[0], a), snapshotAs(types[1], b));
                            var expected = ((List<object>)c["changes"]).Cast<List<object>>().Select(x => x[0] + ":" + x[1]);
                            Equal(string.Join(", ", expected), string.Join(", ", result.Changes.Select(x => x.Component + ":" + x.Kind)),
                                  member + " " + c["name"]);
                            Equal((bool)c["same_identifier"] + " " + (bool)c["same_instance"], result.SameIdentifier + " " + result.SameInstance,
                                  member + " " + c["name"]);
                        }
                        string other = Expand(cases["snapshot_before"], "4d");
                        ThrowsType(ErrorType(rows, "not_a_snapshot"), () => Call(member, snapshotAs(types[0], before), snapshotAs(types[1], other)),
                                   "other key");
                    }
                } },
            { "same_machine", () =>
                {
                    foreach (var member in Named(rows, "same_machine"))
                    {
                        Type[] types = ParameterTypes(member);
                        foreach (var c in snapshotCases)
                        {
                            string a = c.ContainsKey("before") ? Expand(c["before"]) : before, b = Expand(c["after"]);
                            object[] arguments = types.Length == 2 ? new[] { snapshotAs(types[0], a), snapshotAs(types[1], b) }
                                                 : new[] { snapshotAs(types[0], a), snapshotAs(types[1], b), 2, Snapshots.StableKinds };
                            Equal((bool)c["same_machine"], (bool)Call(member, arguments), member + " " + c["name"]);
                        }
                    }
                } },
            { "weigh_same_machine", () =>
                {
                    foreach (var member in Named(rows, "weigh_same_machine"))
                    {
                        Type[] types = ParameterTypes(member);
                        // The arguments: text or loaded snapshots as the member takes them, then the
                        // threshold and the anchor where it takes them.
                        Func<string, string, int, bool?, object[]> arguments = (x, y, threshold, anchor) => types.Length == 2
                            ? new[] { snapshotAs(types[0], x), snapshotAs(types[1], y) }
                            : new[] { snapshotAs(types[0], x), snapshotAs(types[1], y), threshold, anchor };
                        foreach (var c in verdictCases)
                        {
                            // Without threshold and anchor: the default threshold, nothing proven.
                            if (types.Length == 2 && (c.ContainsKey("threshold") || c.ContainsKey("anchor"))) continue;
                            var verdict = (MachineVerdict)Call(member, arguments(ExpandVerdictSnapshot(c["before"]), ExpandVerdictSnapshot(c["after"]),
                                                                                 c.ContainsKey("threshold") ? (int)(long)c["threshold"] : Matching.DefaultThreshold,
                                                                                 c.ContainsKey("anchor") ? (bool?)(bool)c["anchor"] : null));
                            Equal(c["answer"] + " / " + (c["score"] == null ? "null" : c["score"].ToString()) + " / " + c["weights"],
                                  verdict.Answer + " / " + (verdict.Score.HasValue ? verdict.Score.Value.ToString() : "null") + " / " +
                                  verdict.Weights, member + " " + c["name"]);
                        }
                        string snapshot = ExpandVerdictSnapshot(verdictCases[0]["before"]);
                        string other = snapshot.Replace("\"key_fingerprint\":\"" + Repeat16("3c"), "\"key_fingerprint\":\"" + Repeat16("4d"));
                        if (types.Length == 4)
                            ThrowsType(ErrorType(rows, "malformed"), () => Call(member, arguments(snapshot, snapshot, 0, null)), "threshold 0");
                        ThrowsType(ErrorType(rows, "not_a_snapshot"),
                                   () => Call(member, arguments(snapshot, other, Matching.DefaultThreshold, null)), "other key");
                    }
                } },
            { "mask_positions", () =>
                {
                    mode("");
                    Identity me = Machprint.GetHwid();  // the stand-in masks with the build's positions
                    foreach (var member in Named(rows, "mask_positions"))
                        Equal((int?)0, Machprint.Unmask(me.Id, me.Status, (int[])Call(member)), member.Name);
                } },
            { "no_identifier", () =>
                {
                    mode("fail");
                    ThrowsType(ErrorType(rows, "no_identifier"), () => Machprint.GetHwid(), "GetHwid");
                    ThrowsType(typeof(AggregateException), () => Machprint.GetHwidAsync().Wait(), "GetHwidAsync");
                    mode("");
                } },
            { "malformed", () =>
                {
                    Type malformed = ErrorType(rows, "malformed");
                    string id = (string)unmaskCases[0]["id"], status = (string)unmaskCases[0]["status"];
                    ThrowsType(malformed, () => Machprint.Unmask(id.Substring(1), status), "31 digits");
                    ThrowsType(malformed, () => Machprint.Unmask(id, "08x7"), "not hex");
                    ThrowsType(malformed, () => Machprint.Unmask(id, status, new[] { 0, 1, 2, 3, 4, 16 }), "position 16");
                    ThrowsType(malformed, () => Machprint.Unmask(id, status, new[] { 0, 1, 2 }), "three positions");
                    ThrowsType(malformed, () => Machprint.Unmask(new byte[15], new byte[2], defaults), "15 bytes");
                } },
            { "not_a_snapshot", () =>
                {
                    foreach (string text in new[] { "", "not json", "[]" })
                        ThrowsType(ErrorType(rows, "not_a_snapshot"), () => Snapshot.Parse(text), "text " + text);
                    Equal(true, ErrorType(rows, "no_identifier").IsAssignableFrom(ErrorType(rows, "not_a_snapshot")), "a MachprintException");
                } },
            { "refused", () =>
                {
                    Equal(null, ErrorType(rows, "refused"), "no error type");
                    foreach (var c in unmaskCases.Where(c => c["indicator"] == null))
                        Equal((int?)null, Machprint.Unmask((string)c["id"], (string)c["status"], positionsOf(c) ?? defaults), (string)c["id"]);
                } },
        };

        Run("every row of bindings/README.md's tables is called here", () =>
            Equal(string.Join(" ", rows.Keys.OrderBy(k => k, StringComparer.Ordinal)),
                  string.Join(" ", runners.Keys.OrderBy(k => k, StringComparer.Ordinal)), "rows"));
        foreach (var runner in runners)
        {
            Run(runner.Key + " over the shared cases, by the names of bindings/README.md", () =>
            {
                try
                {
                    runner.Value();
                }
                finally
                {
                    mode("");
                }
            });
        }
    }

    static int Main(string[] args)
    {
        string what = args.Length > 0 ? args[0] : "";
        if (what == "--fake")
        {
            FakeLibraryTests();
            Parity();
        }
        else if (what == "--missing")
        {
            Run("a missing library throws", () =>
            {
                var e = Throws<MachprintException>(() => Machprint.GetHwid(), "no library");
                if (!e.Message.Contains("cannot load")) throw new Exception(e.Message);
            });
            Run("a missing MACHPRINT_LIBRARY file is named", () =>
            {
                Machprint.LibraryPath = "/nonexistent/libmachprint.so.1";
                var e = Throws<AggregateException>(() => Machprint.GetHwidAsync().Wait(), "async");
                string message = e.InnerException.Message;
                if (!(e.InnerException is MachprintException) ||
                    !message.Contains("tried /nonexistent/libmachprint.so.1: no such file"))
                    throw new Exception(message);
            });
        }
        else if (what == "--named")
        {
            // The library only where MACHPRINT_LIBRARY points (none on the loader's path).
            Run("MACHPRINT_LIBRARY names the library", () =>
            {
                Equal(RunTool().Trim(), Machprint.GetHwid().Id, "id");
            });
        }
        else
        {
            RealLibraryTests();
        }
        Console.WriteLine("MachprintNet: " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
