// The command line with its environment fall-backs, read into the settings
// record `Cli`, and the help screen. Parsing happens once at start-up on the
// main thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "config/settings.h"

namespace tarnwick::config {

// Outcome of parsing: either settings to run with, or an exit status after
// help/version (0) or a usage error (2) has already been printed.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses argv with environment fall-backs. Help and version go to stdout,
// usage errors to stderr; neither logs. Never exits: the caller returns
// `exit_code` when `cli` is empty.
//
// An environment variable that is set but empty counts as given (an empty
// TARNWICK_TABLE_ENDPOINT configures an empty TABLE base URL); only an unset
// variable falls through to the default. TARNWICK_VERIFY_SSL is read only when
// --verify-ssl is absent and must then be exactly "true" or "false"; it is not
// examined when help or version is asked for. TARNWICK_READ_ONLY follows the
// same rule against --read-only (the flag switches the mode on; only the
// variable can say "false").
ParseOutcome ParseCli(int argc, const char* const* argv);
// Same, writing help/version to `out` and usage errors to `err`.
ParseOutcome ParseCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The help screen printed by -h/--help.
std::string HelpText();

}  // namespace tarnwick::config
