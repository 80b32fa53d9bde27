// Shell completion scripts, generated from the registered commands and
// flags so they never drift from the parser.
#include <sstream>

#include "cmd/commands.h"

namespace zelto::cmd {

namespace {

struct CommandInfo {
  std::string name;
  std::vector<std::string> flags;  // "--name" and "-x" forms
};

std::vector<std::string> FlagNames(const CLI::App* app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional() || o->get_group().empty()) continue;
    for (const auto& s : o->get_snames()) out.push_back("-" + s);
    for (const auto& l : o->get_lnames()) out.push_back("--" + l);
  }
  return out;
}

std::vector<CommandInfo> VisibleCommands(const CLI::App* root) {
  std::vector<CommandInfo> out;
  for (const CLI::App* sub : root->get_subcommands({})) {
    if (sub->get_group().empty()) continue;  // hidden
    out.push_back(CommandInfo{sub->get_name(), FlagNames(sub)});
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

std::string BashScript(const CLI::App* root) {
  auto cmds = VisibleCommands(root);
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(c.name);
  std::ostringstream o;
  o << "# bash completion for " << root->get_name() << "\n"
    << "_zelto_service_agent() {\n"
    << "  local cur cmd i\n"
    << "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
    << "  cmd=\"\"\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    case \"${COMP_WORDS[i]}\" in -*) ;; *) cmd=\"${COMP_WORDS[i]}\"; break ;; esac\n"
    << "  done\n"
    << "  case \"$cmd\" in\n";
  for (const auto& c : cmds) {
    o << "    " << c.name << ") COMPREPLY=($(compgen -W \"" << Join(c.flags)
      << "\" -- \"$cur\")) ;;\n";
  }
  o << "    *) COMPREPLY=($(compgen -W \"" << Join(names) << " " << Join(FlagNames(root))
    << "\" -- \"$cur\")) ;;\n"
    << "  esac\n"
    << "}\n"
    << "complete -F _zelto_service_agent " << root->get_name() << "\n";
  return o.str();
}

std::string ZshScript(const CLI::App* root) {
  auto cmds = VisibleCommands(root);
  std::ostringstream o;
  o << "#compdef " << root->get_name() << "\n"
    << "_zelto_service_agent() {\n"
    << "  local -a commands\n"
    << "  commands=(\n";
  for (const CLI::App* sub : root->get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    o << "    '" << sub->get_name() << ":" << sub->get_description() << "'\n";
  }
  o << "  )\n"
    << "  if (( CURRENT == 2 )); then\n"
    << "    _describe 'command' commands\n"
    << "    return\n"
    << "  fi\n"
    << "  case \"${words[2]}\" in\n";
  for (const auto& c : cmds) {
    o << "    " << c.name << ") compadd -- " << Join(c.flags) << " ;;\n";
  }
  o << "  esac\n"
    << "}\n"
    // Autoloaded from fpath (as the installed _<name> file), the file's body
    // runs on the first Tab and must complete then; sourced, it registers.
    << "if [ \"$funcstack[1]\" = \"_" << root->get_name() << "\" ]; then\n"
    << "  _zelto_service_agent \"$@\"\n"
    << "else\n"
    << "  compdef _zelto_service_agent " << root->get_name() << "\n"
    << "fi\n";
  return o.str();
}

std::string FishScript(const CLI::App* root) {
  std::ostringstream o;
  const std::string prog = root->get_name();
  for (const CLI::App* sub : root->get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    o << "complete -c " << prog << " -n '__fish_use_subcommand' -a " << sub->get_name() << " -d '"
      << sub->get_description() << "'\n";
    for (const CLI::Option* opt : sub->get_options()) {
      if (opt->get_positional() || opt->get_group().empty()) continue;
      for (const auto& l : opt->get_lnames()) {
        o << "complete -c " << prog << " -n '__fish_seen_subcommand_from " << sub->get_name()
          << "' -l " << l << "\n";
      }
    }
  }
  return o.str();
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
    return kExitOK;
  };
}

}  // namespace zelto::cmd
