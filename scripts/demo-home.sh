#!/usr/bin/env bash
# Writes a private libpurple home (the folder given to `finch -c` / `pidgin -c`)
# holding the plugin and one enabled Meshcore account on a (simulated) radio.
# The user's own ~/.purple is never touched.  Used by the demo and by the
# end-to-end tests.
#
#   demo-home.sh HOME PLUGIN_SO DEVICE_PATH [options]
#     --account NAME      account (user) name, default "demo"
#     --finch-size CxR    lay Finch's windows out for a CxR terminal
#     --per-run           run the tool once per command instead of keeping it running
#     --pidgin-size WxH   place Pidgin's windows on a WxH screen without a
#                         window manager (the buddy list on the right)
set -euo pipefail

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 3 ] || usage
home=$1 plugin=$2 device=$3
shift 3
account=demo finch_size="" pidgin_size="" keep_running=1
while [ $# -gt 0 ]; do
    case $1 in
        --account) account=$2; shift 2 ;;
        --per-run) keep_running=0; shift ;;
        --finch-size) finch_size=$2; shift 2 ;;
        --pidgin-size) pidgin_size=$2; shift 2 ;;
        *) usage ;;
    esac
done

xml_escape() {
    local s=$1
    s=${s//&/&amp;}; s=${s//</&lt;}; s=${s//>/&gt;}; s=${s//\'/&apos;}; s=${s//\"/&quot;}
    printf '%s' "$s"
}

[ -f "$plugin" ] || { echo "demo-home.sh: no plugin at $plugin" >&2; exit 1; }
mkdir -p "$home/plugins" "$home/logs"
ln -sfn "$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")" "$home/plugins/libmeshcore.so"

# The account is enabled ("auto-login") for both user interfaces, so it
# signs on as soon as the client starts.
cat >"$home/accounts.xml" <<EOF
<?xml version='1.0' encoding='UTF-8' ?>
<account version='1.0'>
 <account>
  <protocol>prpl-meshcore</protocol>
  <name>$(xml_escape "$account")</name>
  <settings>
   <setting name='device_path' type='string'>$(xml_escape "$device")</setting>
   <setting name='baudrate' type='int'>115200</setting>
   <setting name='keep_tool_running' type='bool'>$keep_running</setting>
  </settings>
  <settings ui='gnt-purple'>
   <setting name='auto-login' type='bool'>1</setting>
  </settings>
  <settings ui='gtk-gaim'>
   <setting name='auto-login' type='bool'>1</setting>
  </settings>
 </account>
</account>
EOF

int_pref() { printf "   <pref name='%s' type='int' value='%d'/>\n" "$1" "$2"; }

# Finch: buddy list down the left, conversations filling the rest, the
# member list shown in channels.
finch_prefs() {
    [ -n "$finch_size" ] || return 0
    local cols=${finch_size%x*} rows=${finch_size#*x}
    local blist_width=30
    echo "  <pref name='finch'>"
    echo "   <pref name='blist'>"
    echo "    <pref name='size'>$(int_pref width $blist_width)$(int_pref height $((rows - 2)))</pref>"
    echo "    <pref name='position'>$(int_pref x 0)$(int_pref y 0)</pref>"
    echo "   </pref>"
    echo "   <pref name='conversations'>"
    echo "    <pref name='size'>$(int_pref width $((cols - blist_width - 24)))$(int_pref height $((rows - 2)))</pref>"
    echo "    <pref name='position'>$(int_pref x $((blist_width + 1)))$(int_pref y 0)</pref>"
    echo "    <pref name='chats'><pref name='userlist' type='bool' value='1'/></pref>"
    echo "   </pref>"
    echo "  </pref>"
}

# Pidgin: no tray icon to wait for (the buddy list shows at once), the
# protocol icon next to each channel, and without a window manager the
# windows go where they are told.
pidgin_prefs() {
    echo "  <pref name='pidgin'>"
    echo "   <pref name='docklet'><pref name='show' type='string' value='never'/></pref>"
    echo "   <pref name='blist'>"
    echo "    <pref name='show_protocol_icons' type='bool' value='1'/>"
    if [ -n "$pidgin_size" ]; then
        local width=${pidgin_size%x*} height=${pidgin_size#*x}
        local blist_width=300
        echo "    $(int_pref x $((width - blist_width - 10)))$(int_pref y 10)"
        echo "    $(int_pref width $blist_width)$(int_pref height $((height * 2 / 3)))"
    fi
    echo "   </pref>"
    if [ -n "$pidgin_size" ]; then
        local conv_size
        conv_size="$(int_pref x 10)$(int_pref y 10)$(int_pref width $((width - blist_width - 40)))$(int_pref height $((height * 2 / 3)))"
        echo "   <pref name='conversations'>"
        echo "    <pref name='chat'>$conv_size$(int_pref userlist_width 140)</pref>"
        echo "    <pref name='im'>$conv_size</pref>"
        echo "   </pref>"
    fi
    echo "  </pref>"
}

# Chats and IMs are logged as text: the logs are the demo's record of what
# happened and the end-to-end tests' oracle.
cat >"$home/prefs.xml" <<EOF
<?xml version='1.0' encoding='UTF-8' ?>
<pref version='1' name='/'>
 <pref name='purple'>
  <pref name='logging'>
   <pref name='log_ims' type='bool' value='1'/>
   <pref name='log_chats' type='bool' value='1'/>
   <pref name='log_system' type='bool' value='0'/>
   <pref name='format' type='string' value='txt'/>
  </pref>
 </pref>
$(finch_prefs)
$(pidgin_prefs)
</pref>
EOF
