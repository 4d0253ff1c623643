# bash completion for tdx-evidence-check                    -*- shell-script -*-
#
# Completes the subcommand, then its options, with file names for the
# options that take a path and for the path that `log` takes first, the TCB
# statuses for --accept-tcb and the updates for --update.

_tdx_evidence_check() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "guest evidence verify collateral log --help" -- "$cur")
        return 0
    fi

    local options
    case ${COMP_WORDS[1]} in
    guest) options="--ccel-event-log --timeout --json" ;;
    evidence) options="--file --report-data --mrtd --td-attributes --rtmr0 --rtmr1 --rtmr2 --rtmr3 --root-ca --collateral --at --accept-tcb --json" ;;
    verify) options="--quote-file --root-ca --collateral --at --accept-tcb --json --pccs-url --pcs --update --tcb-evaluation-data-number --cache-dir --refresh --ca-file --timeout" ;;
    collateral) options="--quote-file --pccs-url --pcs --update --tcb-evaluation-data-number --cache-dir --refresh --ca-file --timeout --output" ;;
    log)
        if ((COMP_CWORD == 2)); then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
        fi
        options="--json"
        ;;
    *) return 0 ;;
    esac

    # bash splits "--json=file" into "--json", "=" and "file".
    local valueOf=""
    if [[ $cur == "=" ]]; then
        valueOf=$prev
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD >= 3)); then
        valueOf=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == -?* ]]; then
        valueOf=$prev
    fi

    if [[ -n $valueOf ]]; then
        case ${valueOf#-} in
        -json | -file | -ccel-event-log | -quote-file | -root-ca | -collateral | -ca-file | -output | json | file | ccel-event-log | quote-file | root-ca | collateral | ca-file | output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
            ;;
        -cache-dir | cache-dir)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return 0
            ;;
        -update | update)
            mapfile -t COMPREPLY < <(compgen -W "early standard" -- "$cur")
            return 0
            ;;
        -accept-tcb | accept-tcb)
            # The statuses, comma-separated: the one being typed after the last comma.
            local done="" typed=$cur
            if [[ $cur == *,* ]]; then
                done=${cur%,*},
                typed=${cur##*,}
            fi
            local status
            for status in $(compgen -W "UpToDate SWHardeningNeeded ConfigurationNeeded ConfigurationAndSWHardeningNeeded OutOfDate OutOfDateConfigurationNeeded" -- "$typed"); do
                COMPREPLY+=("$done$status")
            done
            return 0
            ;;
        -timeout | -report-data | -mrtd | -td-attributes | -rtmr[0-3] | -at | -pccs-url | -tcb-evaluation-data-number | timeout | report-data | mrtd | td-attributes | rtmr[0-3] | at | pccs-url | tcb-evaluation-data-number)
            # A number, hexadecimal text or a time: nothing to offer.
            return 0
            ;;
        esac
    fi

    if [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _tdx_evidence_check tdx-evidence-check
