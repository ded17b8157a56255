/*
 * Defines the options and subcommands of the vesk program and turns a parsed command line into
 * Args. build_command_line registers the options with callbacks that do nothing; the parser keeps
 * their texts, and match_command_line looks them up by name afterwards. The caller must run the
 * parse between the two calls. Names have to agree on both sides, because the library throws on a
 * lookup of an option or subcommand that was not registered.
 */
#include "app/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/parse_int.hpp"

namespace vesk::app {
namespace {

constexpr const char* kAbout = "A rule-based tunnel: routes local traffic through proxies by rules";

constexpr const char* kInstall = "install";
constexpr const char* kUninstall = "uninstall";
constexpr const char* kStatus = "status";
constexpr const char* kRunService = "run-service";

// `names` is the comma-separated list the library splits into short and long forms; `value_name`
// is the placeholder shown in help.
struct TextOption {
  const char* names;
  const char* value_name;
  const char* help;
};

// After -f, -d, -t and -m; in help order.
constexpr TextOption kTextOptions[] = {
    {"--config-string", "CONFIG_STRING", "Specify base64-encoded configuration string"},
    {"--ext-ui", "EXT_UI", "Override external UI directory"},
    {"--ext-ctl", "EXT_CTL", "Override external controller address"},
    {"--ext-ctl-tls", "EXT_CTL_TLS", "Override external controller TLS address"},
    {"--ext-ctl-unix", "EXT_CTL_UNIX", "Override external controller unix address"},
    {"--ext-ctl-pipe", "EXT_CTL_PIPE", "Override external controller pipe address"},
};
// Kept out of the tables because it alone needs a check; it is registered between them to hold its
// place in help.
constexpr TextOption kRoutingMark = {"--ext-ctl-routing-mark", "EXT_CTL_ROUTING_MARK",
                                     "Override external controller routing mark"};
constexpr TextOption kLateTextOptions[] = {
    {"--secret", "SECRET", "Override secret for RESTful API"},
    {"--post-up", "POST_UP", "Set post-up script"},
    {"--post-down", "POST_DOWN", "Set post-down script"},
    {"--age-secret-key", "AGE_SECRET_KEY", "Specify age secret key to decrypt configuration"},
};

// One value, kept as text; match_command_line reads it.
CLI::Option* add_text(CLI::App& app, const TextOption& o) {
  // The callback discards the value because the option object itself keeps the text and the count,
  // which are all that text_of needs.
  return app.add_option_function<std::string>(o.names, [](const std::string&) {}, o.help)->type_name(o.value_name);
}

// Decimal digits only: the parser's own conversion would also read "0x10"
// and "010" (as octal) and "-0".
std::string check_u32(std::string& text) {
  // For a validator an empty result means accepted, and any other text is the error to report. The
  // argument is left unchanged.
  const auto value = common::parse_int<std::uint32_t>(text);
  if (value) return {};
  return fmt::format("invalid value '{}': {}", text, common::fmt_parse_int_error(value.error()));
}

// An option that was not given becomes none, so that an override can be told from its absence. The
// count test also guarantees that front() has an element.
std::optional<std::string> text_of(const CLI::App& app, const char* name) {
  const CLI::Option* o = app.get_option(name);
  if (o->count() == 0) return std::nullopt;
  return o->results().front();
}

bool flag_of(const CLI::App& app, const char* name) { return app.get_option(name)->count() > 0; }

UsageError missing(std::string_view field) {
  return UsageError{fmt::format("the following required argument was not provided: {}", field)};
}

}  // namespace

std::unique_ptr<CLI::App> build_command_line() {
  auto app = std::make_unique<CLI::App>(kAbout, "vesk");
  app->set_version_flag("-V,--version", fmt::format("vesk {}", kVersion));
  // default_str only records a text, for help and for match_command_line; the option's count stays
  // 0 until the user gives it.
  app->add_option_function<std::string>("-f,--config", [](const std::string&) {}, "Path to configuration file")
      ->type_name("CONFIG")
      ->default_str(kDefaultConfigFile);
  add_text(*app, {"-d,--directory", "DIRECTORY", "Home directory"});
  app->add_flag("-t,--test")->description("Test configuration and exit");
  app->add_flag("-m,--geodata-mode")->description("Set geodata mode");
  for (const auto& o : kTextOptions) add_text(*app, o);
  // The check runs during parsing, so a bad number is reported as one of the parser's own errors.
  add_text(*app, kRoutingMark)->check(CLI::Validator(check_u32, ""));
  for (const auto& o : kLateTextOptions) add_text(*app, o);
  app->add_flag("--no-external-plugins")->description("Disable executable SIP003 plugins (built-in plugins remain available)");

  // No subcommand is needed, and at most one is taken.
  app->require_subcommand(0, 1);
  CLI::App* install = app->add_subcommand(kInstall, "Install as a system service");
  // This option belongs to the subcommand and does not clash with the top-level one: "vesk -f
  // a.yaml install -f b.yaml" puts a.yaml in Args::config and b.yaml in InstallCommand::config.
  add_text(*install, {"-f,--config", "CONFIG", "Config file path for the service"});
  app->add_subcommand(kUninstall, "Uninstall the system service");
  app->add_subcommand(kStatus, "Show service status");
  // An empty group hides it from help and usage.
  app->add_subcommand(kRunService, "Internal entry point used by the systemd service")->group("");
  return app;
}

std::expected<Args, UsageError> match_command_line(const CLI::App& matches) {
  Args args;
  // A given path wins, then the recorded default: without -f the result is "config.yaml".
  const CLI::Option* config = matches.get_option("--config");
  if (config->count() > 0) {
    args.config = config->results().front();
  } else if (!config->get_default_str().empty()) {
    args.config = config->get_default_str();
  } else {
    return std::unexpected(missing("config"));
  }
  if (auto d = text_of(matches, "--directory")) args.directory = *d;
  args.config_string = text_of(matches, "--config-string");
  args.ext_ui = text_of(matches, "--ext-ui");
  args.ext_ctl = text_of(matches, "--ext-ctl");
  args.ext_ctl_tls = text_of(matches, "--ext-ctl-tls");
  args.ext_ctl_unix = text_of(matches, "--ext-ctl-unix");
  args.ext_ctl_pipe = text_of(matches, "--ext-ctl-pipe");
  args.secret = text_of(matches, "--secret");
  args.post_up = text_of(matches, "--post-up");
  args.post_down = text_of(matches, "--post-down");
  args.age_secret_key = text_of(matches, "--age-secret-key");

  // get_subcommand returns the definition whether or not it was used; parsed() tells which one the
  // user named. With none named, `command` stays empty.
  if (const CLI::App* install = matches.get_subcommand(kInstall); install->parsed()) {
    InstallCommand cmd;
    if (auto c = text_of(*install, "--config")) cmd.config = *c;
    args.command = cmd;
  } else if (matches.get_subcommand(kUninstall)->parsed()) {
    args.command = UninstallCommand{};
  } else if (matches.get_subcommand(kStatus)->parsed()) {
    args.command = StatusCommand{};
  } else if (matches.get_subcommand(kRunService)->parsed()) {
    args.command = RunServiceCommand{};
  }

  // The check during parsing stores no number, so the text is converted again here.
  if (auto mark = text_of(matches, "--ext-ctl-routing-mark")) {
    const auto value = common::parse_int<std::uint32_t>(*mark);
    // The option's check has read it already.
    if (!value) return std::unexpected(UsageError{check_u32(*mark)});
    args.ext_ctl_routing_mark = *value;
  }
  args.test = flag_of(matches, "--test");
  args.geodata_mode = flag_of(matches, "--geodata-mode");
  args.no_external_plugins = flag_of(matches, "--no-external-plugins");
  return args;
}

}  // namespace vesk::app
