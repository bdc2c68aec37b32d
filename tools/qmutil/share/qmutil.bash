# bash completion of qmutil: the commands, each command's options, the
# scopes, and file names where a file is asked for.
_qmutil()
{
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="resolve schedule report plan who-gets cache forget show-cache attr hash directory"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --scope) COMPREPLY=($(compgen -W "user workstation" -- "$cur")); return ;;
        --directory|--registry|--html|--compare) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --tree|--under|--class|--jobs|--package-class|--policy-class|--size|--base|--syntax|--search-order|--ceiling|--user|--workstation-package|--user-package) return ;;
    esac
    local directory_options="--directory --tree --trace --json --help"
    local options
    case ${words[1]} in
        resolve) options="$directory_options --package-class --policy-class --scope --all --containers-only --size --explain --registry --search-order --ceiling" ;;
        schedule) options="$directory_options --package-class --scope --size --explain --registry --search-order --ceiling" ;;
        report) options="$directory_options --user --workstation-package --user-package --html --compare --registry --search-order --ceiling" ;;
        plan) options="--directory --tree --trace --json --help --under --html --quiet --jobs --one-at-a-time" ;;
        who-gets) options="--directory --tree --trace --json --help --under --class --quiet --jobs --one-at-a-time" ;;
        cache) options="$directory_options --scope --registry" ;;
        forget) options="--scope --registry --json --trace --help" ;;
        show-cache) options="--scope --registry --json --help" ;;
        attr) options="$directory_options --all --syntax --info --size" ;;
        hash) options="--json --trace --help" ;;
        directory)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=($(compgen -W "to-ldif check --help" -- "$cur"))
                return
            fi
            if [[ ${words[2]} == check ]]; then options="--tree --json --trace --help"
            else options="--base --shared --json --help"; fi
            if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -- "$cur")); return; fi ;;
        --version) options="--json" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}
complete -F _qmutil qmutil
