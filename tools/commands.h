#ifndef MACHPRINT_TOOLS_COMMANDS_H_
#define MACHPRINT_TOOLS_COMMANDS_H_

// The commands of the machprint tool, one file each; main.cc parses the
// options and calls one of them. Each returns the tool's exit code
// (cli_format.h) and has printed its output or its error by then.

#include <string>

namespace machprint::tool {

// No command: the identifier, or --json's document.
int PrintIdentifier(const std::string& root, bool json);

// inspect: the record field by field, or its raw bytes.
int Inspect(const std::string& root, bool raw);

struct ExplainOptions {
  bool json = false;
  std::string saveTo;   // --save FILE, or empty
  std::string against;  // --against FILE, or empty
};

// explain: the record's components, saved as a snapshot or compared with one.
int Explain(const std::string& root, const ExplainOptions& options);

// unmask ID STATUS: the indicator byte a masked pair carries.
int Unmask(const std::string& idText, const std::string& statusText);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_COMMANDS_H_
