# bash completion for tdx-evidence-measure                 -*- shell-script -*-
#
# Completes the subcommand, then that subcommand's options, with file names
# for the options that take a path. It follows the program's option rules:
# one or two dashes, "--name value" or "--name=value", and parsing ends at
# "--" or at the first argument that is not an option, after which the tool
# refuses anything more (so nothing more is offered).

_tdx_evidence_measure() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "extend show evidence" -- "$cur")
        return 0
    fi

    local options
    case ${COMP_WORDS[1]} in
    extend) options="--domain --operation --content --log --max-log-size" ;;
    show) options="--log --json --repair --max-log-size" ;;
    evidence) options="--report-data --output --log --ccel-event-log" ;;
    *) return 0 ;;
    esac

    # bash splits "--output=file" into "--output", "=" and "file" (the "=" is
    # in COMP_WORDBREAKS); take the option's name from before the "=".
    local valueOf="" prefix=""
    if [[ $cur == "=" ]]; then
        valueOf=$prev
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD >= 3)); then
        valueOf=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == -*=* ]]; then
        # COMP_WORDBREAKS without "=": the word holds both; keep the name in
        # front of every candidate.
        valueOf=${cur%%=*}
        prefix=$valueOf=
        cur=${cur#*=}
    fi

    # Walk the words before the one being completed as the tool would; stop
    # offering anything once its parsing has ended.
    local i=2 word
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if [[ $word == "--" || $word != -?* ]]; then
            return 0
        fi
        if ((i + 1 < COMP_CWORD)) && [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
            # "--name" "=" "value": the value is the word after the "=",
            # unless that word is the one being completed.
            ((i += 2))
            ((i < COMP_CWORD)) && ((i += 1))
            continue
        fi
        if [[ $word == -*=* ]]; then
            ((i += 1))
            continue
        fi
        if [[ ${word#-} == -repair || ${word#-} == repair ]]; then
            # A switch takes no value.
            ((i += 1))
            continue
        fi
        if ((i + 1 == COMP_CWORD)); then
            # The option just before the cursor takes the word being completed.
            valueOf=$word
            break
        fi
        ((i += 2))
    done

    if [[ -n $valueOf ]]; then
        case ${valueOf#-} in
        -output | -log | -json | -ccel-event-log | output | log | json | ccel-event-log)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$cur")
            ;;
        esac
        # The other values are texts and numbers: nothing to offer.
        return 0
    fi

    if [[ -z $cur || $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _tdx_evidence_measure tdx-evidence-measure
