# SPDX-License-Identifier: MIT
# Bash completion for the fedfs command: its subcommands, options and the
# values an option or argument lists.  Every word list is read from the
# command's own --help at each level ("fedfs fsn create --help"), so the
# completion follows the command as it changes; only the layout of that
# help (sections "Options:", "Subcommands:", "Positionals:", entries
# indented by two spaces, "NAME TYPE" then the description, choices as
# "TYPE:{a,b}") is relied on.  Values that list no choices complete as
# file names.

# The words of a type "TYPE:{a,b}"; fails for a type without choices.
_fedfs_choices_of()
{
	local type=$1
	[[ $type == *:{*}* ]] || return 1
	type=${type#*\{}
	type=${type%%\}*}
	printf '%s\n' "${type//,/ }"
}

# Reads one help text on stdin into the caller's subs (array), opts (array),
# valued (option -> its type, for options that take a value) and
# positional_choices (words).
_fedfs_read_help()
{
	local line section= column head type name
	local -a names
	while IFS= read -r line; do
		case $line in
		Options:) section=options; continue ;;
		Subcommands:) section=subcommands; continue ;;
		Positionals:) section=positionals; continue ;;
		'') section=; continue ;;
		esac
		[[ -n $section && $line == '  '[![:space:]]* ]] || continue
		column=${line#  }
		column=${column%%  *}
		head=${column%% *}
		type=
		[[ $column == *' '* ]] && type=${column#* }
		case $section in
		options)
			IFS=, read -ra names <<<"$head"
			for name in "${names[@]}"; do
				opts+=("$name")
				[[ -n $type ]] && valued[$name]=$type
			done
			;;
		subcommands) subs+=("$head") ;;
		positionals)
			local choices
			choices=$(_fedfs_choices_of "$type") && positional_choices+=" $choices"
			;;
		esac
	done
}

_fedfs_reply()
{
	local IFS=$'\n'
	COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_fedfs_reply_files()
{
	local IFS=$'\n'
	compopt -o filenames 2>/dev/null || true
	COMPREPLY=($(compgen -f -- "$1"))
}

_fedfs()
{
	local cur=${COMP_WORDS[COMP_CWORD]}
	local command=${COMP_WORDS[0]}
	[[ $command == '~/'* ]] && command=$HOME/${command#'~/'}

	local -a subs=() opts=() path=()
	local -A valued=()
	local positional_choices=
	_fedfs_read_help < <("$command" --help 2>/dev/null)
	# Options of the command itself are taken after any subcommand too.
	local -a global_opts=("${opts[@]}")
	local -A global_valued=()
	local key
	for key in "${!valued[@]}"; do
		global_valued[$key]=${valued[$key]}
	done

	local i word sub value_of=
	for ((i = 1; i < COMP_CWORD; i++)); do
		word=${COMP_WORDS[i]}
		if [[ -n $value_of ]]; then
			value_of=
			continue
		fi
		if [[ $word == -* ]]; then
			if [[ $word != *=* && ( -n ${valued[$word]+set} || -n ${global_valued[$word]+set} ) ]]; then
				value_of=$word
			fi
			continue
		fi
		for sub in "${subs[@]}"; do
			if [[ $word == "$sub" ]]; then
				path+=("$word")
				subs=() opts=() valued=() positional_choices=
				_fedfs_read_help < <("$command" "${path[@]}" --help 2>/dev/null)
				break
			fi
		done
	done

	if [[ -n $value_of ]]; then
		local type=${valued[$value_of]-${global_valued[$value_of]}}
		local choices
		if choices=$(_fedfs_choices_of "$type"); then
			_fedfs_reply "${choices// /$'\n'}" "$cur"
		else
			_fedfs_reply_files "$cur"
		fi
		return 0
	fi
	if [[ $cur == -* ]]; then
		local words=("${opts[@]}") name
		if ((${#path[@]})); then
			for name in "${global_opts[@]}"; do
				[[ " ${opts[*]} " == *" $name "* ]] || words+=("$name")
			done
		fi
		_fedfs_reply "$(printf '%s\n' "${words[@]}")" "$cur"
	elif ((${#subs[@]})); then
		_fedfs_reply "$(printf '%s\n' "${subs[@]}")" "$cur"
	elif [[ -n $positional_choices ]]; then
		_fedfs_reply "$(printf '%s\n' $positional_choices)" "$cur"
	else
		_fedfs_reply_files "$cur"
	fi
	return 0
}

complete -F _fedfs fedfs
