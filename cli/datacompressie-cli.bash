# bash completion for datacompressie-cli
_datacompressie_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local codecs="rle lzw huf vbc ftt sw bac"
  local IFS=$'\n'
  # The value of --chain=LIST or -C LIST: the codec after the last comma. Readline makes '='
  # a word of its own, so "--chain=rle,l" comes as "--chain" "=" "rle,l".
  local list="" prefix="" chain=""
  if [[ $cur == "=" && $prev == --chain ]]; then
    chain=1 prefix="="
  elif [[ $prev == "=" && ${COMP_WORDS[COMP_CWORD-2]} == --chain ]]; then
    chain=1 list=$cur
  elif [[ $cur == --chain=* ]]; then
    chain=1 list=${cur#--chain=} prefix="--chain="
  elif [[ $prev == -C || $prev == --chain ]]; then
    chain=1 list=$cur
  fi
  if [[ -n $chain ]]; then
    [[ $list == *,* ]] && prefix+=${list%,*},
    COMPREPLY=($(IFS=' '; compgen -P "$prefix" -W "$codecs" -- "${list##*,}"))
    compopt -o nospace 2>/dev/null
    return
  fi
  case $prev in
    -o|--output)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --max-output)
      COMPREPLY=($(compgen -W "none" -- "$cur"))
      return ;;
    --layers)
      COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8" -- "$cur"))
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(IFS=' '; compgen -W "-C --chain= --best --fast -o --output -c --stdout
      -f --force --tagged --layers --rm -k --keep -r --recursive -q --quiet -v --verbose --json --max-output -z --compress
      -d --decompress -t --test -l --list -h --help -V --version" -- "$cur"))
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY+=($(IFS=' '; compgen -W "compress decompress test info analyse" -- "$cur"))
  fi
}
complete -F _datacompressie_cli datacompressie-cli
