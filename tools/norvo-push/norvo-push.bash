# bash completion for norvo-push. Commands and options are read from the tool's own --help at
# each completion, so they always match the installed version.

# Prints the commands (as "command NAME") and the options (as "option NAME", or "value NAME"
# when it takes a value) that `norvo-push WORDS... --help` lists.
_norvo_push_help() {
  "$@" --help 2>/dev/null | awk '
    /^[A-Za-z].*:$/ { section = $0; next }
    section ~ /^Subcommands/ && /^  [a-z]/ { print "command", $1; next }
    section ~ /^Options/ && /^  +-/ {
      names = $1; sub(/,$/, "", names)
      n = split(names, parts, ",")
      # One space after the names and then a word: the kind of value it takes (TEXT, FLOAT);
      # the description stands further off.
      kind = ($0 ~ /^ +[^ ]+ [^ ]/) ? "value" : "option"
      for (i = 1; i <= n; i++) if (parts[i] ~ /^--/) print kind, parts[i]
    }'
}

_norvo_push() {
  local cur prev words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n : cur prev words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
  COMPREPLY=()

  # Walk the words typed so far: a word that names a command of the current level goes one
  # level down; the word after an option that takes a value is that value.
  local -a path=("${words[0]}") commands=() options=() values=()
  local kind name i skip=0
  while read -r kind name; do
    case $kind in command) commands+=("$name") ;; option) options+=("$name") ;; value) values+=("$name") ;; esac
  done < <(_norvo_push_help "${path[@]}")
  for ((i = 1; i < cword; i++)); do
    if ((skip)); then skip=0; continue; fi
    local word=${words[i]}
    if [[ " ${values[*]} " == *" ${word%%=*} "* && $word != *=* ]]; then skip=1; continue; fi
    if [[ $word != -* && " ${commands[*]} " == *" $word "* ]]; then
      path+=("$word")
      commands=()
      while read -r kind name; do
        case $kind in command) commands+=("$name") ;; option) options+=("$name") ;; value) values+=("$name") ;; esac
      done < <(_norvo_push_help "${path[@]}")
    fi
  done

  if ((skip)) || [[ " ${values[*]} " == *" $prev "* ]]; then
    case $prev in
      --keychain | --key-file | --subscription | --vapid-key-file)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
      --urgency)
        COMPREPLY=($(compgen -W "very-low low normal high" -- "$cur"))
        ;;
    esac
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${options[*]} ${values[*]}" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "${commands[*]}" -- "$cur"))
  fi
}

complete -F _norvo_push norvo-push
