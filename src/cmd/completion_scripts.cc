// The bash, zsh and fish completion scripts. Each offers the commands, the
// flags of the command being typed (not those already given), the values of
// flags that take one of a fixed set, and files for file flags.
#include <sstream>

#include "cmd/completion_model.h"

namespace zelto::cmd {

namespace {

std::string Join(const std::vector<std::string>& v, const std::string& sep = " ") {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

std::vector<std::string> CommandNames(const std::vector<CommandInfo>& cmds) {
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(c.name);
  return names;
}

// text inside single quotes of a POSIX shell (and zsh).
std::string ShSingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// text inside single quotes of fish, which escapes \ and ' with a backslash.
std::string FishQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string BashScript(const CLI::App* root) {
  auto cmds = CompletableCommands(root);
  std::vector<std::string> root_words = CommandNames(cmds);
  for (const auto& f : FlagsOf(root)) root_words.push_back("--" + f.name);
  std::ostringstream o;
  o << "# bash completion for " << root->get_name() << "\n"
    << "_zelto_service_agent() {\n"
    << "  local cur prev cmd pfx i w a f flags aliases used\n"
    << "  local -a offer\n"
    << "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
    << "  prev=\"\"\n"
    << "  (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    << "  pfx=\"\"\n"
    // "--flag=value" arrives split at "=" when COMP_WORDBREAKS holds it
    // (the default), whole otherwise.
    << "  if [[ \"$cur\" == \"=\" ]]; then\n"
    << "    cur=\"\"\n"
    << "  elif [[ \"$prev\" == \"=\" ]] && (( COMP_CWORD > 1 )); then\n"
    << "    prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
    << "  elif [[ \"$cur\" == --*=* ]]; then\n"
    << "    prev=\"${cur%%=*}\"; pfx=\"${prev}=\"; cur=\"${cur#*=}\"\n"
    << "  fi\n"
    << "  cmd=\"\"\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    case \"${COMP_WORDS[i]}\" in -*|=) ;; *) cmd=\"${COMP_WORDS[i]}\"; break ;; esac\n"
    << "  done\n"
    << "  case \"$cmd\" in\n"
    << "    \"\") COMPREPLY=($(compgen -W \"" << Join(root_words) << "\" -- \"$cur\")); return ;;\n"
    << "    help) COMPREPLY=($(compgen -W \"" << Join(CommandNames(cmds))
    << "\" -- \"$cur\")); return ;;\n";
  for (const auto& c : cmds) {
    if (c.name == "help") continue;
    std::vector<std::string> flags, aliases, free_values;
    o << "    " << c.name << ")\n"
      << "      case \"$prev\" in\n";
    for (const auto& f : c.flags) {
      flags.push_back("--" + f.name);
      for (const auto& s : f.shorts) aliases.push_back("-" + s + "=--" + f.name);
      switch (f.kind) {
        case FlagInfo::Kind::kChoice:
          o << "        --" << f.name << ") COMPREPLY=($(compgen -P \"$pfx\" -W \""
            << Join(f.choices) << "\" -- \"$cur\")); return ;;\n";
          break;
        case FlagInfo::Kind::kFile:
          o << "        --" << f.name << ") compopt -o filenames 2>/dev/null; "
            << "COMPREPLY=($(compgen -f -P \"$pfx\" -- \"$cur\")); return ;;\n";
          break;
        case FlagInfo::Kind::kValue:
          free_values.push_back("--" + f.name);
          break;
        case FlagInfo::Kind::kSwitch:
          break;
      }
    }
    // A value is due: there is nothing to offer, and a flag would be wrong.
    if (!free_values.empty()) {
      o << "        " << Join(free_values, "|") << ") COMPREPLY=(); return ;;\n";
    }
    o << "      esac\n"
      << "      flags=\"" << Join(flags) << "\"\n"
      << "      aliases=\"" << Join(aliases) << "\" ;;\n";
  }
  o << "    *) COMPREPLY=(); return ;;\n"
    << "  esac\n"
    // The flags given so far, by their long names, are not offered again.
    << "  used=\" \"\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    w=\"${COMP_WORDS[i]%%=*}\"\n"
    << "    for a in $aliases; do [[ \"$w\" == \"${a%%=*}\" ]] && w=\"${a#*=}\"; done\n"
    << "    used+=\"$w \"\n"
    << "  done\n"
    << "  offer=()\n"
    << "  for f in $flags; do [[ \"$used\" == *\" $f \"* ]] || offer+=(\"$f\"); done\n"
    << "  COMPREPLY=($(compgen -W \"${offer[*]}\" -- \"$cur\"))\n"
    << "}\n"
    << "complete -F _zelto_service_agent " << root->get_name() << "\n";
  return o.str();
}

std::string ZshScript(const CLI::App* root) {
  auto cmds = CompletableCommands(root);
  // An _arguments description: brackets and colons escaped.
  auto desc = [](const std::string& d) {
    std::string out;
    for (char c : d) {
      if (c == '[' || c == ']' || c == ':') out += '\\';
      out += c;
    }
    return out;
  };
  std::ostringstream o;
  o << "#compdef " << root->get_name() << "\n"
    << "_zelto_service_agent() {\n"
    << "  local -a commands\n"
    << "  commands=(\n";
  for (const auto& c : cmds) {
    std::string entry = c.name + ":";
    for (char ch : c.summary) entry += ch == ':' ? std::string("\\:") : std::string(1, ch);
    o << "    " << ShSingleQuoted(entry) << "\n";
  }
  o << "  )\n"
    << "  if (( CURRENT == 2 )); then\n"
    << "    _describe 'command' commands\n"
    << "    return\n"
    << "  fi\n"
    << "  local cmd=\"${words[2]}\"\n"
    // _arguments reads the command's own words: drop the program's name.
    << "  shift words\n"
    << "  (( CURRENT-- ))\n"
    << "  case \"$cmd\" in\n"
    << "    help) _describe 'command' commands ;;\n";
  for (const auto& c : cmds) {
    if (c.name == "help") continue;
    o << "    " << c.name << ") _arguments";
    for (const auto& f : c.flags) {
      std::string names = "--" + f.name;
      std::string spec;
      if (!f.shorts.empty()) {
        std::vector<std::string> all = {"--" + f.name};
        for (const auto& s : f.shorts) all.push_back("-" + s);
        // Either name excludes both; the brace expansion gives one spec each.
        spec = ShSingleQuoted("(" + Join(all) + ")") + "{" + Join(all, ",") + "}";
      } else {
        spec = ShSingleQuoted(names + (f.kind == FlagInfo::Kind::kSwitch ? "" : "="));
      }
      std::string action;
      switch (f.kind) {
        case FlagInfo::Kind::kSwitch:
          break;
        case FlagInfo::Kind::kChoice:
          action = ":" + f.name + ":(" + Join(f.choices) + ")";
          break;
        case FlagInfo::Kind::kFile:
          action = ":" + f.name + ":_files";
          break;
        case FlagInfo::Kind::kValue:
          action = ":" + f.name + ": ";
          break;
      }
      o << " \\\n        " << spec << ShSingleQuoted("[" + desc(f.description) + "]" + action);
    }
    o << " ;;\n";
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
  auto cmds = CompletableCommands(root);
  const std::string prog = root->get_name();
  std::ostringstream o;
  // Files only where a flag takes one.
  o << "complete -c " << prog << " -f\n";
  for (const auto& c : cmds) {
    o << "complete -c " << prog << " -n '__fish_use_subcommand' -a " << c.name << " -d "
      << FishQuoted(c.summary) << "\n";
  }
  o << "complete -c " << prog << " -n '__fish_seen_subcommand_from help' -a "
    << FishQuoted(Join(CommandNames(cmds))) << "\n";
  for (const auto& c : cmds) {
    if (c.name == "help") continue;
    for (const auto& f : c.flags) {
      std::string given = "__fish_contains_opt";
      for (const auto& s : f.shorts) given += " -s " + s;
      given += " " + f.name;
      // The flag itself, while it has not been given...
      o << "complete -c " << prog << " -n "
        << FishQuoted("__fish_seen_subcommand_from " + c.name + "; and not " + given);
      for (const auto& s : f.shorts) o << " -s " << s;
      o << " -l " << f.name;
      if (f.kind != FlagInfo::Kind::kSwitch) o << " -x";
      o << " -d " << FishQuoted(f.description) << "\n";
      // ...and its value, when it is the word before.
      std::string after =
          "__fish_seen_subcommand_from " + c.name + "; and __fish_prev_arg_in --" + f.name;
      for (const auto& s : f.shorts) after += " -" + s;
      if (f.kind == FlagInfo::Kind::kChoice) {
        o << "complete -c " << prog << " -n " << FishQuoted(after) << " -x -a "
          << FishQuoted(Join(f.choices)) << "\n";
      } else if (f.kind == FlagInfo::Kind::kFile) {
        o << "complete -c " << prog << " -n " << FishQuoted(after) << " -F\n";
      }
    }
  }
  return o.str();
}

}  // namespace zelto::cmd
