#include "config/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "version.h"

namespace tarnwick::config {
namespace {

constexpr const char* kCommandName = "tarnwick-mcp-server";
constexpr const char* kAbout = "MCP Server for Tarnwick API Gateway";
constexpr const char* kUsageLine = "Usage: tarnwick-mcp-server [OPTIONS] --api-key <API_KEY>";

constexpr const char* kTableEnv = "TARNWICK_TABLE_ENDPOINT";
constexpr const char* kStorageEnv = "TARNWICK_STORAGE_ENDPOINT";
constexpr const char* kApiKeyEnv = "TARNWICK_API_KEY";
constexpr const char* kLogLevelEnv = "TARNWICK_MCP_LOG_LEVEL";
constexpr const char* kVerifySslEnv = "TARNWICK_VERIFY_SSL";
constexpr const char* kReadOnlyEnv = "TARNWICK_READ_ONLY";
constexpr const char* kMaxCallsEnv = "TARNWICK_MAX_CALLS_IN_FLIGHT";
// Far above what one host sends at once; it only keeps a typo from
// switching the bound off.
constexpr std::size_t kMaxCallsLimit = 1'000'000;

struct OptionHelp {
  const char* flag;
  const char* value_name;  // nullptr for a flag without a value
  const char* help;
  const char* env;
  const char* default_value;  // nullptr when there is none
};

// The single source of the help screen, in the order the options are listed.
constexpr OptionHelp kOptions[] = {
    {"--table-endpoint", "TABLE_ENDPOINT",
     "TABLE_V2 API endpoint URL (for vector search, data operations) If not provided, search "
     "tool will not be available",
     kTableEnv, nullptr},
    {"--storage-endpoint", "STORAGE_ENDPOINT",
     "STORAGE API endpoint URL (for file upload/download) If not provided, upload_object tool "
     "will not be available",
     kStorageEnv, nullptr},
    {"--api-key", "API_KEY", "Tarnwick API key (shared across all endpoints)", kApiKeyEnv, nullptr},
    {"--log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", kLogLevelEnv,
     "info"},
    {"--verify-ssl", nullptr,
     "Enable TLS certificate verification (default: true for production) Set to false for "
     "development environments with self-signed certificates",
     kVerifySslEnv, "true"},
    {"--read-only", nullptr,
     "Register only the tools that do not change data at the gateway (no insert_data, "
     "update_data, delete_data, upload_object, delete_object, delete_objects)",
     kReadOnlyEnv, "false"},
    {"--max-calls-in-flight", "MAX_CALLS_IN_FLIGHT",
     "Tool calls that run at once; while this many run, further requests wait unread in "
     "standard input",
     kMaxCallsEnv, "512"},
};

// Settings that are not options, and where the others may also come from.
constexpr const char* kHelpFooter =
    "\n"
    "Environment:\n"
    "      TARNWICK_TEMP_DIR\n"
    "          Agent temp directory: downloads are written and uploads read only below it "
    "[default: /tmp/tarnwick-temp-files]\n"
    "\n"
    "Each setting comes from its option, else its variable, else its default. At start the "
    "first .env file in the working directory or its nearest parent is loaded; a variable "
    "already set in the environment is not overridden.\n";

// Set-but-empty is a value; CLI11's own env fall-back would treat it as unset,
// which is why the environment is read here and not through CLI11.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ParseOutcome UsageError(std::ostream& err, std::string_view problem) {
  err << "error: " << problem << "\n\n"
      << kUsageLine << "\n\n"
      << "For more information, try '--help'.\n";
  err.flush();
  return ParseOutcome{std::nullopt, 2};
}

// The flag name when `arg` gives a value to an option that takes none.
std::optional<std::string> ValuedFlag(const std::string& arg) {
  for (const char* flag : {"--verify-ssl", "--read-only"}) {
    const std::string prefix = std::string(flag) + "=";
    if (arg.starts_with(prefix)) return std::string(flag);
  }
  return std::nullopt;
}

// A whole number from 1 to `limit`, in decimal digits only.
std::optional<std::size_t> ParseCount(const std::string& text, std::size_t limit) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value < 1 || value > limit) return std::nullopt;
  return value;
}

}  // namespace

std::string HelpText() {
  std::ostringstream help;
  help << kAbout << "\n\n" << kUsageLine << "\n\nOptions:\n";
  for (const OptionHelp& option : kOptions) {
    help << "      " << option.flag;
    if (option.value_name != nullptr) help << " <" << option.value_name << ">";
    // Only the variable's name: its value could be a secret (the API key).
    help << "\n          " << option.help << " [env: " << option.env << "]";
    if (option.default_value != nullptr) help << " [default: " << option.default_value << "]";
    help << "\n";
  }
  help << "  -h, --help\n          Print help\n"
       << "  -V, --version\n          Print version\n"
       << kHelpFooter;
  return help.str();
}

ParseOutcome ParseCli(int argc, const char* const* argv) {
  return ParseCli(argc, argv, std::cout, std::cerr);
}

ParseOutcome ParseCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> forward;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (!options_ended) {
      if (arg == "--") {
        options_ended = true;
      } else if (auto flag = ValuedFlag(arg)) {
        // CLI11 lets a flag take "--flag=value", which would let the command
        // line switch verification or the read-only mode off in a way nobody
        // documents.
        return UsageError(err, "unexpected value '" + arg.substr(flag->size() + 1) + "' for '" +
                                   *flag + "' found; no value is allowed");
      } else if (arg.starts_with("--") && arg.size() > 3 && arg.ends_with("=") &&
                 arg.find('=') == arg.size() - 1) {
        // CLI11 reads "--opt=" as "--opt" and would then take the next
        // argument as the value; an empty joined value is an empty value.
        arg.pop_back();
        forward.push_back(std::move(arg));
        forward.emplace_back();
        continue;
      }
    }
    forward.push_back(std::move(arg));
  }
  // CLI11 wants the arguments in reverse order, program name excluded.
  std::vector<std::string> args(forward.rbegin(), forward.rend());

  CLI::App app{kAbout, kCommandName};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersion));
  std::string table, storage, api_key, log_level;
  CLI::Option* table_opt = app.add_option("--table-endpoint", table);
  CLI::Option* storage_opt = app.add_option("--storage-endpoint", storage);
  CLI::Option* api_key_opt = app.add_option("--api-key", api_key);
  CLI::Option* log_level_opt = app.add_option("--log-level", log_level);
  CLI::Option* verify_opt = app.add_flag("--verify-ssl");
  CLI::Option* read_only_opt = app.add_flag("--read-only");
  std::string max_calls;
  CLI::Option* max_calls_opt = app.add_option("--max-calls-in-flight", max_calls);

  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << HelpText();
    out.flush();
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    out.flush();
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return UsageError(err, e.what());
  }

  Cli cli;
  cli.table_endpoint = table_opt->count() > 0 ? std::optional(table) : GetEnv(kTableEnv);
  cli.storage_endpoint = storage_opt->count() > 0 ? std::optional(storage) : GetEnv(kStorageEnv);

  std::optional<std::string> key =
      api_key_opt->count() > 0 ? std::optional(api_key) : GetEnv(kApiKeyEnv);
  if (!key) {
    return UsageError(err, std::string("the following required argument was not provided: "
                                       "--api-key <API_KEY> (or ") +
                               kApiKeyEnv + ")");
  }
  cli.api_key = std::move(*key);

  if (log_level_opt->count() > 0) {
    cli.log_level = log_level;
  } else if (auto env = GetEnv(kLogLevelEnv)) {
    cli.log_level = std::move(*env);
  }

  if (auto text = max_calls_opt->count() > 0 ? std::optional(max_calls) : GetEnv(kMaxCallsEnv)) {
    auto count = ParseCount(*text, kMaxCallsLimit);
    if (!count) {
      return UsageError(
          err, "invalid value '" + *text + "' for '--max-calls-in-flight'" +
                   (max_calls_opt->count() > 0 ? std::string()
                                               : std::string(" (from ") + kMaxCallsEnv + ")") +
                   ": expected a whole number from 1 to " + std::to_string(kMaxCallsLimit));
    }
    cli.max_calls_in_flight = *count;
  }

  struct BooleanSetting {
    const CLI::Option* flag;
    const char* name;
    const char* env;
    bool* value;
  };
  for (const BooleanSetting& setting :
       {BooleanSetting{verify_opt, "--verify-ssl", kVerifySslEnv, &cli.verify_ssl},
        BooleanSetting{read_only_opt, "--read-only", kReadOnlyEnv, &cli.read_only}}) {
    if (setting.flag->count() > 0) {
      *setting.value = true;
      continue;
    }
    auto env = GetEnv(setting.env);
    if (!env) continue;
    if (*env == "true") {
      *setting.value = true;
    } else if (*env == "false") {
      *setting.value = false;
    } else {
      return UsageError(err, "invalid value '" + *env + "' for '" + setting.name + "' (from " +
                                 setting.env + "): expected 'true' or 'false'");
    }
  }
  return ParseOutcome{std::move(cli), 0};
}

}  // namespace tarnwick::config
