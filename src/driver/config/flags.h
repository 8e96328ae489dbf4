#pragma once
// The process's command-line flags: four long options of type text, each given
// as "--name=value" or "--name value". Options and other arguments may be mixed;
// arguments that are not options are ignored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camdrv::driver {

struct FlagSpec {
  std::string name;   // as written after "--", case-sensitive
  std::string value;  // the default
  std::string usage;
};

// The flags of this process, in declaration order: project, serviceId, groupId, config.
const std::vector<FlagSpec>& ProcessFlags();

// The outcome of parsing. On success `error` is empty and `values` holds one
// entry per declared flag (its default unless given) with `given` telling
// which ones were on the command line (an empty value counts as given).
struct FlagParse {
  struct Value {
    std::string name;
    std::string value;
    bool given = false;
  };
  std::vector<Value> values;
  std::string error;  // the parser's error text; empty on success
  bool help = false;  // "--help" or "-h" was asked for; `error` then holds the help-request text

  bool ok() const { return error.empty(); }
  const Value* Find(std::string_view name) const;
};

// The text that a help request leaves as its error text.
inline constexpr std::string_view kHelpRequested = "help requested";

// Parses args (the process arguments after the program name) against flags.
FlagParse ParseFlags(const std::vector<FlagSpec>& flags, const std::vector<std::string>& args);

// The usage listing: "Usage of <program>:" and one line per flag, sorted by
// name, with its usage text and its default when that is not empty.
std::string FlagUsage(std::string_view program, const std::vector<FlagSpec>& flags);

// What the process writes when parsing failed or help was asked for: the
// standard-error text (error text and usage, or the usage alone for help) and
// the standard-output text (the error or help-request text once more). The
// caller writes both and ends the process with status 2.
struct FlagFailureOutput {
  std::string stderr_text;
  std::string stdout_text;
};
FlagFailureOutput FlagFailure(std::string_view program, const std::vector<FlagSpec>& flags,
                              const FlagParse& parse);

}  // namespace camdrv::driver
