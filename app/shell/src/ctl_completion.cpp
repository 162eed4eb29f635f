// The bash and zsh completion scripts for `VoneloVPN ctl`, written from the command table: the scripts
// carry the table's commands, options and values as shell data, and a fixed driver in each shell reads
// the line, finds the command and the position being completed, and offers from that data. Names of
// profiles, groups and nodes are not in the table: the driver asks the command itself
// (`ctl profile list --names`, `ctl proxies --names [--all]`), through the same --socket the line gives.

#include "ctl_commands.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vonelo::app::ctl {

namespace {

// A word both shells read back as exactly `text`.
std::string quoted(std::string_view text) {
    // Inside single quotes a shell treats nothing as special except the closing quote. So `it's`
    // becomes `'it'\''s'`: close, an escaped quote, open again.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// These words are the agreement with the drivers, whose `case $kind in` branches on them; renaming
// one means changing both scripts. The drivers also use `options`, and zsh `commands`, which have
// no enumerator here.
std::string_view kindName(Values values) {
    switch (values) {
    case Values::none:
        return "none";
    case Values::words:
        return "words";
    case Values::file:
        return "file";
    case Values::profiles:
        return "profiles";
    case Values::groups:
        return "groups";
    case Values::proxies:
        return "proxies";
    }
    // Reached only for a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new enumerator has no case.
    return "none";
}

// `kind=K values=(...)`: what a value may be, as the drivers read it.
std::string valueSpec(Values values, std::span<const std::string_view> words) {
    // The argument of `mode` gives `kind=words values=('rule' 'global' 'direct')`. A kind without
    // fixed words gives `values=()`, which also clears what an earlier call left in the array.
    // There is no space around the equals signs because a shell would then not read an assignment.
    std::string out = "kind=" + std::string(kindName(values)) + " values=(";
    for (std::size_t i = 0; i < words.size(); ++i)
        out += (i ? " " : "") + quoted(words[i]);
    return out + ")";
}

// The top-level words in the table's order: a command's name, or the group before a sub-command's verb.
struct Level {
    std::string group; // "" for the top level
    // Parallel to `summaries`: the entries at one index belong together, so both must grow in
    // step.
    std::vector<std::string> words;
    std::vector<std::string> summaries;
};

// Regroups the flat table into what can be typed at each step: the first Level is the top, and one
// more follows for each group, in the order the groups first appear. The top is created up front,
// so out.front() is always there and stays first.
std::vector<Level> levels() {
    std::vector<Level> out{{"", {}, {}}};
    const auto add = [&](const std::string& group, const std::string& word, std::string_view summary) {
        // Points into `out`, which may move when it grows. The pointer is therefore looked up
        // again on each call, and taken from emplace_back() when the level is new.
        Level* level = nullptr;
        for (auto& candidate : out)
            if (candidate.group == group)
                level = &candidate;
        if (!level)
            level = &out.emplace_back(Level{group, {}, {}});
        // A word already known is left with its first summary, and the false result tells the
        // caller that nothing was appended.
        for (const auto& known : level->words)
            if (known == word)
                return false;
        level->words.push_back(word);
        level->summaries.emplace_back(summary);
        return true;
    };
    for (const auto& command : commands()) {
        const auto space = command.name.find(' ');
        if (space == std::string_view::npos) {
            add("", std::string(command.name), command.summary);
            continue;
        }
        const std::string group(command.name.substr(0, space));
        // "profile list" puts `list` into the level `profile` and then offers `profile` to the top
        // level. The next four verbs find it there already, so the top shows the group once. When
        // it is new, its summary is the last one in the top level, and the group name holds that
        // place for now.
        add(group, std::string(command.name.substr(space + 1)), command.summary);
        if (add("", group, ""))
            out.front().summaries.back() = group; // filled with the verbs below
    }
    // A group's own line lists its verbs.
    for (std::size_t i = 0; i < out.front().words.size(); ++i) {
        // Runs after the whole table has been read, because a group's verbs are complete only
        // then: `profile` ends up with `list|add|use|update|remove`. A plain command matches no
        // group and keeps its own summary.
        for (const auto& level : out) {
            if (level.group.empty() || level.group != out.front().words[i])
                continue;
            std::string verbs;
            for (const auto& verb : level.words)
                verbs += (verbs.empty() ? "" : "|") + verb;
            out.front().summaries[i] = verbs;
        }
    }
    return out;
}

// The data functions both drivers call, in the syntax both shells share. With `described`, an offer
// carries its summary after a colon, as zsh's _describe reads it.
std::string dataFunctions(bool described) {
    // Bash gets the bare word, since an entry of COMPREPLY is inserted as it is. For zsh the first
    // unescaped colon separates word from summary, so colons are escaped in the word alone; the
    // summary of `--json` contains one and needs no escape.
    const auto offer = [&](std::string_view word, std::string_view summary) {
        if (!described)
            return quoted(word);
        std::string escaped;
        for (char c : word) {
            if (c == ':')
                escaped += '\\';
            escaped += c;
        }
        return quoted(escaped + ":" + std::string(summary));
    };

    // The generated functions return their answers by assigning `values`, `opts` and `kind`. The
    // drivers declare these local, and in both shells a called function sees its caller's locals,
    // so nothing is left behind in the user's shell.
    std::string out;
    out += "# The commands at the top ($1 empty) or the verbs of group $1, in values; fails for a word\n"
           "# that is no group.\n"
           "_VoneloVPN_commands() {\n"
           "    case $1 in\n";
    // The failing branch after these is how a driver tells a group from a command: a word that
    // succeeds becomes the group, and one that fails becomes the command itself.
    for (const auto& level : levels()) {
        out += "    " + quoted(level.group) + ") values=(";
        for (std::size_t i = 0; i < level.words.size(); ++i)
            out += (i ? " " : "") + offer(level.words[i], level.summaries[i]);
        out += ") ;;\n";
    }
    out += "    *) return 1 ;;\n"
           "    esac\n"
           "}\n\n";

    out += "# The options command $1 takes, the global ones first, in opts.\n"
           "_VoneloVPN_options() {\n"
           "    opts=(";
    // Assigned afresh, while the branches below append. With no command typed yet, or one without
    // options such as `stop`, no branch matches and the global options remain.
    for (std::size_t i = 0; i < globalOptions().size(); ++i)
        out += (i ? " " : "") + offer(globalOptions()[i].name, globalOptions()[i].summary);
    out += ")\n"
           "    case $1 in\n";
    for (const auto& command : commands()) {
        if (command.options.empty())
            continue;
        out += "    " + quoted(command.name) + ") opts+=(";
        for (std::size_t i = 0; i < command.options.size(); ++i)
            out += (i ? " " : "") + offer(command.options[i].name, command.options[i].summary);
        out += ") ;;\n";
    }
    out += "    esac\n"
           "}\n\n";

    // The key joins command and option, as in `'logs'/'--level'`. Flags get no entry, so the
    // lookup fails for them and the driver does not take the next word for a value.
    // `--level=debug` fails as well, which is right because its value is already attached.
    out += "# What the word after option $2 of command $1 may be, in kind and values; fails for a flag.\n"
           "_VoneloVPN_option() {\n"
           "    case $1/$2 in\n";
    // The star stays outside the quotes so that it matches any command, including none typed yet.
    // A shell takes the first matching branch, so a global option would win over a command's
    // option of the same name.
    for (const auto& option : globalOptions())
        if (!option.value.empty())
            out += "    */" + quoted(option.name) + ") " + valueSpec(option.values, option.words) + " ;;\n";
    for (const auto& command : commands())
        for (const auto& option : command.options)
            if (!option.value.empty())
                out += "    " + quoted(command.name) + "/" + quoted(option.name) + ") " +
                       valueSpec(option.values, option.words) + " ;;\n";
    out += "    *) return 1 ;;\n"
           "    esac\n"
           "}\n\n";

    out += "# What positional argument $2 (from 0) of command $1 may be, in kind and values; fails past the\n"
           "# last.\n"
           "_VoneloVPN_argument() {\n"
           "    case $1/$2 in\n";
    // The index must count as the drivers do, from 0, with `n` the number of arguments already
    // finished. After `select HK ` n is 1, and `'select'/1` answers `kind=proxies`. Past the last
    // argument the lookup fails, and the drivers offer options instead.
    for (const auto& command : commands())
        for (std::size_t i = 0; i < command.arguments.size(); ++i)
            out += "    " + quoted(command.name) + "/" + std::to_string(i) + ") " +
                   valueSpec(command.arguments[i].values, command.arguments[i].words) + " ;;\n";
    out += "    *) return 1 ;;\n"
           "    esac\n"
           "}\n\n";
    return out;
}

// Raw strings with the delimiter SH let the shell text stand with its own quotes and backslashes.
// The text ends at the first `)SH"`, so a script must not contain that sequence.
constexpr std::string_view kBashHead =
    R"SH(# bash completion for VoneloVPN, written by `VoneloVPN ctl completion bash` from the command's own
# table: `VoneloVPN ctl` commands, their options and values. Names of profiles, groups and nodes are
# asked of the command itself.

)SH";

// Reads the line itself rather than COMP_WORDS, which bash splits at every COMP_WORDBREAKS character
// (a node named "HK:01" would be three words there), and keeps $2, the text readline replaces.
constexpr std::string_view kBashDriver =
    R"SH(# Prints the output of `VoneloVPN ctl` with the line's --socket and arguments "$@", errors dropped.
_VoneloVPN_ask() {
    "$program" ctl "${socket[@]}" "$@" 2>/dev/null </dev/null
}

# $1 as the shell reads it back: inside the quote $2 the word was opened with, or escaped.
_VoneloVPN_quote() {
    local s=$1 c i special=$' \t\n\'"\\$`!&;|<>()*?[]{}'
    case $2 in
    \')
        s=${s//\'/\'\\\'\'}
        REPLY="'$s"
        ;;
    \")
        s=${s//\\/\\\\} s=${s//\"/\\\"} s=${s//\$/\\\$} s=${s//\`/\\\`}
        REPLY="\"$s"
        ;;
    *)
        REPLY=
        for ((i = 0; i < ${#s}; i++)); do
            c=${s:i:1}
            if [[ $special == *"$c"* ]] || { ((i == 0)) && [[ $c == [#~] ]]; }; then
                REPLY+="\\$c"
            else
                REPLY+=$c
            fi
        done
        ;;
    esac
}

# Offers each of values that begins with the word being typed, quoted, less what precedes the text
# readline replaces (an opening quote, or what comes before a ':').
_VoneloVPN_offer() {
    local v
    for v in "${values[@]}"; do
        [[ -n $v && $v == "$word"* ]] || continue
        _VoneloVPN_quote "$v" "$quote"
        [[ $REPLY == "$lead"* ]] && COMPREPLY+=("${REPLY:${#lead}}")
    done
}

_VoneloVPN() {
    COMPREPLY=()
    local line=${COMP_LINE:0:COMP_POINT} text=$2 word= quote= c i start=-1
    local -a words=()
    # The words before the cursor as the command will get them (quotes removed), and the one typed.
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then
                quote=
            elif [[ $quote == \" && $c == \\ && ${line:i+1:1} == [\"\\\$\`] ]]; then
                ((i++))
                word+=${line:i:1}
            else
                word+=$c
            fi
            continue
        fi
        case $c in
        [[:space:]])
            ((start >= 0)) && words+=("$word")
            word= start=-1
            continue
            ;;
        \\)
            ((i++))
            word+=${line:i:1}
            ;;
        [\'\"]) quote=$c ;;
        *) word+=$c ;;
        esac
        ((start >= 0)) || start=$i
    done
    local raw= lead=
    ((start >= 0)) && raw=${line:start}
    ((${#raw} > ${#text})) && lead=${raw:0:${#raw}-${#text}}

    local program=${words[0]} command= group= pending= kind= w o
    local -a socket=() values=() opts=()
    [[ $program == */* && -x $program ]] || program=VoneloVPN
    if ((${#words[@]} < 2)); then
        values=(ctl)
        _VoneloVPN_offer
        return 0
    fi
    [[ ${words[1]} == ctl ]] || return 0
    local -i n=0
    for w in "${words[@]:2}"; do
        if [[ -n $pending ]]; then
            [[ $pending == --socket ]] && socket=(--socket "$w")
            pending=
        elif [[ $w == -* ]]; then
            _VoneloVPN_option "$command" "$w" && pending=$w
        elif [[ -n $command ]]; then
            n+=1
        elif [[ -n $group ]]; then
            command="$group $w"
        elif _VoneloVPN_commands "$w"; then
            group=$w
        else
            command=$w
        fi
    done

    kind= values=()
    if [[ -n $pending ]]; then
        _VoneloVPN_option "$command" "$pending"
    elif [[ $word == -* ]]; then
        kind=options
    elif [[ -z $command ]]; then
        _VoneloVPN_commands "$group" && kind=words
    elif ! _VoneloVPN_argument "$command" "$n" || [[ $kind == none ]]; then
        # No value belongs here: the options do.
        kind=options
    fi

    case $kind in
    options)
        _VoneloVPN_options "$command"
        values=()
        for o in "${opts[@]}"; do
            for w in "${words[@]:2}"; do
                [[ $w == "$o" ]] && continue 2
            done
            values+=("$o")
        done
        _VoneloVPN_offer
        ;;
    words) _VoneloVPN_offer ;;
    profiles)
        mapfile -t values < <(_VoneloVPN_ask profile list --names)
        _VoneloVPN_offer
        ;;
    groups)
        mapfile -t values < <(_VoneloVPN_ask proxies --names)
        _VoneloVPN_offer
        ;;
    proxies)
        mapfile -t values < <(_VoneloVPN_ask proxies --names --all)
        _VoneloVPN_offer
        ;;
    file)
        # readline quotes file names itself (and marks directories).
        compopt -o filenames 2>/dev/null
        local before=${lead//[\'\"\\]/}
        while IFS= read -r w; do
            [[ $w == "$before"* ]] && COMPREPLY+=("${w:${#before}}")
        done < <(compgen -f -- "$word")
        ;;
    esac
    return 0
}

complete -F _VoneloVPN VoneloVPN
)SH";

// `#compdef` has to be on the very first line, where zsh's compinit looks for it. So the text
// starts right after the opening parenthesis, and zshCompletion() puts nothing ahead of it.
constexpr std::string_view kZshHead = R"SH(#compdef VoneloVPN
# zsh completion for VoneloVPN, written by `VoneloVPN ctl completion zsh` from the command's own
# table: `VoneloVPN ctl` commands, their options and values. Names of profiles, groups and nodes are
# asked of the command itself.

)SH";

// Sorts words as the bash driver does, but zsh has already split the line: `words` counts from 1
// and CURRENT is the word being completed, so 2 is the place for `ctl`. compadd quotes what it
// inserts, so no quoting function is needed. Commands have a kind of their own because their
// offers carry summaries for _describe, while an argument's fixed words are plain and go to
// compadd. Splitting answers with `(@f)` at newlines keeps a name with spaces whole.
constexpr std::string_view kZshDriver =
    R"SH(# Prints the output of `VoneloVPN ctl` with the line's --socket and arguments "$@", errors dropped.
_VoneloVPN_ask() {
    "$program" ctl "${socket[@]}" "$@" 2>/dev/null </dev/null
}

_VoneloVPN() {
    local program=${(Q)words[1]} command= group= pending= kind= w o
    local -a socket values opts offers before
    local -i n=0
    [[ $program == */* && -x $program ]] || program=VoneloVPN
    if (( CURRENT == 2 )); then
        compadd -- ctl
        return
    fi
    [[ ${(Q)words[2]} == ctl ]] || return 1
    for w in "${(@Q)words[3,CURRENT-1]}"; do
        if [[ -n $pending ]]; then
            [[ $pending == --socket ]] && socket=(--socket "$w")
            pending=
        elif [[ $w == -* ]]; then
            _VoneloVPN_option "$command" "$w" && pending=$w
        elif [[ -n $command ]]; then
            n+=1
        elif [[ -n $group ]]; then
            command="$group $w"
        elif _VoneloVPN_commands "$w"; then
            group=$w
        else
            command=$w
        fi
    done

    kind= values=()
    if [[ -n $pending ]]; then
        _VoneloVPN_option "$command" "$pending"
    elif [[ $PREFIX == -* ]]; then
        kind=options
    elif [[ -z $command ]]; then
        _VoneloVPN_commands "$group" && kind=commands
    elif ! _VoneloVPN_argument "$command" "$n" || [[ $kind == none ]]; then
        # No value belongs here: the options do.
        kind=options
    fi

    case $kind in
    options)
        _VoneloVPN_options "$command"
        before=("${(@Q)words[3,CURRENT-1]}") offers=()
        for o in "${opts[@]}"; do
            (( before[(Ie)${o%%:*}] )) || offers+=("$o")
        done
        _describe -t options option offers
        ;;
    commands) _describe -t commands command values ;;
    words) compadd -a values ;;
    profiles)
        values=("${(@f)$(_VoneloVPN_ask profile list --names)}")
        compadd -a values
        ;;
    groups)
        values=("${(@f)$(_VoneloVPN_ask proxies --names)}")
        compadd -a values
        ;;
    proxies)
        values=("${(@f)$(_VoneloVPN_ask proxies --names --all)}")
        compadd -a values
        ;;
    file) _files ;;
    esac
}

# Autoloaded from fpath the file is the function's body; sourced, it registers the function.
if [[ $funcstack[1] == _VoneloVPN ]]; then
    _VoneloVPN "$@"
else
    compdef _VoneloVPN VoneloVPN
fi
)SH";

} // namespace

// For `VoneloVPN ctl profile use wo`, the driver takes `profile` as the group, makes `profile use`
// the command and leaves n at 0. `'profile use'/0` answers `kind=profiles`, so the names are asked
// of the command and those beginning with `wo` are offered. If readline replaces only part of a
// word, that lead is cut off: with `HK:0` typed and `0` to be replaced, the node `HK:01` is
// offered as `01`.
std::string bashCompletion() {
    // `false` asks for bare words; with summaries, bash would insert them into the line too.
    return std::string(kBashHead) + dataFunctions(false) + std::string(kBashDriver);
}

std::string zshCompletion() {
    // The driver must come last: its closing lines call _VoneloVPN at once when the file is
    // autoloaded, and by then the data functions have to be defined.
    return std::string(kZshHead) + dataFunctions(true) + std::string(kZshDriver);
}

} // namespace vonelo::app::ctl
