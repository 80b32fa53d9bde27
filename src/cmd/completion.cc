// The completion command, and the model of the commands its scripts share.
#include "app/platform/urls.h"
#include "cmd/commands.h"
#include "cmd/completion_model.h"

namespace zelto::cmd {

namespace {

// The flags whose value is one of a fixed set.
std::vector<std::string> ChoicesOf(const std::string& flag) {
  if (flag == "invoker") return platform::InvokerLabels();
  if (flag == "platform-env") return platform::PlatformEnvs();
  if (flag == "log-level") return {"debug", "info", "warn", "error"};
  if (flag == "log-format" || flag == "output") return {"text", "json"};
  return {};
}

struct CompletionOptions {
  std::string shell;
};

// The visible commands, one "name<TAB>summary" line each: what the packaging
// reads to make one man page per command.
std::string CommandList() {
  std::string out;
  for (const Command& row : kCommands) {
    if (!row.hidden) out += std::string(row.name) + "\t" + row.summary + "\n";
  }
  return out;
}

}  // namespace

std::vector<FlagInfo> FlagsOf(const CLI::App* app) {
  std::vector<FlagInfo> out;
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional() || o->get_group().empty() || o->get_lnames().empty()) continue;
    FlagInfo f;
    f.name = o->get_lnames().front();
    f.shorts = o->get_snames();
    f.description = o->get_description();
    if (o->get_items_expected_max() == 0) {
      f.kind = FlagInfo::Kind::kSwitch;
    } else if (auto choices = ChoicesOf(f.name); !choices.empty()) {
      f.kind = FlagInfo::Kind::kChoice;
      f.choices = std::move(choices);
    } else if (o->get_type_name() == "file") {
      f.kind = FlagInfo::Kind::kFile;
    } else {
      f.kind = FlagInfo::Kind::kValue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<CommandInfo> CompletableCommands(const CLI::App* root) {
  std::vector<CommandInfo> out;
  for (const Command& row : kCommands) {
    // help is left out of the listing but is a command a user types.
    if (row.hidden && std::string_view(row.name) != "help") continue;
    const CLI::App* sub = nullptr;
    for (const CLI::App* c : root->get_subcommands({})) {
      if (c->get_name() == row.name) sub = c;
    }
    if (sub == nullptr) continue;
    out.push_back(CommandInfo{row.name, row.summary, FlagsOf(sub)});
  }
  return out;
}

Action SetupCompletion(CLI::App* c) {
  auto o = std::make_shared<CompletionOptions>();
  c->add_option("shell", o->shell, "bash, zsh or fish")->required();
  CLI::App* root = c->get_parent();
  return [o, root] {
    std::string script;
    if (o->shell == "bash") {
      script = BashScript(root);
    } else if (o->shell == "zsh") {
      script = ZshScript(root);
    } else if (o->shell == "fish") {
      script = FishScript(root);
    } else if (o->shell == "commands") {
      script = CommandList();
    } else {
      PrintError("unsupported shell " + o->shell + ": use bash, zsh or fish");
      return kExitFailure;
    }
    std::fwrite(script.data(), 1, script.size(), stdout);
    return kExitOk;
  };
}

}  // namespace zelto::cmd
