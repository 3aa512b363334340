# bash completion for norvo-notify. Options are read from the host's own --help at each
# completion, so they always match the installed version.

_norvo_notify() {
  local cur prev words cword
  if declare -F _get_comp_words_by_ref >/dev/null; then
    _get_comp_words_by_ref -n : cur prev words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
  COMPREPLY=()

  case $prev in
    --bundle) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    --input) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --on-response) mapfile -t COMPREPLY < <(compgen -c -- "$cur"); return ;;
    --distributor)
      # The push distributors on the session bus now.
      mapfile -t COMPREPLY < <(compgen -W "$(busctl --user list --no-legend 2>/dev/null |
        awk '$1 ~ /^org\.unifiedpush\.Distributor\./ { print $1 }')" -- "$cur")
      return ;;
    --time-budget | --memory-limit | --response-time-limit | --response-concurrency | \
      --connector-name) return ;;
  esac
  [[ $cur == -* || -z $cur ]] || return
  # Each long option that --help lists, with or without a value.
  local -a options
  mapfile -t options < <("${words[0]}" --help 2>/dev/null |
    awk '/^Options:$/ { on = 1; next } /^[A-Za-z].*:$/ { on = 0 }
         on && /^  +-/ { n = split($1, parts, ","); for (i = 1; i <= n; i++)
                           if (parts[i] ~ /^--/) print parts[i] }')
  mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
}
complete -F _norvo_notify norvo-notify
