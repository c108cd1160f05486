// A command-line option parser with the semantics of Go's flag package:
// "-name value", "-name=value", "--name value" and "--name=value"; parsing
// stops at the first argument that is not an option (or after "--"); -h and
// -help ask for the usage listing. Pure: it returns what to do, it never
// prints or exits, so the process entry decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::app {

struct FlagDef {
  enum class Kind { Int, String };
  std::string name;
  Kind kind;
  std::string usage;
  std::string default_text;  // "" for the zero value, which the listing omits
  int64_t* int_target = nullptr;
  std::string* string_target = nullptr;
};

struct ParseOutcome {
  enum class Status { Ok, Help, Error };
  Status status = Status::Ok;
  std::string message;            // for Error: the first line, as Go prints it
  std::vector<std::string> rest;  // arguments after the options
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);

  // Parses args (without the program name) into the targets.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every option sorted by name with its usage and
  // its default where that is not the zero value.
  std::string Usage() const;

 private:
  FlagDef* Find(const std::string& name);
  std::string program_;
  std::vector<FlagDef> defs_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b/0 prefixes and
// underscores between digits after a prefix. False on syntax or range errors;
// `range_error` tells which.
bool ParseGoInt(const std::string& s, int64_t* out, bool* range_error);

}  // namespace zem::app
