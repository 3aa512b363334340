# bash completion for norvo-push. Commands and options are read from the tool's own --help at
# each completion, so they always match the installed version; origins come from the keychain
# or keyring the words typed name (device list) and action identifiers from the tool's
# categories.

# Prints the commands (as "command NAME") and the options (as "option NAME", or "value NAME"
# when it takes a value) that `norvo-push WORDS... --help` lists: the command's own options
# and, below a command, the global ones.
_norvo_push_help() {
  "$@" --help 2>/dev/null | awk '
    /^[A-Za-z].*:$/ { section = $0; next }
    section ~ /^Subcommands/ && /^  [a-z]/ { print "command", $1; next }
    section ~ /^(Global options|Options)/ && /^  +-/ {
      names = $1; sub(/,$/, "", names)
      n = split(names, parts, ",")
      # One space after the names and then a word: the kind of value it takes (TEXT, FLOAT);
      # the description stands further off.
      kind = ($0 ~ /^ +[^ ]+ [^ ]/) ? "value" : "option"
      for (i = 1; i <= n; i++) if (parts[i] ~ /^--/) print kind, parts[i]
    }'
}

# The origins of the saved devices, from the store the words typed so far name (never
# prompting: --unlock is not passed on, so completion never asks for the keyring's password).
_norvo_push_origins() {
  "$@" device list 2>/dev/null | grep -o '"origin":"[^"]*"' | cut -d'"' -f4
}

# The identifiers of the actions of every category, as action --identifier takes them.
_norvo_push_actions() {
  { "$1" categories; "$1" categories --written-in-app; } 2>/dev/null |
    grep -o '"identifier":"[^"]*","title"' | cut -d'"' -f4 | sort -u
}

_norvo_push() {
  local cur prev words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n : cur prev words cword
  elif [[ -n ${COMP_LINE+set} ]]; then
    # Bash splits words at colons too, which would cut an origin in pieces: split the line
    # at blanks only.
    local line=${COMP_LINE:0:COMP_POINT}
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    cword=$((${#words[@]} - 1)) cur=${words[cword]} prev=${words[cword - 1]}
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
  COMPREPLY=()

  # Walk the words typed so far: a word that names a command of the current level goes one
  # level down, where that command's help lists its options and the global ones again; the
  # word after an option that takes a value is that value. Global options typed are kept, so
  # that origins come from the keychain or keyring they name.
  local -a path=("${words[0]}") global=() commands=() options=() values=()
  local kind name i skip=0 operands=0 dashes=0
  _norvo_push_level() {
    commands=() options=() values=()
    while read -r kind name; do
      case $kind in command) commands+=("$name") ;; option) options+=("$name") ;; value) values+=("$name") ;; esac
    done < <(_norvo_push_help "${path[@]}")
  }
  _norvo_push_level
  for ((i = 1; i < cword; i++)); do
    if ((skip)); then skip=0; continue; fi
    local word=${words[i]}
    if ((dashes)); then ((operands++)); continue; fi
    if [[ $word == -- ]]; then dashes=1; continue; fi
    case $word in
      --keychain=* | --access-group=* | --store=*) global+=("$word"); continue ;;
      --keychain | --access-group | --store)
        # bash-completion splits "--keychain=FILE" into three words.
        if [[ ${words[i + 1]} == = ]]; then
          ((i + 2 < cword)) && global+=("$word=${words[i + 2]}")
          ((i += 2)); continue
        fi
        ((i + 1 < cword)) && global+=("$word" "${words[i + 1]}")
        skip=1; continue ;;
    esac
    if [[ " ${values[*]} " == *" ${word%%=*} "* && $word != *=* ]]; then skip=1; continue; fi
    if [[ $word != -* && " ${commands[*]} " == *" $word "* ]]; then
      path+=("$word")
      _norvo_push_level
    elif [[ $word != -* ]]; then
      ((operands++))
    fi
  done

  local command="${path[*]:1}"
  if ((skip)) || [[ " ${values[*]} " == *" $prev "* ]]; then
    case $prev in
      --keychain | --key-file | --subscription | --vapid-key-file)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
      --urgency)
        COMPREPLY=($(compgen -W "very-low low normal high" -- "$cur"))
        ;;
      --store | --to)
        COMPREPLY=($(compgen -W "keychain secret-service" -- "$cur"))
        ;;
      --origin)
        COMPREPLY=($(compgen -W "$(_norvo_push_origins "${words[0]}" "${global[@]}")" -- "$cur"))
        ;;
      --identifier)
        [[ $command == action ]] &&
          COMPREPLY=($(compgen -W "$(_norvo_push_actions "${words[0]}")" -- "$cur"))
        ;;
    esac
    _norvo_push_colons
    return 0
  fi
  if [[ $cur == -* ]] && ((!dashes)); then
    COMPREPLY=($(compgen -W "${options[*]} ${values[*]}" -- "$cur"))
  elif [[ ($command == "device show" || $command == "device remove") && $operands == 0 ]]; then
    COMPREPLY=($(compgen -W "$(_norvo_push_origins "${words[0]}" "${global[@]}")" -- "$cur"))
  elif ((!dashes)); then
    COMPREPLY=($(compgen -W "${commands[*]}" -- "$cur"))
  fi
  _norvo_push_colons
}

# An origin holds colons, where bash splits words: leave out what is already typed before
# the last colon of the word, as bash-completion does.
_norvo_push_colons() {
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
  elif [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local prefix=${cur%"${cur##*:}"} i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
  fi
}

complete -F _norvo_push norvo-push
