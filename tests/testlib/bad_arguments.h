// The tool's bad command lines, each with its documented exit code (README,
// "Exit codes") and a part of the one-line message it must print. Every
// test of bad arguments takes its cases from here.
#ifndef MACHPRINT_TESTS_TESTLIB_BAD_ARGUMENTS_H_
#define MACHPRINT_TESTS_TESTLIB_BAD_ARGUMENTS_H_

#include <ostream>
#include <string>
#include <vector>

namespace machprint::testing {

struct BadArguments {
  std::vector<std::string> args;
  int code;
  std::string fragment;  // expected in the message on stderr
};

inline std::ostream& operator<<(std::ostream& out, const BadArguments& c) {
  out << "machprint";
  for (const std::string& arg : c.args) out << " '" << (arg.size() > 40 ? arg.substr(0, 40) + "..." : arg) << "'";
  return out;
}

inline std::vector<BadArguments> BadArgumentTable() {
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string zeros(32, '0');
  return {
      // Usage errors (64): missing, extra, unknown or empty arguments.
      {{"unmask"}, 64, "ID is required"},
      {{"unmask", id}, 64, "STATUS is required"},
      {{"unmask", id, "0000", "extra"}, 64, "extra"},
      {{"unmask", id, "0000", "--bogus"}, 64, "--bogus"},
      {{"unmask", "--bogus", id, "0000"}, 64, "--bogus"},
      {{"--json", "unmask", id, "0000"}, 64, "--json"},
      {{"--bogus"}, 64, "--bogus"},
      {{"frobnicate"}, 64, "frobnicate"},
      {{"inspect", "--raw", "--extra"}, 64, "--extra"},
      {{"explain", "--save", ""}, 64, "--save: FILE is empty"},
      {{"explain", "--against", ""}, 64, "--against: FILE is empty"},
      // Usage errors (64): an identifier or status pair that is not exactly
      // 32 or 4 hex digits.
      {{"unmask", id.substr(1), "0000"}, 64, "identifier has the wrong length"},
      {{"unmask", id + "00", "0000"}, 64, "identifier has the wrong length"},
      {{"unmask", std::string(100000, 'a'), "0000"}, 64, "wrong length"},
      {{"unmask", "", "0000"}, 64, "identifier is empty"},
      {{"unmask", "0x" + id.substr(2), "0000"}, 64, "not a hex digit"},
      {{"unmask", " " + id, "0000"}, 64, "not a hex digit"},
      {{"unmask", id.substr(0, 30) + "\xc3\xa9", "0000"}, 64, "not a hex digit"},
      {{"unmask", id, "000"}, 64, "status pair has the wrong length"},
      {{"unmask", id, ""}, 64, "status pair is empty"},
      {{"unmask", id, "zzzz"}, 64, "not a hex digit"},
      {{"unmask", id, "00 0"}, 64, "not a hex digit"},
      {{"unmask", id, "+0ff"}, 64, "not a hex digit"},
      {{"unmask", id, "\xef\xbc\x90\xef\xbc\x90"}, 64, "not a hex digit"},  // fullwidth digits
      // Usage errors (64): --root that names no directory.
      {{"--root"}, 64, "--root"},
      {{"--root", ""}, 64, "--root"},
      {{"--root", "/nonexistent/machprint-test"}, 64, "/nonexistent/machprint-test"},
      {{"--root", std::string(5000, 'x')}, 64, "not a directory"},
      {{"--root", "/etc/hostname"}, 64, "not a directory"},
      {{"inspect", "--root", "/nonexistent/machprint"}, 64, "not a directory"},
      // What a failed call returns (2): not an identifier, and its pair is
      // not masked.
      {{"unmask", zeros, "0100"}, 2, "all zeros"},
      {{"unmask", zeros, "0000"}, 2, "the value a failed call returns"},
  };
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_BAD_ARGUMENTS_H_
