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
orvo_default_folder="$orvo_data_home/orvo-telm"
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
# The program folder of the last install, for the next install, start and
# uninstall: one line, the absolute path.
orvo_folder_record="$orvo_answers_folder/program-folder"
# The web view's own data and cache, named after the application id.
orvo_web_data="$orvo_data_home/$orvo_app_id"
orvo_web_cache="$(orvo_base_folder "${XDG_CACHE_HOME:-}" .cache)/$orvo_app_id"

# The folder the last install went to: the remembered one; for an install
# made before it was remembered, the one the menu entry starts; else the
# default folder.
orvo_installed_folder() {
    if [ -f "$orvo_folder_record" ]; then
        recorded=$(head -n 1 "$orvo_folder_record")
        case "$recorded" in
        /*) printf '%s\n' "$recorded"; return ;;
        esac
    fi
    if [ -f "$orvo_launcher" ]; then
        started=$(sed -n 's/^TryExec=//p' "$orvo_launcher" | head -n 1)
        started=${started#\"}
        started=${started%\"}
        case "$started" in
        /*/orvotelm) printf '%s\n' "${started%/orvotelm}"; return ;;
        esac
    fi
    printf '%s\n' "$orvo_default_folder"
}

# The index of the types the user's entries declare, which GIO reads to
# offer programs in "Open With"; gone when no entry is left to index.
orvo_refresh_desktop_database() {
    applications="$orvo_data_home/applications"
    [ -d "$applications" ] || return 0
    if ! command -v update-desktop-database >/dev/null 2>&1; then
        echo "Note: update-desktop-database (desktop-file-utils) is missing; \"Open With\" may not offer the program"
        return 0
    fi
    update-desktop-database -q "$applications" || true
    for entry in "$applications"/*.desktop; do
        [ -e "$entry" ] && return 0
    done
    rm -f "$applications/mimeinfo.cache"
}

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
