# bash completion for datacompressie-cli
_datacompressie_cli() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -C|--chain)
      COMPREPLY=($(compgen -W "rle lzw huf vbc ftt sw bac" -- "${cur##*,}"))
      [[ $cur == *,* ]] && COMPREPLY=("${COMPREPLY[@]/#/${cur%,*},}")
      return ;;
    -o|--output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    --max-output)
      COMPREPLY=($(compgen -W "none" -- "$cur"))
      return ;;
  esac
  if [[ $COMP_CWORD -eq 1 && $cur != -* ]]; then
    COMPREPLY=($(compgen -W "compress decompress test info" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-C --chain -o --output -c --stdout -f --force --rm -k --keep
      -r --recursive -q --quiet -v --verbose --json --max-output -z -d -t -l -h --help
      -V --version" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _datacompressie_cli datacompressie-cli
