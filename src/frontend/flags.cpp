/*
 * Keeps the registered options in a vector and parses the arguments in one left-to-right pass,
 * writing each value into its caller's target as soon as it is met.
 */
#include "frontend/flags.h"

#include <algorithm>
#include <string_view>

#include <tdx-evidence/text.h>

namespace tdx::frontend {

FlagSet newFlagSet(std::string name) { return FlagSet(std::move(name)); }

void FlagSet::addString(std::string name, std::string defaultValue, std::string help, std::string* target) {
  *target = defaultValue;
  options_.push_back({std::move(name), std::move(defaultValue), std::move(help), target});
}

void FlagSet::addBool(std::string name, std::string help, bool* target) {
  *target = false;
  options_.push_back({std::move(name), "false", std::move(help), nullptr, target});
}

FlagSet::Option* FlagSet::find(std::string_view optionName) {
  const auto it = std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == optionName; });
  return it == options_.end() ? nullptr : &*it;
}

// Values written before an error stay written; only the error is returned.
Status FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // A lone "-", an argument not starting with "-", and "--" end parsing, the rest kept from that
    // argument on.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      remaining_ = args.subspan(i);
      return okStatus();
    }
    const std::size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view text = arg.substr(dashes);
    // After one or two dashes, an empty name or one starting with "-" or "=" is bad syntax:
    // "---output" leaves "-output".
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return Error("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::string_view optionName = text;
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
      optionName = text.substr(0, eq);
      value = text.substr(eq + 1);
      hasValue = true;
    }
    Option* option = find(optionName);
    if (option == nullptr) {
      // Help is recognized only when no option of that name is registered.
      if (optionName == "h" || optionName == "help") return Error(kHelpRequested);
      return Error("flag provided but not defined: -" + std::string(optionName));
    }
    if (option->flag != nullptr) {
      if (hasValue && value != "true" && value != "false") {
        return Error("invalid boolean value " + quote(value) + " for -" + std::string(optionName));
      }
      *option->flag = !hasValue || value == "true";
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return Error("flag needs an argument: -" + std::string(optionName));
      // The next argument is taken whatever it looks like, even "--output".
      value = args[i++];
    }
    option->target->assign(value);
  }
  // Every argument was consumed, so nothing is left over.
  remaining_ = {};
  return okStatus();
}

}  // namespace tdx::frontend
