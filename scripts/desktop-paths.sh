# Where a per-user install of Orvo Telm lives; sourced by install, uninstall
# and start. The program keeps its settings, list, store and log beside its
# executable, so the program folder holds the user's data as well.

# A base folder: the variable when it holds an absolute path, else the
# fallback under the home folder (as the freedesktop base folders have it).
orvo_base_folder() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$HOME/$2" ;;
    esac
}

orvo_data_home=$(orvo_base_folder "${XDG_DATA_HOME:-}" .local/share)
orvo_config_home=$(orvo_base_folder "${XDG_CONFIG_HOME:-}" .config)

orvo_app_id=com.orvotelm.OrvoTelm
orvo_icon_name=orvo-telm
orvo_program_folder="$orvo_data_home/orvo-telm"
orvo_launcher="$orvo_data_home/applications/$orvo_app_id.desktop"
orvo_metainfo="$orvo_data_home/metainfo/$orvo_app_id.metainfo.xml"
orvo_icons="$orvo_data_home/icons/hicolor"
orvo_command_link="$HOME/.local/bin/orvotelm"
# The entries the program writes from its settings: the handler of torrent
# files, the handler of magnet links, the start at log-on.
orvo_torrent_entry="$orvo_data_home/applications/orvo-telm.desktop"
orvo_magnet_entry="$orvo_data_home/applications/orvo-telm-magnet.desktop"
orvo_autostart_entry="$orvo_config_home/autostart/orvo-telm.desktop"
orvo_mimeapps="$orvo_config_home/mimeapps.list"
# The remembered answers of the program's questions (the quit confirmation).
orvo_answers_folder="$orvo_config_home/orvotelm"

# What the user's data are, by name inside the program folder.
orvo_data_names="settings.json torrents.json notifications.json .resume OrvoTelm.log"

# The ids of the processes running the program at this path (also after the
# file was replaced or removed under them).
orvo_running_copies() {
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        if [ "$exe" = "$1" ] || [ "$exe" = "$1 (deleted)" ]; then
            printf '%s\n' "${proc#/proc/}"
        fi
    done
}
