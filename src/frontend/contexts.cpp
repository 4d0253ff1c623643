/*
 * Builds the CCEL step contexts by putting a fixed phrase in front of the quoted path.
 */
#include "frontend/contexts.h"

#include "tool_support/tool_text.h"

namespace tdx::frontend {

std::string readCcelContext(std::string_view path) { return "read CCEL event log " + quote(path); }

std::string parseCcelContext(std::string_view path) { return "parse CCEL event log " + quote(path); }

}  // namespace tdx::frontend
