// The option parser of the tool's subcommands and the companion's.
//
// Options are texts only. One or two dashes introduce a name; its value
// follows after "=" or as the next argument, whatever that looks like. "--"
// and the first argument that is not an option end parsing; what follows is
// left over and ignored. Names are matched exactly. Errors are returned,
// never printed, and the parser never ends the process.
#ifndef TDX_EVIDENCE_FRONTEND_FLAGS_H_
#define TDX_EVIDENCE_FRONTEND_FLAGS_H_

#include <span>
#include <string>
#include <vector>

#include <tdx-evidence/error.h>

namespace tdx::frontend {

// The message of a help request (-h, -help, --h or --help): one line, and
// no option listing, pointing where the options are told.
inline constexpr const char* kHelpRequested = "help requested: see 'man tdx-evidence'";

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a text option. `*target` is set to `defaultValue` now and to
  // the option's value each time parse() meets it, the last one winning.
  // `target` must outlive the flag set.
  void addString(std::string name, std::string defaultValue, std::string help, std::string* target);

  // Registers a switch: `*target` is set to false now, and to true each
  // time parse() meets the option alone; "-NAME=true" and "-NAME=false"
  // set it as they say. It never takes the next argument as its value.
  void addBool(std::string name, std::string help, bool* target);

  // Parses `args`, the arguments after the subcommand name. Returns the
  // first error met: "bad flag syntax: ARG", "flag provided but not
  // defined: -NAME", "flag needs an argument: -NAME", "invalid boolean value \"TEXT\" for
  // -NAME" or the help request.
  Status parse(std::span<const std::string> args);

  [[nodiscard]] const std::string& name() const { return name_; }

  // The arguments that the last successful parse() left over: from "--" on
  // (the "--" included) or from the first argument that is not an option.
  [[nodiscard]] std::span<const std::string> remaining() const { return remaining_; }

 private:
  struct Option {
    std::string name;
    std::string defaultValue;
    std::string help;  // carried with the definition; never displayed
    std::string* target;
    bool* flag = nullptr;  // a switch's, in place of `target`
  };

  Option* find(std::string_view optionName);

  std::string name_;
  std::vector<Option> options_;
  std::span<const std::string> remaining_;
};

// An empty option set for the subcommand `name`.
FlagSet newFlagSet(std::string name);

}  // namespace tdx::frontend

#endif  // TDX_EVIDENCE_FRONTEND_FLAGS_H_
