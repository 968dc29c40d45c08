#include "tools/snapshots.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/cli_format.h"

namespace machprint::tool {
namespace {

using nlohmann::json;

constexpr std::size_t kShortDigestBytes = 4;  // 8 hex digits in the table
// Arrays and objects inside one another: a snapshot has 4 levels.
constexpr std::size_t kMaxSnapshotNesting = 16;
// Whole numbers below 10^15: exact in every reader's number type (a double
// holds integers up to 2^53).
constexpr std::size_t kMaxNumberDigits = 15;

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The members added after the format's first readers are read leniently, as
// every package reads them: a value of another type is absent, a list keeps
// only its strings, and none of them ever refuses a snapshot.
std::vector<std::string> Strings(const json& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const json& item : value) {
    if (item.is_string()) strings.push_back(item.get<std::string>());
  }
  return strings;
}

std::string StringMember(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<EnvironmentReport> ReadEnvironment(const json& value) {
  if (!value.is_object()) return std::nullopt;
  EnvironmentReport report;
  report.verdict = StringMember(value, "verdict");
  report.machineId = StringMember(value, "machine_id");
  if (const auto evidence = value.find("evidence"); evidence != value.end()) report.evidence = Strings(*evidence);
  if (const auto alsoSeen = value.find("also_seen"); alsoSeen != value.end()) report.alsoSeen = Strings(*alsoSeen);
  return report;
}

bool ParseDigest(const json& value, Digest16& out) {
  if (!value.is_string()) return false;
  return ParseHexBytes(value.get_ref<const std::string&>(), out) == HexError::kNone;
}

// The rules a snapshot's text follows before it is parsed, the same in the
// packages' readers (bindings/; the size limit is the file reader's): no
// byte order mark (the parser checks the rest of UTF-8), no zero byte (the
// parser would take one for the end of the text and ignore what follows),
// arrays and objects nested at most kMaxSnapshotNesting deep (counted the
// way a JSON parser meets them: brackets inside strings do not count), and
// every number a whole number in plain digits of at most kMaxNumberDigits,
// without sign, fraction or exponent (a snapshot's numbers are its format,
// kinds and indices; 1.0, -0 and 1e400 are refused wherever they stand).
// Checked before parsing, so no value deeper than the limit is ever built
// (copying, comparing or printing a value recurses once per level). Returns
// the reason for refusing the text, or "" when it passes.
std::string CheckSnapshotText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return "starts with a byte order mark";
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '\0') {
      return "not valid JSON: a zero byte";
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxSnapshotNesting) {
        return "arrays and objects nested more than " + std::to_string(kMaxSnapshotNesting) + " deep";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr && text[end] != '\0') ++end;
      const std::string_view number = text.substr(i, end - i);
      if (number.find_first_not_of("0123456789") != std::string_view::npos || number.size() > kMaxNumberDigits ||
          (number.size() > 1 && number[0] == '0')) {
        return "a number that is not a whole number of at most " + std::to_string(kMaxNumberDigits) + " plain digits";
      }
      i = end - 1;
    }
  }
  return "";
}

// The parser's reason for refusing the text, without the bytes it quotes
// from the file ("last read: ...") and with anything unprintable escaped.
std::string DescribeParseError(const json::exception& e) {
  std::string what = e.what();
  if (const std::size_t id = what.find("] "); what.rfind("[json.exception.", 0) == 0 && id != std::string::npos) {
    what.erase(0, id + 2);
  }
  if (const std::size_t quoted = what.find("; last read: '"); quoted != std::string::npos) {
    const std::size_t expected = what.rfind("'; expected ");
    std::string tail = expected != std::string::npos && expected > quoted ? what.substr(expected + 1) : "";
    what = what.substr(0, quoted) + tail;
  }
  constexpr std::size_t kMaxReason = 200;
  if (what.size() > kMaxReason) what = what.substr(0, kMaxReason) + "...";
  return EscapeText(what);
}

}  // namespace

std::string RenderSnapshotJson(const Snapshot& snapshot) {
  json components = json::array();
  for (const Component& component : snapshot.components) {
    json item = {{"name", component.Name()},
                 {"kind", static_cast<int>(component.kind)},
                 {"index", component.index},
                 {"present", component.present}};
    item["digest"] = component.present ? json(ToHex(component.digest)) : json(nullptr);
    item["warnings"] = component.warnings;
    components.push_back(std::move(item));
  }
  json doc = {{"format", kSnapshotFormat},
              {"key_fingerprint", ToHex(snapshot.keyFingerprint)},
              {"identifier", ToHex(snapshot.identifier)},
              {"components", std::move(components)},
              {"warnings", snapshot.warnings}};
  if (snapshot.environment) {
    doc["environment"] = {{"verdict", snapshot.environment->verdict},
                          {"evidence", snapshot.environment->evidence},
                          {"also_seen", snapshot.environment->alsoSeen},
                          {"machine_id", snapshot.environment->machineId}};
  }
  if (snapshot.identifierRestsOn) doc["identifier_rests_on"] = *snapshot.identifierRestsOn;
  if (snapshot.platform) doc["platform"] = *snapshot.platform;
  return doc.dump(2);
}

bool ParseSnapshot(const std::string& text, const Digest16& expectedKeyFingerprint, Snapshot& out, std::string& error) {
  if (const std::string refused = CheckSnapshotText(text); !refused.empty()) {
    error = "not a machprint snapshot (" + refused + ")";
    return false;
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    error = "not a machprint snapshot (not valid JSON: " + DescribeParseError(e) + ")";
    return false;
  }
  if (!doc.is_object()) {
    error = "not a machprint snapshot (not a JSON object)";
    return false;
  }
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_integer()) {
    error = "not a machprint snapshot (no format version)";
    return false;
  }
  if (format->get<long long>() != kSnapshotFormat) {
    error = "snapshot format " + format->dump() + " is not supported by this build (it reads format " +
            std::to_string(kSnapshotFormat) + ")";
    return false;
  }
  Snapshot snapshot;
  const auto fingerprint = doc.find("key_fingerprint");
  if (fingerprint == doc.end() || !ParseDigest(*fingerprint, snapshot.keyFingerprint)) {
    error = "snapshot is damaged (bad key_fingerprint)";
    return false;
  }
  if (snapshot.keyFingerprint != expectedKeyFingerprint) {
    error =
        "snapshot was made by a build with another digest key; its identifier and digests cannot be "
        "compared with this build's";
    return false;
  }
  const auto identifier = doc.find("identifier");
  if (identifier == doc.end() || !ParseDigest(*identifier, snapshot.identifier)) {
    error = "snapshot is damaged (bad identifier)";
    return false;
  }
  const auto components = doc.find("components");
  if (components == doc.end() || !components->is_array()) {
    error = "snapshot is damaged (no component list)";
    return false;
  }
  for (const json& item : *components) {
    Component component;
    const auto kind = item.is_object() ? item.find("kind") : item.end();
    const auto index = item.is_object() ? item.find("index") : item.end();
    const auto present = item.is_object() ? item.find("present") : item.end();
    if (kind == item.end() || index == item.end() || present == item.end() || !kind->is_number_integer() ||
        !index->is_number_unsigned() || !present->is_boolean() || kind->get<long long>() < 1 ||
        kind->get<long long>() > static_cast<int>(kLastComponentKind) ||
        index->get<unsigned long long>() >= MaxComponentCount(static_cast<ComponentKind>(kind->get<int>()))) {
      error = "snapshot is damaged (bad component entry)";
      return false;
    }
    component.kind = static_cast<ComponentKind>(kind->get<int>());
    component.index = static_cast<std::uint32_t>(index->get<unsigned long long>());
    component.present = present->get<bool>();
    const auto digest = item.find("digest");  // by reference: the value may be anything
    if (component.present && (digest == item.end() || !ParseDigest(*digest, component.digest))) {
      error = "snapshot is damaged (bad digest of " + component.Name() + ")";
      return false;
    }
    snapshot.components.push_back(std::move(component));
  }
  // Optional: older snapshots have none of these.
  if (const auto environment = doc.find("environment"); environment != doc.end()) {
    snapshot.environment = ReadEnvironment(*environment);
  }
  if (const auto restsOn = doc.find("identifier_rests_on"); restsOn != doc.end() && restsOn->is_array()) {
    snapshot.identifierRestsOn = Strings(*restsOn);
  }
  if (const auto platform = doc.find("platform"); platform != doc.end() && platform->is_string()) {
    snapshot.platform = platform->get<std::string>();
  }
  out = std::move(snapshot);
  return true;
}

std::string RenderExplainTable(const Snapshot& snapshot, const SourceTraits& sources) {
  std::string out;
  out += "identifier       " + ToHex(snapshot.identifier) + "\n";
  out += "key fingerprint  " + ToHex(std::span(snapshot.keyFingerprint).first(kShortDigestBytes)) + "\n\n";
  std::size_t width = std::string("component").size();
  for (const Component& component : snapshot.components) {
    width = std::max(width, DisplayName(component.Name(), sources).size());
  }
  width += 2;
  out += Pad("component", width) + Pad("digest", 10) + "notes\n";
  for (const Component& component : snapshot.components) {
    const std::string digest =
        component.present ? ToHex(std::span(component.digest).first(kShortDigestBytes)) : "absent";
    std::string line = Pad(DisplayName(component.Name(), sources), width) + Pad(digest, 10);
    for (std::size_t i = 0; i < component.warnings.size(); ++i) {
      if (i) {
        line += '\n';
        line.append(width + 10, ' ');
      }
      line += component.warnings[i];
    }
    if (component.warnings.empty()) line += AbsentReason(component, sources);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  const auto joined = [&sources](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + EscapeText(DisplayName(name, sources));
    return text;
  };
  if (snapshot.environment) {
    const EnvironmentReport& environment = *snapshot.environment;
    std::string line = "\nenvironment      " + EscapeText(environment.verdict);
    if (!environment.evidence.empty()) line += " (" + joined(environment.evidence) + ")";
    out += line + "\n";
    if (!environment.alsoSeen.empty()) out += "also seen        " + joined(environment.alsoSeen) + "\n";
    // Windows has no machine-id: its "not read" is for programs, not people.
    if (!environment.machineId.empty() && environment.machineId != "not read") {
      out += "machine-id       " + EscapeText(environment.machineId) + "\n";
    }
  }
  if (snapshot.identifierRestsOn) {
    out += "rests on         " +
           (snapshot.identifierRestsOn->empty() ? "nothing" : joined(*snapshot.identifierRestsOn)) + "\n";
  }
  for (const std::string& w : snapshot.warnings) out += "note: " + w + "\n";
  return out;
}

bool ComponentsMatchIdentifier(const Snapshot& before, const Snapshot& now,
                               const std::vector<ComponentChange>& changes) {
  // A component outside the identifier may change with the identifier kept.
  return before.identifier != now.identifier ||
         std::none_of(changes.begin(), changes.end(), [](const ComponentChange& c) { return InIdentifier(c.kind); });
}

std::string RenderChanges(const Snapshot& before, const Snapshot& now, const std::vector<ComponentChange>& changes,
                          const SourceTraits& sources) {
  std::string out;
  if (before.identifier == now.identifier) {
    out += "identifier unchanged (" + ToHex(now.identifier) + ")\n";
  } else {
    out += "identifier changed: was " + ToHex(before.identifier) + ", now " + ToHex(now.identifier) + "\n";
  }
  if (!ComponentsMatchIdentifier(before, now, changes)) {
    out +=
        "the snapshot's components do not match its identifier (the file was edited or damaged), so no "
        "component change can be told\n";
    return out;
  }
  if (changes.empty()) {
    out += "no component changed\n";
  }
  for (const ComponentChange& change : changes) {
    out += Pad(ChangeTypeName(change.type), 9) + DisplayName(change.name, sources) + "\n";
  }
  return out;
}

std::string RenderChangesJson(const Snapshot& before, const Snapshot& now,
                              const std::vector<ComponentChange>& changes) {
  const bool consistent = ComponentsMatchIdentifier(before, now, changes);
  json list = json::array();
  if (consistent) {
    for (const ComponentChange& change : changes) {
      list.push_back({{"component", change.name}, {"change", ChangeTypeName(change.type)}});
    }
  }
  json doc = {{"identifier_changed", before.identifier != now.identifier},
              {"identifier_before", ToHex(before.identifier)},
              {"identifier_now", ToHex(now.identifier)},
              {"components_match_identifier", consistent},
              {"changes", std::move(list)}};
  return doc.dump();
}

}  // namespace machprint::tool
