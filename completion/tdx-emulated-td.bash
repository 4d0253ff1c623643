# bash completion for tdx-emulated-td                       -*- shell-script -*-
#
# Completes the launcher's options (written --name=value or --name value),
# their words and file names, and after "--" the command and its arguments
# as bash completes them.

_tdx_emulated_td() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    # After "--" the rest is the command's.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            if declare -F _command_offset >/dev/null; then
                _command_offset $((i + 1))
            elif ((i + 1 == COMP_CWORD)); then
                mapfile -t COMPREPLY < <(compgen -c -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return 0
        fi
    done

    local valued="--log= --ccel= --ccel-fill= --mrtd= --td-attributes= --rtmr0= --rtmr1= --rtmr2= --rtmr3="
    valued+=" --quote-report-data= --quote-version= --mrservicetd= --collateral-out= --tcb-status="
    valued+=" --pki-dir= --fmspc= --pce-svn= --tcb-svns="
    valued+=" --root= --device= --eexist= --fail= --other-writer= --outblob-hold= --outblob-timeout="
    valued+=" --held-pid-file= --quote-size= --quote-status= --quote-length= --output-dir= --output-seed="
    valued+=" --robustness-generation-start= --robustness-generation-form= --robustness-fail="
    valued+=" --robustness-report-result= --robustness-quote-result="

    # bash splits "--ccel=file" into "--ccel", "=" and "file" (the "=" is in
    # COMP_WORDBREAKS); take the option's name from before the "=", or the
    # word before for a value given as the next argument (not --device's,
    # whose value is optional).
    local option="" prefix=""
    if [[ $cur == "=" ]]; then
        option=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        prefix=$option=
        cur=${cur#*=}
    elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} != --device &&
        " $valued " == *" ${COMP_WORDS[COMP_CWORD - 1]}= "* ]]; then
        option=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    if [[ -n $option ]]; then
        local words=""
        case $option in
        --ccel | --log | --held-pid-file | --output-seed | --collateral-out)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -P "$prefix" -- "$cur")
            return 0
            ;;
        --output-dir | --pki-dir)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -P "$prefix" -- "$cur")
            return 0
            ;;
        --root) words="dir file absent no-tsm" ;;
        --device) words="get-quote upstream" ;;
        --ccel-fill) words="ff zero" ;;
        --tcb-status)
            words="UpToDate SWHardeningNeeded ConfigurationNeeded ConfigurationAndSWHardeningNeeded OutOfDate"
            words+=" OutOfDateConfigurationNeeded Revoked"
            ;;
        --quote-version) words="4 5" ;;
        --outblob-hold) words="signal" ;;
        --robustness-generation-form) words="trailing-line-feeds leading-blank" ;;
        --fail)
            words="mkdir: generation1: generation2: generation3: inblob-open: inblob-write: outblob: provider:"
            words+=" rmdir: report-ioctl: quote-ioctl: output-create: output-write: output-close:"
            ;;
        --robustness-fail) words="inblob-close:" ;;
        esac
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$words" -- "$cur")
        [[ ${COMPREPLY[0]-} == *: ]] && compopt -o nospace 2>/dev/null
        return 0
    fi

    local flags="--help --probe --no-measurements --revoke-pck --output-write-accepts-nothing --device --"
    mapfile -t COMPREPLY < <(compgen -W "$flags $valued" -- "$cur")
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}

complete -F _tdx_emulated_td tdx-emulated-td
